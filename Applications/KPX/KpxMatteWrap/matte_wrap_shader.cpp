// Sources and descriptors of the "MatteWrap" program.  Texture 0 is the
// source, texture 1 its blurred copy; with m the blurred alpha the band is
// (source alpha > 0) - m, or inverted m - (source alpha > 0.999), times the
// gain and clamped to 0..1.
#include "matte_wrap_shader.h"

#include "kpx/shader_text.h"

namespace {

// The alpha a of the wrap from the source alpha s.w and the matte m (the
// inverted one where _43.invert asks): the same text in both languages.
constexpr char kMatteAlpha[] =
    "    float a;\n"
    "    if (_43.invert == 0)\n"
    "    {\n"
    "        a = ((s.w > 0.0) ? 1.0 : 0.0) - m;\n"
    "    }\n"
    "    else\n"
    "    {\n"
    "        a = m - ((s.w > 0.999000012874603271484375) ? 1.0 : 0.0);\n"
    "    }\n";

// The fragment block, alike in both languages.
constexpr auto kParams = kpxsk::struct_text("fs_params",
                                            "    int invert;\n"
                                            "    float gain;\n");

constexpr auto kGlslFragment = kpxsk::join_texts(
    kpxsk::kGlslVersion,
    kParams,
    "uniform fs_params _43;\n"
    "\n"
    "uniform sampler2D sourceTx_smp_sourceTx;\n"
    "uniform sampler2D alphaTx_smp_alphaTx;\n"
    "\n",
    kpxsk::kGlslPassthroughFragmentIo,
    "void main()\n"
    "{\n"
    "    vec4 s = texture(sourceTx_smp_sourceTx, texcoord);\n"
    "    float m = texture(alphaTx_smp_alphaTx, texcoord).w;\n",
    kMatteAlpha,
    "    frag_colour = vec4(s.xyz, clamp(a * _43.gain, 0.0, 1.0));\n"
    "}\n");

constexpr auto kMetalFragment = kpxsk::join_texts(
    kpxsk::kMetalPreamble,
    kParams,
    kpxsk::kMetalPassthroughFragmentIo,
    "fragment main0_out main0(main0_in in [[stage_in]], constant fs_params& _43 [[buffer(0)]],\n"
    "                         texture2d<float> sourceTx [[texture(0)]], texture2d<float> alphaTx [[texture(1)]],\n"
    "                         sampler smp_sourceTx [[sampler(0)]], sampler smp_alphaTx [[sampler(1)]])\n"
    "{\n"
    "    main0_out out = {};\n"
    "    float4 s = sourceTx.sample(smp_sourceTx, in.texcoord);\n"
    "    float m = alphaTx.sample(smp_alphaTx, in.texcoord).w;\n",
    kMatteAlpha,
    "    out.frag_colour = float4(s.xyz, fast::clamp(a * _43.gain, 0.0, 1.0));\n"
    "    return out;\n"
    "}\n");

kpxsk::DescriptorVariants g_variants({
    .label = "matte_wrap_prog_shader",
    .vertex = &kpxsk::kPassthroughVertex,
    .fragment = {kGlslFragment.text, kMetalFragment.text},
    .fs_block_size = sizeof(matte_wrap_fs_params_t),
    .textures = {"sourceTx_smp_sourceTx", "alphaTx_smp_alphaTx"},
    .fs_members = {{"_43.invert", SG_UNIFORMTYPE_INT}, {"_43.gain", SG_UNIFORMTYPE_FLOAT}},
});

}  // namespace

const sg_shader_desc* matte_wrap_prog_shader_desc(sg_backend backend) { return g_variants.Get(backend); }
