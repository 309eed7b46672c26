// Sources and descriptors of the diffusion programs, for Metal and GLSL 410.
#include "diffusion_shaders.h"

#include "effect_frame.h"
#include "kpx/simple_sokol_shader.h"

namespace {

// The mix: the blurred image's highlights H(L) replace the image by the
// strength, less where the local mean of H(L) differs from the local mean of
// the image (fine detail), by twice "protect details" times that difference.
const char* const kMixGlsl =
    "#version 410\n"
    "\n"
    "struct fs_params_diffusion\n"
    "{\n"
    "    vec2 image_resolution;\n"
    "    int mode;\n"
    "    float strength;\n"
    "    float high_threshold;\n"
    "    float protect_features;\n"
    "};\n"
    "\n"
    "uniform fs_params_diffusion _72;\n"
    "uniform sampler2D image_lq_smp;\n"
    "uniform sampler2D image_smp;\n"
    "\n"
    "in vec2 uv;\n"
    "layout(location = 0) out vec4 frag_color;\n"
    "\n"
    "vec3 highlight(vec3 p)\n"
    "{\n"
    "    float t = _72.high_threshold;\n"
    "    return p * smoothstep(t - 0.5, t + 0.5, ((p.x + p.y) + p.z) / 3.0);\n"
    "}\n"
    "\n"
    "void main()\n"
    "{\n"
    "    vec3 glow = highlight(texture(image_lq_smp, uv).xyz);\n"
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
    "    frag_color = vec4(mix(src.xyz, glow, vec3(k)), src.w);\n"
    "}\n";

constexpr auto kMixMetal = kpxsk::join_texts(
    kpxsk::kMetalPreamble,
    "struct fs_params_diffusion\n"
    "{\n"
    "    float2 image_resolution;\n"
    "    int mode;\n"
    "    float strength;\n"
    "    float high_threshold;\n"
    "    float protect_features;\n"
    "};\n"
    "\n",
    kpxcf::kMetalQuadFragmentIo,
    "static inline float3 highlight(float3 p, constant fs_params_diffusion& _72)\n"
    "{\n"
    "    float t = _72.high_threshold;\n"
    "    return p * smoothstep(t - 0.5, t + 0.5, ((p.x + p.y) + p.z) / 3.0);\n"
    "}\n"
    "\n"
    "fragment main0_out main0(main0_in in [[stage_in]], constant fs_params_diffusion& _72 [[buffer(0)]],\n"
    "                         texture2d<float> image_lq [[texture(0)]], texture2d<float> image [[texture(1)]],\n"
    "                         sampler lq_smp [[sampler(0)]], sampler smp [[sampler(1)]])\n"
    "{\n"
    "    main0_out out = {};\n"
    "    float3 glow = highlight(image_lq.sample(lq_smp, in.uv).xyz, _72);\n"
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
    "    out.frag_color = float4(mix(src.xyz, glow, float3(k)), src.w);\n"
    "    return out;\n"
    "}\n");

kpxsk::DescriptorVariants g_blur(kpxcf::MirroredBlurLayout("kpx_diffusion_blur_shader"));

kpxsk::DescriptorVariants g_mix({
    .label = "kpx_diffusion_difussion_shader",
    .vertex = &kpxcf::kQuadVertex,
    .fragment = {kMixGlsl, kMixMetal.text},
    .fs_block_size = sizeof(fs_params_diffusion_t),
    .textures = {"image_lq_smp", "image_smp"},
    .fs_members = {{"_72.image_resolution", SG_UNIFORMTYPE_FLOAT2},
                   {"_72.mode", SG_UNIFORMTYPE_INT},
                   {"_72.strength", SG_UNIFORMTYPE_FLOAT},
                   {"_72.high_threshold", SG_UNIFORMTYPE_FLOAT},
                   {"_72.protect_features", SG_UNIFORMTYPE_FLOAT}},
});

}  // namespace

const sg_shader_desc* kpx_diffusion_blur_shader_desc(sg_backend backend) { return g_blur.Get(backend); }
const sg_shader_desc* kpx_diffusion_difussion_shader_desc(sg_backend backend) { return g_mix.Get(backend); }
