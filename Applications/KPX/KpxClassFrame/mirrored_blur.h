// The one-direction blur that the diffusion and highlight bloom effects run
// twice (vertical, then horizontal) on their input.  Each pass samples around
// the vertically mirrored texture coordinate (u, 1 - v), so two passes give
// the blurred image in the input's orientation.
//
// Taps k run from -radius to +radius one pixel apart, weighted by the S-curve
// S(1 - |k| / radius), S(x) = y - 0.5 y |y| + 0.5 with y = 2x - 1; alpha is 1.
// A radius below 1 returns the (mirrored) sample unchanged.
#pragma once

#include <cstdint>

#include "kpx/shader_desc.h"

namespace kpxcf {

// Fragment block `fs_params_blur` (16 bytes).
struct blur_fs_params_t {
    float image_resolution[2];  // 0
    int32_t v_mode;             // 8  1 vertical pass, 0 horizontal pass
    float radius;               // 12
};
static_assert(sizeof(blur_fs_params_t) == 16);

extern const char* const kGlslMirroredBlur;
extern const char* const kMetalMirroredBlur;

// Fills a descriptor of the blur for a back end under a label: the quad
// vertex stage, the block ("_221.image_resolution", "_221.v_mode",
// "_221.radius") and the texture "blur_image_smp" at slot 0.
void DescribeMirroredBlur(sg_shader_desc& desc, sg_backend backend, const char* label);

}  // namespace kpxcf
