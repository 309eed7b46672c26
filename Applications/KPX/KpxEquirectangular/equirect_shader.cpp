// Sources and descriptors of the "trans_2d_to_equi" program.
//
// For a texture coordinate (u, v) of the output: v' = flipA + flipB * v; the
// eye row = floor(v' * stereoB); theta = stereoB * (v' - stereoA * row) * pi;
// phi = (u * txXScale - txXOffset) * pi; the direction
// (-sin theta cos phi, -cos theta, -sin theta sin phi) is turned by
// rotationMatrix.  Directions with z >= 0 point away from the plane and are
// transparent black; the others meet the plane z = -dist, are shifted by the
// offsets, turned by rotZ, scaled, and sample the input with the filter taps.
#include "equirect_shader.h"

#include "kpx/shader_text.h"

namespace {

// The scalar members of the fragment block, alike in both languages; the
// matrices, the texture size (one vec2 in GLSL, two floats in Metal) and the
// taps are written per language.
constexpr char kScalarMembers[] =
    "    float flipA;\n"
    "    float flipB;\n"
    "    float stereoA;\n"
    "    float stereoB;\n"
    "    float txXScale;\n"
    "    float txXOffset;\n"
    "    float dist;\n"
    "    float offsX;\n"
    "    float offsY;\n"
    "    float scaleX;\n"
    "    float scaleY;\n";

constexpr auto kGlslFragment = kpxsk::join_texts(
    kpxsk::kGlslVersion,
    kpxsk::struct_text("fs_params",
                       "    mat4 rotationMatrix;\n",
                       kScalarMembers,
                       "    mat4 rotZ;\n"
                       "    vec2 ts;\n"
                       "    vec4 samples[81];\n"
                       "    int numPoints;\n"),
    "uniform fs_params _25;\n"
    "uniform sampler2D tx0_smpTx0;\n"
    "\n",
    kpxsk::kGlslPassthroughFragmentIo,
    "void main()\n"
    "{\n"
    "    const float pi = 3.1415927;\n"
    "    float v = _25.flipA + _25.flipB * texcoord.y;\n"
    "    float row = floor(v * _25.stereoB);\n"
    "    float theta = _25.stereoB * (v - _25.stereoA * row) * pi;\n"
    "    float phi = (texcoord.x * _25.txXScale - _25.txXOffset) * pi;\n"
    "    vec4 d = _25.rotationMatrix * vec4(-sin(theta) * cos(phi), -cos(theta), -sin(theta) * sin(phi), 0.0);\n"
    "    if (d.z >= 0.0)\n"
    "    {\n"
    "        frag_colour = vec4(0.0);\n"
    "        return;\n"
    "    }\n"
    "    float e = -d.z;\n"
    "    vec2 p = vec2(_25.dist * d.x / e - _25.offsX, _25.dist * d.y / e - _25.offsY);\n"
    "    vec2 q = (_25.rotZ * vec4(p, 0.0, 0.0)).xy;\n"
    "    float s = 0.5 + 0.5 * _25.ts.x * q.x * _25.scaleX;\n"
    "    float t = 0.5 + 0.5 * _25.ts.y * q.y * _25.scaleY;\n"
    "    t = _25.flipA + _25.flipB * (_25.stereoA * row + _25.stereoA * t);\n"
    "    vec4 sum = vec4(0.0);\n"
    "    for (int i = 0; i < _25.numPoints && i < 81; ++i)\n"
    "    {\n"
    "        vec4 tap = _25.samples[i];\n"
    "        sum += texture(tx0_smpTx0, vec2(s + tap.x, t + tap.y)) * tap.z;\n"
    "    }\n"
    "    frag_colour = sum;\n"
    "}\n");

constexpr auto kMetalFragment = kpxsk::join_texts(
    kpxsk::kMetalPreamble,
    kpxsk::struct_text("fs_params",
                       "    float4x4 rotationMatrix;\n",
                       kScalarMembers,
                       "    float4x4 rotZ;\n"
                       "    float tsX;\n"
                       "    float tsY;\n"
                       "    float4 samples[81];\n"
                       "    int numPoints;\n"),
    kpxsk::kMetalPassthroughFragmentIo,
    "fragment main0_out main0(main0_in in [[stage_in]], constant fs_params& _25 [[buffer(0)]],\n"
    "                         texture2d<float> tx0 [[texture(0)]], sampler smpTx0 [[sampler(0)]])\n"
    "{\n"
    "    main0_out out = {};\n"
    "    const float pi = 3.1415927;\n"
    "    float v = _25.flipA + _25.flipB * in.texcoord.y;\n"
    "    float row = floor(v * _25.stereoB);\n"
    "    float theta = _25.stereoB * (v - _25.stereoA * row) * pi;\n"
    "    float phi = (in.texcoord.x * _25.txXScale - _25.txXOffset) * pi;\n"
    "    float4 d = _25.rotationMatrix * float4(-sin(theta) * cos(phi), -cos(theta), -sin(theta) * sin(phi), 0.0);\n"
    "    if (d.z >= 0.0)\n"
    "    {\n"
    "        out.frag_colour = float4(0.0);\n"
    "        return out;\n"
    "    }\n"
    "    float e = -d.z;\n"
    "    float2 p = float2(_25.dist * d.x / e - _25.offsX, _25.dist * d.y / e - _25.offsY);\n"
    "    float2 q = (_25.rotZ * float4(p, 0.0, 0.0)).xy;\n"
    "    float s = 0.5 + 0.5 * _25.tsX * q.x * _25.scaleX;\n"
    "    float t = 0.5 + 0.5 * _25.tsY * q.y * _25.scaleY;\n"
    "    t = _25.flipA + _25.flipB * (_25.stereoA * row + _25.stereoA * t);\n"
    "    float4 sum = float4(0.0);\n"
    "    for (int i = 0; i < _25.numPoints && i < 81; ++i)\n"
    "    {\n"
    "        float4 tap = _25.samples[i];\n"
    "        sum += tx0.sample(smpTx0, float2(s + tap.x, t + tap.y)) * tap.z;\n"
    "    }\n"
    "    out.frag_colour = sum;\n"
    "    return out;\n"
    "}\n");

// tsX and tsY travel as one two-component member: a block lists at most
// sixteen members.
kpxsk::DescriptorVariants g_variants({
    .label = "trans_2d_to_equi_program_shader",
    .vertex = &kpxsk::kPassthroughVertex,
    .fragment = {kGlslFragment.text, kMetalFragment.text},
    .fs_block_size = sizeof(trans_2d_to_equi_fs_params_t),
    .textures = {"tx0_smpTx0"},
    .fs_members = {{"_25.rotationMatrix", SG_UNIFORMTYPE_MAT4},
                   {"_25.flipA", SG_UNIFORMTYPE_FLOAT},
                   {"_25.flipB", SG_UNIFORMTYPE_FLOAT},
                   {"_25.stereoA", SG_UNIFORMTYPE_FLOAT},
                   {"_25.stereoB", SG_UNIFORMTYPE_FLOAT},
                   {"_25.txXScale", SG_UNIFORMTYPE_FLOAT},
                   {"_25.txXOffset", SG_UNIFORMTYPE_FLOAT},
                   {"_25.dist", SG_UNIFORMTYPE_FLOAT},
                   {"_25.offsX", SG_UNIFORMTYPE_FLOAT},
                   {"_25.offsY", SG_UNIFORMTYPE_FLOAT},
                   {"_25.scaleX", SG_UNIFORMTYPE_FLOAT},
                   {"_25.scaleY", SG_UNIFORMTYPE_FLOAT},
                   {"_25.rotZ", SG_UNIFORMTYPE_MAT4},
                   {"_25.ts", SG_UNIFORMTYPE_FLOAT2},
                   {"_25.samples", SG_UNIFORMTYPE_FLOAT4, kEquiMaxTaps},
                   {"_25.numPoints", SG_UNIFORMTYPE_INT}},
});

}  // namespace

const sg_shader_desc* trans_2d_to_equi_program_shader_desc(sg_backend backend) { return g_variants.Get(backend); }
