// Sources and descriptors of the "RgbeToFloat" program.  The fragment stage
// reads the texel under the texture coordinate exactly (no filtering between
// texels: neighbouring exponents must never mix), scales its components back
// to the stored bytes and applies the shared exponent.
#include "rgbe_to_float_shader.h"

#include "kpx/shader_text.h"

namespace {

// The vertex stage hands the whole texture coordinate on.
constexpr auto kGlslVertex = kpxsk::glsl_vertex_text(
    kpxsk::join_texts(kpxsk::glsl_attribute(0, "vec3", "VertexPosition"),
                      kpxsk::glsl_attribute(1, "vec4", "VertexColor"),
                      kpxsk::glsl_attribute(2, "vec3", "VertexTexCoord"), kpxsk::glsl_out("vec3", "texcoord")),
    "VertexPosition", "    texcoord = VertexTexCoord;\n");

// Metal counterpart of the vertex stage above: the texture coordinate goes out unchanged as the
// varying at slot 0.
constexpr auto kMetalVertex = kpxsk::metal_vertex_text(
    kpxsk::metal_varying(0, "float3", "texcoord"),
    kpxsk::join_texts(kpxsk::metal_attribute(0, "float3", "VertexPosition"),
                      kpxsk::metal_attribute(1, "float4", "VertexColor"),
                      kpxsk::metal_attribute(2, "float3", "VertexTexCoord")),
    "_19", "VertexPosition", "    out.texcoord = in.VertexTexCoord;\n");

// The fragment block, alike in both languages.
constexpr auto kParams = kpxsk::struct_text("fs_params", "    int reserved;\n");

// The texel index is the coordinate times the texture size, floored and clamped to 0..size-1, so a
// coordinate of 1.0 still reads the last texel. Multiplying by 255 and rounding gives the stored
// bytes back. For example, R = 128 with E = 129 gives 128 x 2^-7 = 1.0, and E = 0 skips ldexp to
// give black.
constexpr auto kGlslFragment = kpxsk::join_texts(
    kpxsk::kGlslVersion,
    kParams,
    "uniform fs_params _27;\n"
    "\n"
    "uniform sampler2D txSrc_smpSrc;\n"
    "\n",
    kpxsk::glsl_fragment_io("vec3", "texcoord", "frag_colour"),
    "void main()\n"
    "{\n"
    "    ivec2 size = textureSize(txSrc_smpSrc, 0);\n"
    "    ivec2 texel = clamp(ivec2(floor(texcoord.xy * vec2(size))), ivec2(0), size - ivec2(1));\n"
    "    vec4 rgbe = floor(texelFetch(txSrc_smpSrc, texel, 0) * 255.0 + 0.5);\n"
    "    if (rgbe.w != 0.0)\n"
    "    {\n"
    "        frag_colour = vec4(ldexp(rgbe.xyz, ivec3(int(rgbe.w + 0.5) - 136)), 1.0);\n"
    "    }\n"
    "    else\n"
    "    {\n"
    "        frag_colour = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "    }\n"
    "}\n");

// Metal reads through the sampler at the exact centre of the chosen texel, (texel + 0.5) / size at
// level 0. At that point even a linear sampler returns that texel alone, so exponents of
// neighbouring texels do not mix.
constexpr auto kMetalFragment = kpxsk::join_texts(
    kpxsk::kMetalPreamble,
    kParams,
    kpxsk::metal_fragment_io("float3", "texcoord", "frag_colour"),
    "fragment main0_out main0(main0_in in [[stage_in]], constant fs_params& _27 [[buffer(0)]],\n"
    "                         texture2d<float> txSrc [[texture(0)]], sampler smpSrc [[sampler(0)]])\n"
    "{\n"
    "    main0_out out = {};\n"
    "    float2 size = float2(txSrc.get_width(), txSrc.get_height());\n"
    "    float2 texel = clamp(floor(in.texcoord.xy * size), float2(0.0), size - float2(1.0));\n"
    "    float4 rgbe = floor(txSrc.sample(smpSrc, (texel + float2(0.5)) / size, level(0.0)) * 255.0 + 0.5);\n"
    "    if (rgbe.w != 0.0)\n"
    "    {\n"
    "        out.frag_colour = float4(ldexp(rgbe.xyz, int3(int(rgbe.w + 0.5) - 136)), 1.0);\n"
    "    }\n"
    "    else\n"
    "    {\n"
    "        out.frag_colour = float4(0.0, 0.0, 0.0, 1.0);\n"
    "    }\n"
    "    return out;\n"
    "}\n");

// One vertex stage serves both languages, and its three attribute names are bound to locations 0,
// 1 and 2 in the order listed.
const kpxsk::VertexStage kVertex = {
    {kGlslVertex.text, kMetalVertex.text},
    {"VertexPosition", "VertexColor", "VertexTexCoord"},
    {0, 1, 2},
};

// Both fragment sources share a 4-byte block whose only member is _27.reserved, plus the single
// texture txSrc_smpSrc that both sources read.
kpxsk::DescriptorVariants g_variants({
    .label = "rgbe_to_float_prog_shader",
    .vertex = &kVertex,
    .fragment = {kGlslFragment.text, kMetalFragment.text},
    .fs_block_size = sizeof(int32_t),
    .textures = {"txSrc_smpSrc"},
    .fs_members = {{"_27.reserved", SG_UNIFORMTYPE_INT}},
});

}  // namespace

// The descriptor comes from the variants built above, picked by back end.
const sg_shader_desc* rgbe_to_float_prog_shader_desc(sg_backend backend) { return g_variants.Get(backend); }
