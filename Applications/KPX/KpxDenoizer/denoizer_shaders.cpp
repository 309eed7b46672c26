// Sources and descriptor of the denoiser program, for Metal and GLSL 410.
#include "denoizer_shaders.h"

#include "effect_frame.h"
#include "kpx/simple_sokol_shader.h"

namespace {

// Each tap weighs by its distance (a Gaussian of sigma 10 pixels, stored as
// constants) and by its colour difference from the centre (a Gaussian of
// sigma strength / 180), so flat areas are smoothed and edges between areas
// that differ by much more than that sigma stay sharp.
constexpr auto kDenoizerGlsl = kpxsk::join_texts(
    kpxsk::kGlslVersion,
    "const float _kernel[15] = float[](0.0312252, 0.0333223, 0.0352063, 0.0368268, 0.0381386, 0.0391040,\n"
    "                                  0.0396950, 0.0398940, 0.0396950, 0.0391040, 0.0381386, 0.0368268,\n"
    "                                  0.0352063, 0.0333223, 0.0312252);\n"
    "\n"
    "uniform vec4 fs_params[1];\n"
    "uniform sampler2D image_smp;\n"
    "\n",
    kpxcf::kGlslQuadFragmentIo,
    "float normpdf(float x, float sigma)\n"
    "{\n"
    "    return (0.39894 * exp(((-0.5) * x * x) / (sigma * sigma))) / sigma;\n"
    "}\n"
    "\n"
    "float normpdf3(vec3 v, float sigma)\n"
    "{\n"
    "    return (0.39894 * exp(((-0.5) * dot(v, v)) / (sigma * sigma))) / sigma;\n"
    "}\n"
    "\n"
    "void main()\n"
    "{\n"
    "    vec4 c0 = texture(image_smp, uv);\n"
    "    float s = fs_params[0].x / 180.0;\n"
    "    vec2 resolution = fs_params[0].zw;\n"
    "    float z0 = 1.0 / normpdf(0.0, s);\n"
    "    vec3 acc = vec3(0.0);\n"
    "    float total = 0.0;\n"
    "    for (int i = -7; i <= 7; i++)\n"
    "    {\n"
    "        for (int j = -7; j <= 7; j++)\n"
    "        {\n"
    "            vec3 c = texture(image_smp, uv + vec2(float(i) / resolution.x, float(j) / resolution.y)).xyz;\n"
    "            float w = ((normpdf3(c - c0.xyz, s) * z0) * _kernel[7 + j]) * _kernel[7 + i];\n"
    "            acc += c * w;\n"
    "            total += w;\n"
    "        }\n"
    "    }\n"
    "    frag_color = vec4(acc / vec3(total), c0.w);\n"
    "}\n");

// Metal aligns a float2 to 8 bytes, so resolution lands at offset 8, as in denoizer_fs_params_t;
// GLSL reads that spot as fs_params[0].zw. Both languages scale the colour weight by z0 = 1 /
// normpdf(0, s), so a tap equal to the centre weighs 1 and one at colour distance s weighs
// exp(-0.5), about 0.61. With strength 3 (s about 0.0167), a tap 0.05 away weighs exp(-4.5), about
// 0.011. The centre tap samples the same point as c0, so total holds at least 0.0398940 squared
// and the divisor is positive. Alpha is taken from the centre sample.
constexpr auto kDenoizerMetal = kpxsk::join_texts(
    kpxsk::kMetalPreamble,
    "struct fs_params\n"
    "{\n"
    "    float strength;\n"
    "    float2 resolution;\n"
    "};\n"
    "\n"
    "constant float _kernel[15] = { 0.0312252, 0.0333223, 0.0352063, 0.0368268, 0.0381386, 0.0391040,\n"
    "                               0.0396950, 0.0398940, 0.0396950, 0.0391040, 0.0381386, 0.0368268,\n"
    "                               0.0352063, 0.0333223, 0.0312252 };\n"
    "\n",
    kpxcf::kMetalQuadFragmentIo,
    "static inline float normpdf(float x, float sigma)\n"
    "{\n"
    "    return (0.39894 * exp(((-0.5) * x * x) / (sigma * sigma))) / sigma;\n"
    "}\n"
    "\n"
    "static inline float normpdf3(float3 v, float sigma)\n"
    "{\n"
    "    return (0.39894 * exp(((-0.5) * dot(v, v)) / (sigma * sigma))) / sigma;\n"
    "}\n"
    "\n"
    "fragment main0_out main0(main0_in in [[stage_in]], constant fs_params& _33 [[buffer(0)]],\n"
    "                         texture2d<float> image [[texture(0)]], sampler smp [[sampler(0)]])\n"
    "{\n"
    "    main0_out out = {};\n"
    "    float4 c0 = image.sample(smp, in.uv);\n"
    "    float s = _33.strength / 180.0;\n"
    "    float2 resolution = _33.resolution;\n"
    "    float z0 = 1.0 / normpdf(0.0, s);\n"
    "    float3 acc = float3(0.0);\n"
    "    float total = 0.0;\n"
    "    for (int i = -7; i <= 7; i++)\n"
    "    {\n"
    "        for (int j = -7; j <= 7; j++)\n"
    "        {\n"
    "            float3 c = image.sample(smp, in.uv + float2(float(i) / resolution.x, float(j) / resolution.y)).xyz;\n"
    "            float w = ((normpdf3(c - c0.xyz, s) * z0) * _kernel[7 + j]) * _kernel[7 + i];\n"
    "            acc += c * w;\n"
    "            total += w;\n"
    "        }\n"
    "    }\n"
    "    out.frag_color = float4(acc / float3(total), c0.w);\n"
    "    return out;\n"
    "}\n");

// One descriptor per back end, built from the shared quad vertex program and the two texts. The
// GLSL side sees the 16-byte block as a one-element vec4 array named fs_params and finds the
// texture by the sampler name image_smp used in its source. Each fragment takes 15 by 15 = 225
// samples, stepped one pixel apart because the offsets are divided by the resolution.
kpxsk::DescriptorVariants g_denoizer({
    .label = "denoizer_program_shader",
    .vertex = &kpxcf::kQuadVertex,
    .fragment = {kDenoizerGlsl.text, kDenoizerMetal.text},
    .fs_block_size = sizeof(denoizer_fs_params_t),
    .textures = {"image_smp"},
    .fs_members = {{"fs_params", SG_UNIFORMTYPE_FLOAT4, 1}},
});

}  // namespace

// Hands out the descriptor that g_denoizer holds for the requested back end.
const sg_shader_desc* denoizer_program_shader_desc(sg_backend backend) { return g_denoizer.Get(backend); }
