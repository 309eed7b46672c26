// The two programs of the diffusion effect: the mirrored one-direction blur
// and the mix of the blurred highlights back into the image.
#pragma once

#include <cstdint>

#include "kpx/shader_desc.h"
#include "mirrored_blur.h"

// Fragment block `fs_params_diffusion` (32 bytes).
struct fs_params_diffusion_t {
    float image_resolution[2];  // 0
    int32_t mode;               // 8
    float strength;             // 12
    float high_threshold;       // 16
    float protect_features;     // 20
    uint8_t pad_24[8];          // 24
};
static_assert(sizeof(fs_params_diffusion_t) == 32);

const sg_shader_desc* kpx_diffusion_blur_shader_desc(sg_backend backend);
const sg_shader_desc* kpx_diffusion_difussion_shader_desc(sg_backend backend);
