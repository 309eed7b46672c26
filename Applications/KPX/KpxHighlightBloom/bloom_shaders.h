// The two programs of the highlight bloom effect: the mirrored one-direction
// blur and the addition of the blurred highlights to the image.
#pragma once

#include <cstdint>

#include "kpx/shader_desc.h"
#include "mirrored_blur.h"

// Fragment block `fs_params_bloom` (32 bytes).
struct fs_params_bloom_t {
    float image_resolution[2];  // 0
    int32_t show_mask;          // 8  0 protect highlights, 1 add, 2 show mask
    float strength;             // 12
    float high_threshold;       // 16
    uint8_t pad_20[12];         // 20
};
static_assert(sizeof(fs_params_bloom_t) == 32);

const sg_shader_desc* kpx_highlight_bloom_blur_shader_desc(sg_backend backend);
const sg_shader_desc* kpx_highlight_bloom_highlight_bloom_shader_desc(sg_backend backend);
