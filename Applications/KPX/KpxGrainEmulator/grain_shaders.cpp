// Sources and descriptors of the film grain programs, for Metal and GLSL 410.
#include "grain_shaders.h"

#include "effect_frame.h"
#include "kpx/simple_sokol_shader.h"

namespace {

// ----- grain pattern -----
//
// The frame is cut into cells of grain_size pixels; every cell gets one noise
// value from its position and the time, so a given time always gives the
// same grain.

// The grain block's members after the frame's size up to the amounts, alike
// in GLSL and Metal; Metal aligns the amounts by hand.
constexpr char kGrainBlockMembers[] =
    "    float iTime;\n"
    "    float strength;\n"
    "    int mode;\n"
    "    float grain_size;\n";

// Cells = resolution / grain_size, so a 1920-pixel-wide frame at grain_size 0.5 has 3840 cells
// across. q snaps uv to its cell's corner, so every pixel of a cell gets the same n. n lies in
// [-0.005, 0.005) and is scaled by the channel's amount and by strength: at strength 16 and amount
// 0.5 the grain spans about ±0.04. Alpha comes from the image, and the colour holds only the
// grain, which the final program combines with the image.
constexpr auto kGrainGlsl = kpxsk::join_texts(
    kpxsk::kGlslVersion,
    kpxcf::glsl_frame_block("fs_params", kGrainBlockMembers, "    vec3 grain_rgb_amount;\n", "    int noise_gen;\n"),
    "uniform fs_params _63;\n"
    "uniform sampler2D image_smp;\n"
    "\n",
    kpxcf::kGlslQuadFragmentIo,
    "void main()\n"
    "{\n"
    "    vec4 c = texture(image_smp, uv);\n"
    "    vec2 cells = _63.image_resolution / vec2(_63.grain_size);\n"
    "    vec2 q = trunc(uv * cells) / cells;\n"
    "    float t = ((q.x + 4.0) * (q.y + 4.0)) * (_63.iTime * 10.0);\n"
    "    float n = mod((mod(t, 13.0) + 1.0) * (mod(t, 123.0) + 1.0), 0.01) - 0.005;\n"
    "    frag_color = vec4((vec3(n) * _63.grain_rgb_amount) * _63.strength, c.w);\n"
    "}\n");

// Metal counterpart. The mod template reproduces GLSL's mod, x - y * floor(x / y), whose result
// takes the sign of y, unlike Metal's fmod. The 8 pad bytes place grain_rgb_amount at offset 32,
// and packed_float3 keeps it to 12 bytes so noise_gen lands at 44, as in grain_fs_params_t.
constexpr auto kGrainMetal = kpxsk::join_texts(
    kpxsk::kMetalPreamble,
    "template<typename Tx, typename Ty>\n"
    "inline Tx mod(Tx x, Ty y)\n"
    "{\n"
    "    return x - y * floor(x / y);\n"
    "}\n"
    "\n",
    kpxcf::metal_frame_block("fs_params", kGrainBlockMembers, "    char _m6_pad[8];\n",
                             "    packed_float3 grain_rgb_amount;\n", "    int noise_gen;\n"),
    kpxcf::kMetalQuadFragmentIo,
    "fragment main0_out main0(main0_in in [[stage_in]], constant fs_params& _63 [[buffer(0)]],\n"
    "                         texture2d<float> image [[texture(0)]], sampler smp [[sampler(0)]])\n"
    "{\n"
    "    main0_out out = {};\n"
    "    float4 c = image.sample(smp, in.uv);\n"
    "    float2 cells = _63.image_resolution / float2(_63.grain_size);\n"
    "    float2 q = trunc(in.uv * cells) / cells;\n"
    "    float t = ((q.x + 4.0) * (q.y + 4.0)) * (_63.iTime * 10.0);\n"
    "    float n = mod((mod(t, 13.0) + 1.0) * (mod(t, 123.0) + 1.0), 0.01) - 0.005;\n"
    "    out.frag_color = float4((float3(n) * float3(_63.grain_rgb_amount)) * _63.strength, c.w);\n"
    "    return out;\n"
    "}\n");

// ----- one-direction blur -----
//
// Taps from -radius to +radius one pixel apart, weighted by an S-curve that
// falls from 1 at the centre to 0 at the radius.

constexpr auto kBlurGlsl = kpxsk::join_texts(
    kpxsk::kGlslVersion, kpxcf::glsl_frame_block("fs_params", kpxcf::kBlurBlockMembers),
    "uniform fs_params _217;\n"
    "uniform sampler2D image_smp;\n"
    "\n",
    kpxcf::kGlslQuadFragmentIo, kpxcf::kGlslSCurve,
    "void main()\n"
    "{\n"
    "    if (_217.radius < 1.0)\n"
    "    {\n"
    "        frag_color = texture(image_smp, uv);\n"
    "        return;\n"
    "    }\n"
    "    vec3 sum = vec3(0.0);\n"
    "    float total = 0.0;\n"
    "    for (float k = -_217.radius; k <= _217.radius; k += 1.0)\n"
    "    {\n"
    "        vec2 offset = (_217.v_mode == 1) ? vec2(0.0, k / _217.image_resolution.y)\n"
    "                                          : vec2(k / _217.image_resolution.x, 0.0);\n"
    "        float w = s_curve(1.0 - abs(k) / _217.radius);\n"
    "        sum += texture(image_smp, uv + offset).xyz * w;\n"
    "        total += w;\n"
    "    }\n"
    "    frag_color = vec4(sum / vec3(total), 1.0);\n"
    "}\n");

// For both blur sources, a radius below 1 passes the texel through unchanged, alpha included;
// otherwise alpha becomes 1. Taps start at -radius and step by 1. Radius 2 samples k = -2..2 with
// weights s_curve(0), s_curve(0.5), s_curve(1), s_curve(0.5), s_curve(0); radius 2.5 samples six
// taps at ±0.5, ±1.5, ±2.5. The sum is divided by the total weight, so the weights need not add to
// 1. v_mode 1 steps vertically and any other value horizontally, one pixel being 1 /
// image_resolution.
constexpr auto kBlurMetal = kpxsk::join_texts(
    kpxsk::kMetalPreamble, kpxcf::metal_frame_block("fs_params", kpxcf::kBlurBlockMembers),
    kpxcf::kMetalQuadFragmentIo, kpxcf::kMetalSCurve,
    "fragment main0_out main0(main0_in in [[stage_in]], constant fs_params& _217 [[buffer(0)]],\n"
    "                         texture2d<float> image [[texture(0)]], sampler smp [[sampler(0)]])\n"
    "{\n"
    "    main0_out out = {};\n"
    "    if (_217.radius < 1.0)\n"
    "    {\n"
    "        out.frag_color = image.sample(smp, in.uv);\n"
    "        return out;\n"
    "    }\n"
    "    float3 sum = float3(0.0);\n"
    "    float total = 0.0;\n"
    "    for (float k = -_217.radius; k <= _217.radius; k += 1.0)\n"
    "    {\n"
    "        float2 offset = (_217.v_mode == 1) ? float2(0.0, k / _217.image_resolution.y)\n"
    "                                            : float2(k / _217.image_resolution.x, 0.0);\n"
    "        float w = s_curve(1.0 - abs(k) / _217.radius);\n"
    "        sum += image.sample(smp, in.uv + offset).xyz * w;\n"
    "        total += w;\n"
    "    }\n"
    "    out.frag_color = float4(sum / float3(total), 1.0);\n"
    "    return out;\n"
    "}\n");

// ----- combination with the image -----

// The final block, alike in GLSL and Metal.
constexpr auto kFinalBlock = kpxsk::struct_text("fs_params", "    float softness;\n", "    int mode;\n");

// g blends sharp and soft grain by softness * 0.05: the slider's range of 0 to 20 gives 0 to 1, so
// 10 mixes them half and half. Mode 0 scales the image by 1 - g, so negative grain brightens and
// positive grain darkens; any other mode adds g. Alpha is the image's.
constexpr auto kFinalGlsl = kpxsk::join_texts(
    kpxsk::kGlslVersion, kFinalBlock,
    "uniform fs_params _50;\n"
    "uniform sampler2D grain_smp;\n"
    "uniform sampler2D soft_grain_smp;\n"
    "uniform sampler2D image_smp;\n"
    "\n",
    kpxcf::kGlslQuadFragmentIo,
    "void main()\n"
    "{\n"
    "    vec4 g = mix(texture(grain_smp, uv), texture(soft_grain_smp, uv), vec4(_50.softness * 0.05));\n"
    "    vec4 image = texture(image_smp, uv);\n"
    "    vec3 colour;\n"
    "    if (_50.mode == 0)\n"
    "    {\n"
    "        colour = image.xyz * (vec3(1.0) - g.xyz);\n"
    "    }\n"
    "    else\n"
    "    {\n"
    "        colour = image.xyz + g.xyz;\n"
    "    }\n"
    "    frag_color = vec4(colour, image.w);\n"
    "}\n");

// Metal counterpart; textures 0, 1 and 2 and their samplers follow the order of g_final's texture
// list and of the nodes Render passes.
constexpr auto kFinalMetal = kpxsk::join_texts(
    kpxsk::kMetalPreamble, kFinalBlock, kpxcf::kMetalQuadFragmentIo,
    "fragment main0_out main0(main0_in in [[stage_in]], constant fs_params& _50 [[buffer(0)]],\n"
    "                         texture2d<float> grain [[texture(0)]], texture2d<float> soft_grain [[texture(1)]],\n"
    "                         texture2d<float> image [[texture(2)]], sampler smp [[sampler(0)]],\n"
    "                         sampler soft_smp [[sampler(1)]], sampler image_smp [[sampler(2)]])\n"
    "{\n"
    "    main0_out out = {};\n"
    "    float4 g = mix(grain.sample(smp, in.uv), soft_grain.sample(soft_smp, in.uv), float4(_50.softness * 0.05));\n"
    "    float4 c = image.sample(image_smp, in.uv);\n"
    "    float3 colour;\n"
    "    if (_50.mode == 0)\n"
    "    {\n"
    "        colour = c.xyz * (float3(1.0) - g.xyz);\n"
    "    }\n"
    "    else\n"
    "    {\n"
    "        colour = c.xyz + g.xyz;\n"
    "    }\n"
    "    out.frag_color = float4(colour, c.w);\n"
    "    return out;\n"
    "}\n");

// Members are listed in block order, matching grain_fs_params_t's offsets, within a 48-byte block.
kpxsk::DescriptorVariants g_grain({
    .label = "grain_program_shader",
    .vertex = &kpxcf::kQuadVertex,
    .fragment = {kGrainGlsl.text, kGrainMetal.text},
    .fs_block_size = sizeof(grain_fs_params_t),
    .textures = {"image_smp"},
    .fs_members = {{"_63.image_resolution", SG_UNIFORMTYPE_FLOAT2},
                   {"_63.iTime", SG_UNIFORMTYPE_FLOAT},
                   {"_63.strength", SG_UNIFORMTYPE_FLOAT},
                   {"_63.mode", SG_UNIFORMTYPE_INT},
                   {"_63.grain_size", SG_UNIFORMTYPE_FLOAT},
                   {"_63.grain_rgb_amount", SG_UNIFORMTYPE_FLOAT3},
                   {"_63.noise_gen", SG_UNIFORMTYPE_INT}},
});

// The block layout is kpxcf::blur_fs_params_t; the member names carry the _217 prefix both sources
// use for the block.
kpxsk::DescriptorVariants g_blur(kpxcf::BlurLayout("grain_blur_program_shader", {kBlurGlsl.text, kBlurMetal.text},
                                                  "image_smp", {"_217.image_resolution", "_217.v_mode", "_217.radius"}));

// Texture names follow the order grain, soft grain, image, which is the order Render gives its
// nodes to kFinalProgram.
kpxsk::DescriptorVariants g_final({
    .label = "grain_f_program_shader",
    .vertex = &kpxcf::kQuadVertex,
    .fragment = {kFinalGlsl.text, kFinalMetal.text},
    .fs_block_size = sizeof(grain_f_fs_params_t),
    .textures = {"grain_smp", "soft_grain_smp", "image_smp"},
    .fs_members = {{"_50.softness", SG_UNIFORMTYPE_FLOAT}, {"_50.mode", SG_UNIFORMTYPE_INT}},
});

}  // namespace

// Each getter returns its program's variant for backend.
const sg_shader_desc* grain_program_shader_desc(sg_backend backend) { return g_grain.Get(backend); }
const sg_shader_desc* grain_blur_program_shader_desc(sg_backend backend) { return g_blur.Get(backend); }
const sg_shader_desc* grain_f_program_shader_desc(sg_backend backend) { return g_final.Get(backend); }
