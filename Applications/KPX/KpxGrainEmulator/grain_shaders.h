// The three programs of the film grain effect: the grain pattern, the
// one-direction blur that softens it, and the final combination with the
// image.
#pragma once

#include <cstdint>

#include "kpx/shader_desc.h"
#include "mirrored_blur.h"

// Fragment block of "grain_program_shader" (48 bytes).
struct grain_fs_params_t {
    float image_resolution[2];   // 0
    float iTime;                 // 8
    float strength;              // 12
    int32_t mode;                // 16
    float grain_size;            // 20
    uint8_t pad_24[8];           // 24
    float grain_rgb_amount[3];   // 32
    int32_t noise_gen;           // 44
};
static_assert(sizeof(grain_fs_params_t) == 48);

// Fragment block of "grain_blur_program_shader": the frame's one-direction
// blur block (image resolution, v_mode, radius; 16 bytes).
using grain_blur_fs_params_t = kpxcf::blur_fs_params_t;

// Fragment block of "grain_f_program_shader" (16 bytes).
struct grain_f_fs_params_t {
    float softness;      // 0
    int32_t mode;        // 4
    uint8_t pad_8[8];    // 8
};
static_assert(sizeof(grain_f_fs_params_t) == 16);

const sg_shader_desc* grain_program_shader_desc(sg_backend backend);
const sg_shader_desc* grain_blur_program_shader_desc(sg_backend backend);
const sg_shader_desc* grain_f_program_shader_desc(sg_backend backend);
