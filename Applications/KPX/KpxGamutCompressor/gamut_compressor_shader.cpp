// Sources and descriptors of the "gamut_compressor" program: the ACES
// reference gamut compression of an ACES2065-1 (AP0) colour towards the
// ACEScg (AP1) gamut, or its inverse.
//
// The colour is taken to AP1, and per channel its distance from the
// achromatic axis (the largest channel) is compressed beyond a threshold
// towards a limit with a power curve of power 1.2; the result goes back to
// AP0 with alpha 1.  Both conversion matrices are derived from the
// chromaticities of the primaries and the common white point.
#include "gamut_compressor_shader.h"

#include "kpx/shader_text.h"

namespace {

// invert3's cofactors of m and its determinant, up to the branch for a
// singular m: the same text in both languages.
constexpr char kInvert3Determinant[] =
    "    float a = m[0][0], b = m[1][0], c = m[2][0];\n"
    "    float d = m[0][1], e = m[1][1], f = m[2][1];\n"
    "    float g = m[0][2], h = m[1][2], i = m[2][2];\n"
    "    float A = e * i - f * h, B = f * g - d * i, C = d * h - e * g;\n"
    "    float det = a * A + b * B + c * C;\n"
    "    if (det == 0.0)\n"
    "    {\n";

// compress's distances below the threshold, left as they are, then the
// start of the branch that compresses (not inverts): the same text in both
// languages.
constexpr char kCompressBelowThreshold[] =
    "    if (d < thr)\n"
    "    {\n"
    "        return d;\n"
    "    }\n"
    "    if (invert == 0)\n"
    "    {\n";

// GLSL 410 program; only fs_params[0].x is read, as invert. In invert3, m[column][row] indexing
// makes a, b, c the first row, so (A, B, C) is the inverse's first column; a singular m gives the
// identity instead of dividing by zero. rgb_to_xyz sets each primary's (x, y, 1 - x - y) as a
// column and scales the columns by S, so RGB (1, 1, 1) maps to the white's XYZ with Y = 1. When
// ach is 0, d stays 0 and crgb = ach - cd * |ach| is 0 in every channel, so such a pixel comes out
// black.
constexpr auto kGlslFragment = kpxsk::join_texts(
    kpxsk::kGlslVersion,
    "uniform ivec4 fs_params[1];\n"
    "uniform sampler2D txSrc_smpSrc;\n"
    "\n",
    kpxsk::kGlslPassthroughFragmentIo,
    "mat3 invert3(mat3 m)\n"
    "{\n",
    kInvert3Determinant,
    "        return mat3(1.0);\n"
    "    }\n"
    "    // Rows of the inverse, written as columns of a column-major matrix.\n"
    "    return mat3(vec3(A, B, C),\n"
    "                vec3(c * h - b * i, a * i - c * g, b * g - a * h),\n"
    "                vec3(b * f - c * e, c * d - a * f, a * e - b * d)) / det;\n"
    "}\n"
    "\n"
    "mat3 rgb_to_xyz(vec2 r, vec2 g, vec2 b, vec2 w)\n"
    "{\n"
    "    mat3 P = mat3(vec3(r, 1.0 - r.x - r.y), vec3(g, 1.0 - g.x - g.y), vec3(b, 1.0 - b.x - b.y));\n"
    "    vec3 W = vec3(w.x / w.y, 1.0, (1.0 - w.x - w.y) / w.y);\n"
    "    vec3 S = invert3(P) * W;\n"
    "    return P * mat3(vec3(S.x, 0.0, 0.0), vec3(0.0, S.y, 0.0), vec3(0.0, 0.0, S.z));\n"
    "}\n"
    "\n"
    "float compress(float d, float lim, float thr, int invert)\n"
    "{\n"
    "    const float pwr = 1.2;\n"
    "    float scl = (lim - thr) / pow(pow((1.0 - thr) / (lim - thr), -pwr) - 1.0, 1.0 / pwr);\n",
    kCompressBelowThreshold,
    "        return thr + (d - thr) / pow(1.0 + pow((d - thr) / scl, pwr), 1.0 / pwr);\n"
    "    }\n"
    "    if (d >= thr + scl)\n"
    "    {\n"
    "        return d;\n"
    "    }\n"
    "    float q = pow((d - thr) / scl, pwr);\n"
    "    return thr + scl * pow(-(q / (q - 1.0)), 1.0 / pwr);\n"
    "}\n"
    "\n"
    "void main()\n"
    "{\n"
    "    vec2 white = vec2(0.32168, 0.33767);\n"
    "    mat3 ap0_xyz = rgb_to_xyz(vec2(0.7347, 0.2653), vec2(0.0, 1.0), vec2(0.0001, -0.077), white);\n"
    "    mat3 ap1_xyz = rgb_to_xyz(vec2(0.713, 0.293), vec2(0.165, 0.830), vec2(0.128, 0.044), white);\n"
    "    int invert = fs_params[0].x;\n"
    "    vec3 c = texture(txSrc_smpSrc, texcoord).xyz;\n"
    "    vec3 rgb = invert3(ap1_xyz) * (ap0_xyz * c);\n"
    "    float ach = max(rgb.x, max(rgb.y, rgb.z));\n"
    "    vec3 d = vec3(0.0);\n"
    "    if (ach != 0.0)\n"
    "    {\n"
    "        d = (vec3(ach) - rgb) / abs(ach);\n"
    "    }\n"
    "    vec3 cd = vec3(compress(d.x, 1.147, 0.815, invert),\n"
    "                   compress(d.y, 1.264, 0.803, invert),\n"
    "                   compress(d.z, 1.312, 0.880, invert));\n"
    "    vec3 crgb = vec3(ach) - cd * abs(ach);\n"
    "    frag_colour = vec4(invert3(ap0_xyz) * (ap1_xyz * crgb), 1.0);\n"
    "}\n");

// Metal counterpart with the same steps; powr only gets non-negative bases here, since d >= thr on
// that branch and q < 1 below thr + scl. In compress, scl makes a distance equal to lim map to
// exactly 1. For red, thr 0.815 and lim 1.147 give (0.185 / 0.332)^-1.2 - 1 ≈ 1.017, so scl ≈
// 0.332 / 1.014 ≈ 0.327. Going forward, distances past thr approach thr + scl (≈ 1.142) without
// reaching it, so the inverse returns any distance at or beyond that unchanged. Distance is 0 for
// the largest channel and exceeds 1 for a negative channel when ach > 0.
constexpr auto kMetalFragment = kpxsk::join_texts(
    kpxsk::kMetalPreamble,
    kpxsk::struct_text("fs_params", "    int invert;\n"),
    kpxsk::kMetalPassthroughFragmentIo,
    "static inline float3x3 invert3(float3x3 m)\n"
    "{\n",
    kInvert3Determinant,
    "        return float3x3(float3(1.0, 0.0, 0.0), float3(0.0, 1.0, 0.0), float3(0.0, 0.0, 1.0));\n"
    "    }\n"
    "    float3x3 r = float3x3(float3(A, B, C),\n"
    "                          float3(c * h - b * i, a * i - c * g, b * g - a * h),\n"
    "                          float3(b * f - c * e, c * d - a * f, a * e - b * d));\n"
    "    return r * (1.0 / det);\n"
    "}\n"
    "\n"
    "static inline float3x3 rgb_to_xyz(float2 r, float2 g, float2 b, float2 w)\n"
    "{\n"
    "    float3x3 P = float3x3(float3(r, 1.0 - r.x - r.y), float3(g, 1.0 - g.x - g.y), float3(b, 1.0 - b.x - b.y));\n"
    "    float3 W = float3(w.x / w.y, 1.0, (1.0 - w.x - w.y) / w.y);\n"
    "    float3 S = invert3(P) * W;\n"
    "    return P * float3x3(float3(S.x, 0.0, 0.0), float3(0.0, S.y, 0.0), float3(0.0, 0.0, S.z));\n"
    "}\n"
    "\n"
    "static inline float compress(float d, float lim, float thr, int invert)\n"
    "{\n"
    "    const float pwr = 1.2;\n"
    "    float scl = (lim - thr) / powr(powr((1.0 - thr) / (lim - thr), -pwr) - 1.0, 1.0 / pwr);\n",
    kCompressBelowThreshold,
    "        return thr + (d - thr) / powr(1.0 + powr((d - thr) / scl, pwr), 1.0 / pwr);\n"
    "    }\n"
    "    if (d >= thr + scl)\n"
    "    {\n"
    "        return d;\n"
    "    }\n"
    "    float q = powr((d - thr) / scl, pwr);\n"
    "    return thr + scl * powr(-(q / (q - 1.0)), 1.0 / pwr);\n"
    "}\n"
    "\n"
    "fragment main0_out main0(main0_in in [[stage_in]], constant fs_params& _31 [[buffer(0)]],\n"
    "                         texture2d<float> txSrc [[texture(0)]], sampler smpSrc [[sampler(0)]])\n"
    "{\n"
    "    main0_out out = {};\n"
    "    float2 white = float2(0.32168, 0.33767);\n"
    "    float3x3 ap0_xyz = rgb_to_xyz(float2(0.7347, 0.2653), float2(0.0, 1.0), float2(0.0001, -0.077), white);\n"
    "    float3x3 ap1_xyz = rgb_to_xyz(float2(0.713, 0.293), float2(0.165, 0.830), float2(0.128, 0.044), white);\n"
    "    float3 c = txSrc.sample(smpSrc, in.texcoord).xyz;\n"
    "    float3 rgb = invert3(ap1_xyz) * (ap0_xyz * c);\n"
    "    float ach = max(rgb.x, max(rgb.y, rgb.z));\n"
    "    float3 d = float3(0.0);\n"
    "    if (ach != 0.0)\n"
    "    {\n"
    "        d = (float3(ach) - rgb) / abs(ach);\n"
    "    }\n"
    "    float3 cd = float3(compress(d.x, 1.147, 0.815, _31.invert),\n"
    "                       compress(d.y, 1.264, 0.803, _31.invert),\n"
    "                       compress(d.z, 1.312, 0.880, _31.invert));\n"
    "    float3 crgb = float3(ach) - cd * abs(ach);\n"
    "    out.frag_colour = float4(invert3(ap0_xyz) * (ap1_xyz * crgb), 1.0);\n"
    "    return out;\n"
    "}\n");

// One 16-byte uniform block, declared as a single INT4 named fs_params, matching
// gamut_compressor_fs_params_t with invert in x; the Metal source reads the same bytes as struct
// fs_params at buffer 0. The sampled texture is named txSrc_smpSrc as in the GLSL source, and the
// vertex stage is the shared passthrough program.
kpxsk::DescriptorVariants g_variants({
    .label = "gamut_compressor_program_shader",
    .vertex = &kpxsk::kPassthroughVertex,
    .fragment = {kGlslFragment.text, kMetalFragment.text},
    .fs_block_size = sizeof(gamut_compressor_fs_params_t),
    .textures = {"txSrc_smpSrc"},
    .fs_members = {{"fs_params", SG_UNIFORMTYPE_INT4, 1}},
});

}  // namespace

// Hands back the variant g_variants holds for backend; the header gives Metal and GLSL 410 as the
// back ends that have a descriptor.
const sg_shader_desc* gamut_compressor_program_shader_desc(sg_backend backend) { return g_variants.Get(backend); }
