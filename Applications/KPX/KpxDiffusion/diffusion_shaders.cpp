// Sources and descriptors of the diffusion programs, for Metal and GLSL 410.
#include "diffusion_shaders.h"

#include "highlight_effect.h"
#include "mirrored_blur.h"

namespace {

// The mix: the blurred image's highlights H(L) replace the image by the
// strength, less where the local mean of H(L) differs from the local mean of
// the image (fine detail), by twice "protect details" times that difference.
constexpr auto kBlockMembers = kpxcf::highlight_block_members("mode", "    float protect_features;\n");

constexpr auto kMixGlsl = kpxcf::glsl_highlight_text(
    "fs_params_diffusion", kBlockMembers,
    "    float dx = 3.0 / _72.image_resolution.x;\n"
    "    float dy = 3.0 / _72.image_resolution.y;\n"
    "    vec2 taps[9] = vec2[](vec2(0.0, 0.0), vec2(dx, 0.0), vec2(-dx, 0.0), vec2(0.0, dy), vec2(0.0, -dy),\n"
    "                          vec2(dx, dy), vec2(-dx, -dy), vec2(dx, -dy), vec2(-dx, dy));\n"
    "    vec3 a = vec3(0.0);\n"
    "    vec3 b = vec3(0.0);\n"
    "    for (int i = 0; i < 9; i++)\n"
    "    {\n"
    "        a += highlight(texture(image_lq_smp, uv + taps[i]).xyz);\n"
    "        b += texture(image_smp, uv + taps[i]).xyz;\n"
    "    }\n"
    "    a /= vec3(9.0);\n"
    "    b /= vec3(9.0);\n"
    "    float d = length(abs(a - b));\n"
    "    float k = clamp(_72.strength - 2.0 * _72.protect_features * d, 0.0, 1.0);\n"
    "    vec4 src = texture(image_smp, uv);\n"
    "    frag_color = vec4(mix(src.xyz, glow, vec3(k)), src.w);\n");

// The same mix in Metal, where highlight also takes the block as an argument, because buffers
// reach Metal code only as function parameters.
constexpr auto kMixMetal = kpxcf::metal_highlight_text(
    "fs_params_diffusion", kBlockMembers,
    "    float dx = 3.0 / _72.image_resolution.x;\n"
    "    float dy = 3.0 / _72.image_resolution.y;\n"
    "    float2 taps[9] = { float2(0.0, 0.0), float2(dx, 0.0), float2(-dx, 0.0), float2(0.0, dy), float2(0.0, -dy),\n"
    "                       float2(dx, dy), float2(-dx, -dy), float2(dx, -dy), float2(-dx, dy) };\n"
    "    float3 a = float3(0.0);\n"
    "    float3 b = float3(0.0);\n"
    "    for (int i = 0; i < 9; i++)\n"
    "    {\n"
    "        a += highlight(image_lq.sample(lq_smp, in.uv + taps[i]).xyz, _72);\n"
    "        b += image.sample(smp, in.uv + taps[i]).xyz;\n"
    "    }\n"
    "    a /= float3(9.0);\n"
    "    b /= float3(9.0);\n"
    "    float d = length(abs(a - b));\n"
    "    float k = clamp(_72.strength - 2.0 * _72.protect_features * d, 0.0, 1.0);\n"
    "    float4 src = image.sample(smp, in.uv);\n"
    "    out.frag_color = float4(mix(src.xyz, glow, float3(k)), src.w);\n");

// The blur comes whole from the shared layout; only its label belongs to this effect.
kpxsk::DescriptorVariants g_blur(kpxcf::MirroredBlurLayout("kpx_diffusion_blur_shader"));

// Besides the two texts, the layout takes the name of the mode member and adds protect_features as
// one more float member of the block.
kpxsk::DescriptorVariants g_mix(kpxcf::HighlightLayout("kpx_diffusion_difussion_shader",
                                                       {kMixGlsl.text, kMixMetal.text}, "_72.mode",
                                                       {"_72.protect_features", SG_UNIFORMTYPE_FLOAT}));

}  // namespace

// Order in g_module: the blur first, then the mix.
const sg_shader_desc* kpx_diffusion_blur_shader_desc(sg_backend backend) { return g_blur.Get(backend); }
const sg_shader_desc* kpx_diffusion_difussion_shader_desc(sg_backend backend) { return g_mix.Get(backend); }
