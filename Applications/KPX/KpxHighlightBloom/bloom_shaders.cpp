// Sources and descriptors of the highlight bloom programs, for Metal and
// GLSL 410.
#include "bloom_shaders.h"

#include "effect_frame.h"
#include "kpx/simple_sokol_shader.h"

namespace {

// The glow is the blurred image's highlights: each colour scaled by a
// smooth ramp of its mean from threshold - 0.5 to threshold + 0.5.
const char* const kBloomGlsl =
    "#version 410\n"
    "\n"
    "struct fs_params_bloom\n"
    "{\n"
    "    vec2 image_resolution;\n"
    "    int show_mask;\n"
    "    float strength;\n"
    "    float high_threshold;\n"
    "};\n"
    "\n"
    "uniform fs_params_bloom _72;\n"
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
    "    vec3 src = texture(image_smp, uv).xyz;\n"
    "    vec3 colour;\n"
    "    if (_72.show_mask == 0)\n"
    "    {\n"
    "        colour = src + ((vec3(1.0) - src) * glow) * _72.strength;\n"
    "    }\n"
    "    else if (_72.show_mask == 1)\n"
    "    {\n"
    "        colour = src + glow * _72.strength;\n"
    "    }\n"
    "    else\n"
    "    {\n"
    "        colour = glow * _72.strength;\n"
    "    }\n"
    "    frag_color = vec4(colour, 1.0);\n"
    "}\n";

constexpr auto kBloomMetal = kpxsk::join_texts(
    kpxsk::kMetalPreamble,
    "struct fs_params_bloom\n"
    "{\n"
    "    float2 image_resolution;\n"
    "    int show_mask;\n"
    "    float strength;\n"
    "    float high_threshold;\n"
    "};\n"
    "\n",
    kpxcf::kMetalQuadFragmentIo,
    "static inline float3 highlight(float3 p, constant fs_params_bloom& _72)\n"
    "{\n"
    "    float t = _72.high_threshold;\n"
    "    return p * smoothstep(t - 0.5, t + 0.5, ((p.x + p.y) + p.z) / 3.0);\n"
    "}\n"
    "\n"
    "fragment main0_out main0(main0_in in [[stage_in]], constant fs_params_bloom& _72 [[buffer(0)]],\n"
    "                         texture2d<float> image_lq [[texture(0)]], texture2d<float> image [[texture(1)]],\n"
    "                         sampler lq_smp [[sampler(0)]], sampler smp [[sampler(1)]])\n"
    "{\n"
    "    main0_out out = {};\n"
    "    float3 glow = highlight(image_lq.sample(lq_smp, in.uv).xyz, _72);\n"
    "    float3 src = image.sample(smp, in.uv).xyz;\n"
    "    float3 colour;\n"
    "    if (_72.show_mask == 0)\n"
    "    {\n"
    "        colour = src + ((float3(1.0) - src) * glow) * _72.strength;\n"
    "    }\n"
    "    else if (_72.show_mask == 1)\n"
    "    {\n"
    "        colour = src + glow * _72.strength;\n"
    "    }\n"
    "    else\n"
    "    {\n"
    "        colour = glow * _72.strength;\n"
    "    }\n"
    "    out.frag_color = float4(colour, 1.0);\n"
    "    return out;\n"
    "}\n");

kpxsk::DescriptorVariants g_blur(kpxcf::MirroredBlurLayout("kpx_highlight_bloom_blur_shader"));

kpxsk::DescriptorVariants g_bloom({
    .label = "kpx_highlight_bloom_highlight_bloom_shader",
    .vertex = &kpxcf::kQuadVertex,
    .fragment = {kBloomGlsl, kBloomMetal.text},
    .fs_block_size = sizeof(fs_params_bloom_t),
    .textures = {"image_lq_smp", "image_smp"},
    .fs_members = {{"_72.image_resolution", SG_UNIFORMTYPE_FLOAT2},
                   {"_72.show_mask", SG_UNIFORMTYPE_INT},
                   {"_72.strength", SG_UNIFORMTYPE_FLOAT},
                   {"_72.high_threshold", SG_UNIFORMTYPE_FLOAT}},
});

}  // namespace

const sg_shader_desc* kpx_highlight_bloom_blur_shader_desc(sg_backend backend) { return g_blur.Get(backend); }
const sg_shader_desc* kpx_highlight_bloom_highlight_bloom_shader_desc(sg_backend backend) {
    return g_bloom.Get(backend);
}
