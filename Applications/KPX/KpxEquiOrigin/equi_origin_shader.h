// The "equi_origin_360" and "equi_origin_180" programs: equirectangular media
// seen from another point inside the unit sphere.  For every output direction
// a ray from the origin meets the sphere; the input is sampled at the hit
// point's longitude and latitude.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kpx/simple_sokol_shader.h"

struct equi_origin_vs_params_t {
    float ModelViewProjectionMatrix[16];
};
static_assert(sizeof(equi_origin_vs_params_t) == 64);

// The fragment block of both programs, std140 (48 bytes).
struct equi_origin_fs_params_t {
    float flipA;        // 0
    float flipB;        // 4
    float stereoXA;     // 8   0.5 for side-by-side stereo media
    float stereoXB;     // 12  2 for side-by-side stereo media
    float stereoYA;     // 16  0.5 for stacked stereo media
    float stereoYB;     // 20  2 for stacked stereo media
    float padding0[2];  // 24
    float origin[3];    // 32
    int32_t inside;     // 44  1: show the far side of the sphere
};
static_assert(sizeof(equi_origin_fs_params_t) == 48);
static_assert(offsetof(equi_origin_fs_params_t, origin) == 32 && offsetof(equi_origin_fs_params_t, inside) == 44);

// Descriptors for a back end (5 Metal, 9 GLSL 410; null for any other).
const sg_shader_desc* equirectangular_origin_prog_360_shader_desc(sg_backend backend);
const sg_shader_desc* equirectangular_origin_prog_180_shader_desc(sg_backend backend);
