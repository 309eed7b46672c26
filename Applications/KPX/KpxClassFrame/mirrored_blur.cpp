// Sources and descriptor of the mirrored one-direction blur.
#include "mirrored_blur.h"

#include "effect_frame.h"
#include "kpx/simple_sokol_shader.h"

namespace kpxcf {

// Taps start at -radius and step by one pixel, so a fractional radius gives half-pixel taps. With
// radius 2, k runs -2..2 with weights S(0)=0, S(0.5)=0.5, S(1)=1, 0.5, 0. The total is 2, and the
// end taps add nothing. With radius 2.5, there are six taps at ±0.5, ±1.5 and ±2.5. Dividing by
// the summed weights keeps the brightness level.
constexpr auto kGlslMirroredBlurText = kpxsk::join_texts(
    kpxsk::kGlslVersion, glsl_frame_block("fs_params_blur", kBlurBlockMembers),
    "uniform fs_params_blur _221;\n"
    "uniform sampler2D blur_image_smp;\n"
    "\n",
    kGlslQuadFragmentIo, kGlslSCurve,
    "void main()\n"
    "{\n"
    "    vec2 p = vec2(uv.x, 1.0 - uv.y);\n"
    "    if (_221.radius < 1.0)\n"
    "    {\n"
    "        frag_color = texture(blur_image_smp, p);\n"
    "        return;\n"
    "    }\n"
    "    vec3 sum = vec3(0.0);\n"
    "    float total = 0.0;\n"
    "    for (float k = -_221.radius; k <= _221.radius; k += 1.0)\n"
    "    {\n"
    "        vec2 offset = (_221.v_mode == 1) ? vec2(0.0, k / _221.image_resolution.y)\n"
    "                                          : vec2(k / _221.image_resolution.x, 0.0);\n"
    "        float w = s_curve(1.0 - abs(k) / _221.radius);\n"
    "        sum += texture(blur_image_smp, p + offset).xyz * w;\n"
    "        total += w;\n"
    "    }\n"
    "    frag_color = vec4(sum / vec3(total), 1.0);\n"
    "}\n");
// The joined text is a namespace-scope constexpr object with static storage, so this pointer stays
// valid for the library's lifetime.
const char* const kGlslMirroredBlur = kGlslMirroredBlurText.text;

// This is the Metal stage, with the same arithmetic as the GLSL text so both backends blur alike.
// The block is bound at buffer 0, and the texture and sampler at slot 0.
constexpr auto kMetalMirroredBlurText = kpxsk::join_texts(
    kpxsk::kMetalPreamble, metal_frame_block("fs_params_blur", kBlurBlockMembers), kMetalQuadFragmentIo, kMetalSCurve,
    "fragment main0_out main0(main0_in in [[stage_in]], constant fs_params_blur& _221 [[buffer(0)]],\n"
    "                         texture2d<float> blur_image [[texture(0)]], sampler smp [[sampler(0)]])\n"
    "{\n"
    "    main0_out out = {};\n"
    "    float2 p = float2(in.uv.x, 1.0 - in.uv.y);\n"
    "    if (_221.radius < 1.0)\n"
    "    {\n"
    "        out.frag_color = blur_image.sample(smp, p);\n"
    "        return out;\n"
    "    }\n"
    "    float3 sum = float3(0.0);\n"
    "    float total = 0.0;\n"
    "    for (float k = -_221.radius; k <= _221.radius; k += 1.0)\n"
    "    {\n"
    "        float2 offset = (_221.v_mode == 1) ? float2(0.0, k / _221.image_resolution.y)\n"
    "                                            : float2(k / _221.image_resolution.x, 0.0);\n"
    "        float w = s_curve(1.0 - abs(k) / _221.radius);\n"
    "        sum += blur_image.sample(smp, p + offset).xyz * w;\n"
    "        total += w;\n"
    "    }\n"
    "    out.frag_color = float4(sum / float3(total), 1.0);\n"
    "    return out;\n"
    "}\n");
const char* const kMetalMirroredBlur = kMetalMirroredBlurText.text;

// The fs_members list follows blur_fs_params_t's field order and types: FLOAT2 at 0, INT at 8,
// FLOAT at 12. It must stay in step with the struct and the shader block, or the uniforms land at
// the wrong offsets.
kpxsk::ProgramLayout BlurLayout(const char* label, kpxsk::StageSources fragment, const char* texture,
                                const BlurMemberNames& members) {
    return {
        .label = label,
        .vertex = &kQuadVertex,
        .fragment = fragment,
        .fs_block_size = sizeof(blur_fs_params_t),
        .textures = {texture},
        .fs_members = {{members.image_resolution, SG_UNIFORMTYPE_FLOAT2},
                       {members.v_mode, SG_UNIFORMTYPE_INT},
                       {members.radius, SG_UNIFORMTYPE_FLOAT}},
    };
}

kpxsk::ProgramLayout MirroredBlurLayout(const char* label) {
    // Each member name carries the "_221." prefix because the GLSL text declares the uniform
    // block's instance as _221.
    return BlurLayout(label, {kGlslMirroredBlur, kMetalMirroredBlur}, "blur_image_smp",
                      {"_221.image_resolution", "_221.v_mode", "_221.radius"});
}

RBTextureRef* RunTwoPassBlur(FullFramePass& pass, const TwoPassBlur& blur, TextureNode* source,
                             const KpxRenderData& render, float radius) {
    // A single zeroed block serves both passes; only v_mode changes between them.
    blur_fs_params_t block{};
    block.image_resolution[0] = static_cast<float>(render.width);
    block.image_resolution[1] = static_cast<float>(render.height);
    block.radius = radius;
    RBTextureRef* first = pass.NewTarget(blur.first_target);
    RBTextureRef* second = pass.NewTarget(blur.second_target);
    // Both targets are made before any draw, so a failure returns before anything is drawn.
    if (!first || !second) return nullptr;
    block.v_mode = 1;
    // In the vertical pass, offsets are k / height in v. Each pass mirrors v, so after the second
    // pass the image is back in the input's orientation.
    if (!pass.Draw(blur.program_index, first, {source}, &block, sizeof block)) return nullptr;
    block.v_mode = 0;
    // The second pass reads the first target's result through its node.
    if (!pass.Draw(blur.program_index, second, {FullFramePass::NodeOf(first)}, &block, sizeof block)) return nullptr;
    // The first target is released only here, after the draw that samples it.
    pass.ReleaseTarget(first);
    return second;
}

}  // namespace kpxcf
