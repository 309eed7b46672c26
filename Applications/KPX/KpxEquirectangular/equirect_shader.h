// The "trans_2d_to_equi" program: every output pixel of an equirectangular
// frame is a direction on the sphere; turned by the orientation, a direction
// in front of the viewer meets a plane at a distance, where the flat input is
// sampled through a small filter.
#pragma once

#include <cstdint>

#include "kpx/simple_sokol_shader.h"

struct trans_2d_to_equi_vs_params_t {
    float ModelViewProjectionMatrix[16];
};
static_assert(sizeof(trans_2d_to_equi_vs_params_t) == 64);

enum { kEquiMaxTaps = 81 };

// The fragment block, std140 (1504 bytes).
struct trans_2d_to_equi_fs_params_t {
    float rotationMatrix[16];  // 0   column-major
    float flipA;               // 64  1 when the output is stored top row first
    float flipB;               // 68  -1 then, else 1
    float stereoA;             // 72  0.5 for two stacked eyes
    float stereoB;             // 76  2 for two stacked eyes
    float txXScale;            // 80  1 for 180 degrees, 2 for 360
    float txXOffset;           // 84  0 for 180 degrees, 0.5 for 360
    float dist;                // 88
    float offsX;               // 92
    float offsY;               // 96
    float scaleX;              // 100 reciprocal of Scale X (0 for a scale of 0)
    float scaleY;              // 104
    float padding0;            // 108
    float rotZ[16];            // 112 in-plane rotation, column-major
    float tsX;                 // 176
    float tsY;                 // 180
    float padding1[2];         // 184
    float samples[kEquiMaxTaps][4];  // 192 (x offset, y offset, weight, 0)
    int32_t numPoints;         // 1488
    int32_t padding2[3];       // 1492
};
static_assert(sizeof(trans_2d_to_equi_fs_params_t) == 1504);
static_assert(offsetof(trans_2d_to_equi_fs_params_t, rotZ) == 112);
static_assert(offsetof(trans_2d_to_equi_fs_params_t, tsX) == 176);
static_assert(offsetof(trans_2d_to_equi_fs_params_t, samples) == 192);
static_assert(offsetof(trans_2d_to_equi_fs_params_t, numPoints) == 1488);

// The descriptor of the program for a back end (5 Metal, 9 GLSL 410; null
// for any other).
const sg_shader_desc* trans_2d_to_equi_program_shader_desc(sg_backend backend);
