// The one-direction blur that the diffusion and highlight bloom effects run
// twice (vertical, then horizontal) on their input.  Each pass samples around
// the vertically mirrored texture coordinate (u, 1 - v), so two passes give
// the blurred image in the input's orientation.
//
// Taps k run from -radius to +radius one pixel apart, weighted by the S-curve
// S(1 - |k| / radius), S(x) = y - 0.5 y |y| + 0.5 with y = 2x - 1; alpha is 1.
// A radius below 1 returns the (mirrored) sample unchanged.
//
// The blur's block members, its S-curve text and its layout are also used by
// the grain effect's own blur, which samples without mirroring.
#pragma once

#include <cstdint>

#include "kpx/shader_desc.h"
#include "kpx/shader_text.h"
#include "kpx/simple_sokol_shader.h"
#include "effect_frame.h"

namespace kpxcf {

// Fragment block `fs_params_blur` (16 bytes).
struct blur_fs_params_t {
    float image_resolution[2];  // 0
    int32_t v_mode;             // 8  1 vertical pass, 0 horizontal pass
    float radius;               // 12
};
static_assert(sizeof(blur_fs_params_t) == 16);

// The blur block's members after the frame's size, alike in GLSL and Metal.
inline constexpr char kBlurBlockMembers[] =
    "    int v_mode;\n"
    "    float radius;\n";

namespace blur_detail {

// The body of s_curve(x), alike in GLSL and Metal.
inline constexpr char kSCurveBody[] =
    "{\n"
    "    float y = 2.0 * x - 1.0;\n"
    "    return (y - 0.5 * y * abs(y)) + 0.5;\n"
    "}\n"
    "\n";

}  // namespace blur_detail

// The S-curve of the taps' weights, as GLSL and Metal write it.
inline constexpr auto kGlslSCurve = kpxsk::join_texts("float s_curve(float x)\n", blur_detail::kSCurveBody);
inline constexpr auto kMetalSCurve = kpxsk::join_texts("static inline float s_curve(float x)\n", blur_detail::kSCurveBody);

extern const char* const kGlslMirroredBlur;
extern const char* const kMetalMirroredBlur;

// The GLSL names of the blur block's members: the frame's size, v_mode and
// radius, each under the block's instance name ("_221.radius").
struct BlurMemberNames {
    const char* image_resolution;
    const char* v_mode;
    const char* radius;
};

// A one-direction blur program under a label: the quad vertex stage, the
// texts in `fragment`, the block blur_fs_params_t with its members named
// `members`, and the texture `texture` at slot 0.
kpxsk::ProgramLayout BlurLayout(const char* label, kpxsk::StageSources fragment, const char* texture,
                                const BlurMemberNames& members);

// The mirrored blur program under a label: the block's members
// "_221.image_resolution", "_221.v_mode", "_221.radius" and the texture
// "blur_image_smp".
kpxsk::ProgramLayout MirroredBlurLayout(const char* label);

// A one-direction blur program of a library (block blur_fs_params_t, the
// texture at slot 0) and the names of the two targets its passes draw into.
struct TwoPassBlur {
    int program_index;
    const char* first_target;
    const char* second_target;
};

// Blurs `source` in two passes of the frame's size: vertical into the first
// target, then horizontal into the second.  The first target is given back
// at once; the second is returned and stays held by the pass.  Null when a
// target cannot be made or a pass fails.
RBTextureRef* RunTwoPassBlur(FullFramePass& pass, const TwoPassBlur& blur, TextureNode* source,
                             const KpxRenderData& render, float radius);

}  // namespace kpxcf
