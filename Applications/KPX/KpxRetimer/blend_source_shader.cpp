// Sources and descriptors of the "blend_source" program.
//
// The fragment stage reads both frames at the fragment's own place in the
// target (fragment position / (Width, Height)), mirrored by Flop and Flip,
// and mixes them on all four channels: first + (second - first) * Factor.
// Texture unit 0 holds the first frame, unit 1 the second.
#include "blend_source_shader.h"

#include "kpx/simple_sokol_shader.h"

namespace {

const char* const kGlslVertex =
    "#version 410\n"
    "\n"
    "uniform vec4 vs_params[4];\n"
    "layout(location = 0) in vec3 position;\n"
    "layout(location = 2) in vec3 texcoord0;\n"
    "out vec2 uv;\n"
    "\n"
    "void main()\n"
    "{\n"
    "    mat4 mvp = mat4(vs_params[0], vs_params[1], vs_params[2], vs_params[3]);\n"
    "    gl_Position = mvp * vec4(position, 1.0);\n"
    "    uv = texcoord0.xy;\n"
    "}\n";

const char* const kGlslFragment =
    "#version 410\n"
    "\n"
    "struct fs_params\n"
    "{\n"
    "    float Width;\n"
    "    float Height;\n"
    "    int Flip;\n"
    "    int Flop;\n"
    "    float Factor;\n"
    "};\n"
    "\n"
    "uniform fs_params _18;\n"
    "\n"
    "uniform sampler2D imageFirst_samplerFirst;\n"
    "uniform sampler2D imageSecond_samplerSecond;\n"
    "\n"
    "in vec2 uv;\n"
    "layout(location = 0) out vec4 frag_colour;\n"
    "\n"
    "void main()\n"
    "{\n"
    "    vec2 pos = gl_FragCoord.xy / vec2(_18.Width, _18.Height);\n"
    "    if (_18.Flop != 0)\n"
    "    {\n"
    "        pos.x = 1.0 - pos.x;\n"
    "    }\n"
    "    if (_18.Flip != 0)\n"
    "    {\n"
    "        pos.y = 1.0 - pos.y;\n"
    "    }\n"
    "    vec4 first = texture(imageFirst_samplerFirst, pos);\n"
    "    vec4 second = texture(imageSecond_samplerSecond, pos);\n"
    "    frag_colour = first + (second - first) * _18.Factor;\n"
    "}\n";

const char* const kMetalVertex =
    "#include <metal_stdlib>\n"
    "#include <simd/simd.h>\n"
    "\n"
    "using namespace metal;\n"
    "\n"
    "struct vs_params\n"
    "{\n"
    "    float4x4 ModelViewProjectionMatrix;\n"
    "};\n"
    "\n"
    "struct main0_out\n"
    "{\n"
    "    float2 uv [[user(locn0)]];\n"
    "    float4 gl_Position [[position]];\n"
    "};\n"
    "\n"
    "struct main0_in\n"
    "{\n"
    "    float3 position [[attribute(0)]];\n"
    "    float3 texcoord0 [[attribute(2)]];\n"
    "};\n"
    "\n"
    "vertex main0_out main0(main0_in in [[stage_in]], constant vs_params& _21 [[buffer(0)]])\n"
    "{\n"
    "    main0_out out = {};\n"
    "    out.gl_Position = _21.ModelViewProjectionMatrix * float4(in.position, 1.0);\n"
    "    out.uv = in.texcoord0.xy;\n"
    "    return out;\n"
    "}\n";

const char* const kMetalFragment =
    "#include <metal_stdlib>\n"
    "#include <simd/simd.h>\n"
    "\n"
    "using namespace metal;\n"
    "\n"
    "struct fs_params\n"
    "{\n"
    "    float Width;\n"
    "    float Height;\n"
    "    int Flip;\n"
    "    int Flop;\n"
    "    float Factor;\n"
    "};\n"
    "\n"
    "struct main0_out\n"
    "{\n"
    "    float4 frag_colour [[color(0)]];\n"
    "};\n"
    "\n"
    "fragment main0_out main0(constant fs_params& _18 [[buffer(0)]],\n"
    "                         texture2d<float> imageFirst [[texture(0)]], texture2d<float> imageSecond [[texture(1)]],\n"
    "                         sampler samplerFirst [[sampler(0)]], sampler samplerSecond [[sampler(1)]],\n"
    "                         float4 gl_FragCoord [[position]])\n"
    "{\n"
    "    main0_out out = {};\n"
    "    float2 pos = gl_FragCoord.xy / float2(_18.Width, _18.Height);\n"
    "    if (_18.Flop != 0)\n"
    "    {\n"
    "        pos.x = 1.0 - pos.x;\n"
    "    }\n"
    "    if (_18.Flip != 0)\n"
    "    {\n"
    "        pos.y = 1.0 - pos.y;\n"
    "    }\n"
    "    float4 first = imageFirst.sample(samplerFirst, pos);\n"
    "    float4 second = imageSecond.sample(samplerSecond, pos);\n"
    "    out.frag_colour = first + (second - first) * _18.Factor;\n"
    "    return out;\n"
    "}\n";

const kpxsk::VertexStage kVertex = {
    {kGlslVertex, kMetalVertex},
    {"position", nullptr, "texcoord0"},
    {-1, -1, -1},
};

kpxsk::DescriptorVariants g_variants({
    .label = "blend_source_program_shader",
    .vertex = &kVertex,
    .fragment = {kGlslFragment, kMetalFragment},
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
