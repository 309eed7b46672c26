// The "gamut_compressor" program: ACES reference gamut compression of an
// AP0 colour towards AP1, forward or inverse.
#pragma once

#include <cstdint>

#include "kpx/simple_sokol_shader.h"

struct gamut_compressor_vs_params_t {
    float ModelViewProjectionMatrix[16];
};
static_assert(sizeof(gamut_compressor_vs_params_t) == 64);

// GLSL declares the block as one ivec4 "fs_params"; only x is read.
struct gamut_compressor_fs_params_t {
    int32_t invert;  // 0: 1 undoes the compression
    uint8_t padding[12];
};
static_assert(sizeof(gamut_compressor_fs_params_t) == 16);

// The descriptor of the program for a back end (5 Metal, 9 GLSL 410; null
// for any other).
const sg_shader_desc* gamut_compressor_program_shader_desc(sg_backend backend);
