// Sources and descriptors of the "blend_source" program.
//
// The fragment stage reads both frames at the fragment's own place in the
// target (fragment position / (Width, Height)), mirrored by Flop and Flip,
// and mixes them on all four channels: first + (second - first) * Factor.
// Texture unit 0 holds the first frame, unit 1 the second.
#include "blend_source_shader.h"

#include "kpx/shader_text.h"
#include "kpx/simple_sokol_shader.h"

namespace {

// Mirrors pos across the middle of the target, in x where _18.Flop asks and
// in y where _18.Flip asks: the same text in both languages.
constexpr char kMirrorPos[] =
    "    if (_18.Flop != 0)\n"
    "    {\n"
    "        pos.x = 1.0 - pos.x;\n"
    "    }\n"
    "    if (_18.Flip != 0)\n"
    "    {\n"
    "        pos.y = 1.0 - pos.y;\n"
    "    }\n";

constexpr auto kGlslVertex = kpxsk::glsl_vertex_text(
    kpxsk::join_texts(kpxsk::glsl_attribute(0, "vec3", "position"), kpxsk::glsl_attribute(2, "vec3", "texcoord0"),
                      kpxsk::glsl_out("vec2", "uv")),
    "position", "    uv = texcoord0.xy;\n");

constexpr auto kMetalVertex = kpxsk::metal_vertex_text(
    kpxsk::metal_varying(0, "float2", "uv"),
    kpxsk::join_texts(kpxsk::metal_attribute(0, "float3", "position"),
                      kpxsk::metal_attribute(2, "float3", "texcoord0")),
    "_21", "position", "    out.uv = in.texcoord0.xy;\n");

// The fragment block, alike in both languages.
constexpr auto kParams = kpxsk::struct_text("fs_params",
                                            "    float Width;\n"
                                            "    float Height;\n"
                                            "    int Flip;\n"
                                            "    int Flop;\n"
                                            "    float Factor;\n");

constexpr auto kGlslFragment = kpxsk::join_texts(
    kpxsk::kGlslVersion,
    kParams,
    "uniform fs_params _18;\n"
    "\n"
    "uniform sampler2D imageFirst_samplerFirst;\n"
    "uniform sampler2D imageSecond_samplerSecond;\n"
    "\n",
    kpxsk::glsl_fragment_io("vec2", "uv", "frag_colour"),
    "void main()\n"
    "{\n"
    "    vec2 pos = gl_FragCoord.xy / vec2(_18.Width, _18.Height);\n",
    kMirrorPos,
    "    vec4 first = texture(imageFirst_samplerFirst, pos);\n"
    "    vec4 second = texture(imageSecond_samplerSecond, pos);\n"
    "    frag_colour = first + (second - first) * _18.Factor;\n"
    "}\n");

// The fragment stage takes nothing from the vertex stage: it reads at its own
// place in the target.
constexpr auto kMetalFragment = kpxsk::join_texts(
    kpxsk::kMetalPreamble,
    kParams,
    kpxsk::metal_fragment_out("frag_colour"),
    "fragment main0_out main0(constant fs_params& _18 [[buffer(0)]],\n"
    "                         texture2d<float> imageFirst [[texture(0)]], texture2d<float> imageSecond [[texture(1)]],\n"
    "                         sampler samplerFirst [[sampler(0)]], sampler samplerSecond [[sampler(1)]],\n"
    "                         float4 gl_FragCoord [[position]])\n"
    "{\n"
    "    main0_out out = {};\n"
    "    float2 pos = gl_FragCoord.xy / float2(_18.Width, _18.Height);\n",
    kMirrorPos,
    "    float4 first = imageFirst.sample(samplerFirst, pos);\n"
    "    float4 second = imageSecond.sample(samplerSecond, pos);\n"
    "    out.frag_colour = first + (second - first) * _18.Factor;\n"
    "    return out;\n"
    "}\n");

const kpxsk::VertexStage kVertex = {
    {kGlslVertex.text, kMetalVertex.text},
    {"position", nullptr, "texcoord0"},
    {-1, -1, -1},
};

kpxsk::DescriptorVariants g_variants({
    .label = "blend_source_program_shader",
    .vertex = &kVertex,
    .fragment = {kGlslFragment.text, kMetalFragment.text},
    .fs_block_size = sizeof(blend_source_fs_params_t),
    .textures = {"imageFirst_samplerFirst", "imageSecond_samplerSecond"},
    .fs_members = {{"_18.Width", SG_UNIFORMTYPE_FLOAT},
                   {"_18.Height", SG_UNIFORMTYPE_FLOAT},
                   {"_18.Flip", SG_UNIFORMTYPE_INT},
                   {"_18.Flop", SG_UNIFORMTYPE_INT},
                   {"_18.Factor", SG_UNIFORMTYPE_FLOAT}},
});

}  // namespace

const sg_shader_desc* blend_source_program_shader_desc(sg_backend backend) { return g_variants.Get(backend); }
