// What the diffusion and highlight bloom effects share: both blur the input
// with the mirrored blur and draw the blurred image's highlights back over
// the input with a program of their own, the highlight program.
//
// A highlight program's texts open alike in both effects: the block `_72`
// (the frame's size, the effect's mode, strength, threshold and what else the
// effect needs), the blurred image "image_lq_smp" at slot 0 and the image
// "image_smp" at slot 1, the function highlight(p) (each colour scaled by a
// smooth ramp of its mean from threshold - 0.5 to threshold + 0.5), and the
// first statement of main, the blurred image's highlights as `glow`.  The
// effect writes the rest of main.
#pragma once

#include <cstddef>
#include <cstdint>

#include "effect_frame.h"
#include "kpx/shader_text.h"
#include "kpx/simple_sokol_shader.h"
#include "mirrored_blur.h"

namespace kpxcf {

// The programs of a highlight effect's module, in this order.
enum HighlightProgram { kHighlightBlurProgram = 0, kHighlightProgram = 1 };

// The highlight program's block `_72` (32 bytes).  The mode is the
// diffusion's "mode" (always 0) or the bloom's "show_mask" (0 protect
// highlights, 1 add, 2 show mask); protect_features is the diffusion's only
// and stays 0 for the bloom, where the program's block ends before it.
struct highlight_fs_params_t {
    float image_resolution[2];  // 0
    int32_t mode;               // 8
    float strength;             // 12
    float high_threshold;       // 16
    float protect_features;     // 20
    uint8_t pad_24[8];          // 24
};
static_assert(sizeof(highlight_fs_params_t) == 32);

// The block's members after the frame's size, alike in GLSL and Metal: the
// mode "int <mode>;", strength, high_threshold, then `more`.
template <size_t M, class... More>
consteval auto highlight_block_members(const char (&mode)[M], const More&... more) {
    return kpxsk::join_texts("    int ", mode, ";\n", "    float strength;\n", "    float high_threshold;\n", more...);
}

namespace highlight_detail {

// The body of highlight(p), alike in GLSL and Metal.
inline constexpr char kHighlightBody[] =
    "{\n"
    "    float t = _72.high_threshold;\n"
    "    return p * smoothstep(t - 0.5, t + 0.5, ((p.x + p.y) + p.z) / 3.0);\n"
    "}\n"
    "\n";

}  // namespace highlight_detail

// The GLSL text of a highlight program whose block struct is named `block`
// and has `members` (highlight_block_members): everything up to `glow`, then
// the statements of `body`, then the end of main.
template <size_t B, class Members, class... Body>
consteval auto glsl_highlight_text(const char (&block)[B], const Members& members, const Body&... body) {
    return kpxsk::join_texts(kpxsk::kGlslVersion, glsl_frame_block(block, members),
                             "uniform ", block, " _72;\n",
                             "uniform sampler2D image_lq_smp;\n"
                             "uniform sampler2D image_smp;\n"
                             "\n",
                             kGlslQuadFragmentIo,
                             "vec3 highlight(vec3 p)\n", highlight_detail::kHighlightBody,
                             "void main()\n"
                             "{\n"
                             "    vec3 glow = highlight(texture(image_lq_smp, uv).xyz);\n",
                             body..., "}\n");
}

// The same in Metal; `body` ends where main returns `out`.
template <size_t B, class Members, class... Body>
consteval auto metal_highlight_text(const char (&block)[B], const Members& members, const Body&... body) {
    return kpxsk::join_texts(kpxsk::kMetalPreamble, metal_frame_block(block, members), kMetalQuadFragmentIo,
                             "static inline float3 highlight(float3 p, constant ", block, "& _72)\n",
                             highlight_detail::kHighlightBody,
                             "fragment main0_out main0(main0_in in [[stage_in]], constant ", block,
                             "& _72 [[buffer(0)]],\n"
                             "                         texture2d<float> image_lq [[texture(0)]], "
                             "texture2d<float> image [[texture(1)]],\n"
                             "                         sampler lq_smp [[sampler(0)]], sampler smp [[sampler(1)]])\n"
                             "{\n"
                             "    main0_out out = {};\n"
                             "    float3 glow = highlight(image_lq.sample(lq_smp, in.uv).xyz, _72);\n",
                             body...,
                             "    return out;\n"
                             "}\n");
}

// The highlight program under `label`: the quad vertex stage, the texts in
// `fragment`, the 32-byte block whose GLSL members are
// "_72.image_resolution", the mode member named `mode` ("_72.<name>"),
// "_72.strength", "_72.high_threshold" and `more` where given, and the two
// textures.
kpxsk::ProgramLayout HighlightLayout(const char* label, kpxsk::StageSources fragment, const char* mode,
                                     kpxsk::BlockMember more = {});

// One frame of a highlight effect: the input blurred by `spread` in two passes
// (targets "diffusion_blur_fbo1" and "diffusion_blur_fbo2"), then the
// highlight program drawn into the host's output from the blurred image and
// the input with `block`, the frame's size filled in.  The render ends with
// the input given back and result flag 0.  False when a pass fails.
bool RenderHighlights(FullFramePass& pass, KpxRenderData& render, float spread, highlight_fs_params_t block);

}  // namespace kpxcf
