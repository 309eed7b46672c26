// The retimer's "blend_source" program: a mix of two frames at the same
// place, first + (second - first) * Factor.
#pragma once

#include <cstdint>

#include "kpx/shader_desc.h"

struct blend_source_vs_params_t {
    float ModelViewProjectionMatrix[16];
};
static_assert(sizeof(blend_source_vs_params_t) == 64);

// The fragment block, 32 bytes.
struct blend_source_fs_params_t {
    float Width;    // 0  size of the target in pixels
    float Height;   // 4
    int32_t Flip;   // 8  read the frames upside down
    int32_t Flop;   // 12 read the frames mirrored left to right
    float Factor;   // 16 weight of the second frame
    uint8_t padding[12];
};
static_assert(sizeof(blend_source_fs_params_t) == 32);

// Descriptor builder: Metal for back end 5, GLSL 410 for 9, null otherwise.
const sg_shader_desc* blend_source_program_shader_desc(sg_backend backend);
