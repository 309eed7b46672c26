// Sources and descriptors of the "RgbeToFloat" program.  The fragment stage
// reads the texel under the texture coordinate exactly (no filtering between
// texels: neighbouring exponents must never mix), scales its components back
// to the stored bytes and applies the shared exponent.
#include "rgbe_to_float_shader.h"

namespace {

const char* const kGlslVertex =
    "#version 410\n"
    "\n"
    "uniform vec4 vs_params[4];\n"
    "layout(location = 0) in vec3 VertexPosition;\n"
    "layout(location = 1) in vec4 VertexColor;\n"
    "layout(location = 2) in vec3 VertexTexCoord;\n"
    "out vec3 texcoord;\n"
    "\n"
    "void main()\n"
    "{\n"
    "    mat4 mvp = mat4(vs_params[0], vs_params[1], vs_params[2], vs_params[3]);\n"
    "    gl_Position = mvp * vec4(VertexPosition, 1.0);\n"
    "    texcoord = VertexTexCoord;\n"
    "}\n";

const char* const kGlslFragment =
    "#version 410\n"
    "\n"
    "struct fs_params\n"
    "{\n"
    "    int reserved;\n"
    "};\n"
    "\n"
    "uniform fs_params _27;\n"
    "\n"
    "uniform sampler2D txSrc_smpSrc;\n"
    "\n"
    "in vec3 texcoord;\n"
    "layout(location = 0) out vec4 frag_colour;\n"
    "\n"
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
    "    float3 texcoord [[user(locn0)]];\n"
    "    float4 gl_Position [[position]];\n"
    "};\n"
    "\n"
    "struct main0_in\n"
    "{\n"
    "    float3 VertexPosition [[attribute(0)]];\n"
    "    float4 VertexColor [[attribute(1)]];\n"
    "    float3 VertexTexCoord [[attribute(2)]];\n"
    "};\n"
    "\n"
    "vertex main0_out main0(main0_in in [[stage_in]], constant vs_params& _19 [[buffer(0)]])\n"
    "{\n"
    "    main0_out out = {};\n"
    "    out.gl_Position = _19.ModelViewProjectionMatrix * float4(in.VertexPosition, 1.0);\n"
    "    out.texcoord = in.VertexTexCoord;\n"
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
    "    int reserved;\n"
    "};\n"
    "\n"
    "struct main0_out\n"
    "{\n"
    "    float4 frag_colour [[color(0)]];\n"
    "};\n"
    "\n"
    "struct main0_in\n"
    "{\n"
    "    float3 texcoord [[user(locn0)]];\n"
    "};\n"
    "\n"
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
    "}\n";

const kpxsk::VertexStage kVertex = {
    {kGlslVertex, kMetalVertex},
    {"VertexPosition", "VertexColor", "VertexTexCoord"},
    {0, 1, 2},
};

kpxsk::DescriptorVariants g_variants({
    .label = "rgbe_to_float_prog_shader",
    .vertex = &kVertex,
    .fragment = {kGlslFragment, kMetalFragment},
    .fs_block_size = sizeof(int32_t),
    .textures = {"txSrc_smpSrc"},
    .fs_members = {{"_27.reserved", SG_UNIFORMTYPE_INT}},
});

}  // namespace

const sg_shader_desc* rgbe_to_float_prog_shader_desc(sg_backend backend) { return g_variants.Get(backend); }
