// The program of the denoiser: an edge-preserving bilateral filter of 15 by
// 15 taps.
#pragma once

#include "kpx/shader_desc.h"

// Fragment block of "denoizer_program_shader" (16 bytes); the GLSL source
// reads it as one vec4: x strength, z and w the resolution.
struct denoizer_fs_params_t {
    float strength;       // 0
    float pad_4;          // 4
    float resolution[2];  // 8
};
static_assert(sizeof(denoizer_fs_params_t) == 16);

const sg_shader_desc* denoizer_program_shader_desc(sg_backend backend);
