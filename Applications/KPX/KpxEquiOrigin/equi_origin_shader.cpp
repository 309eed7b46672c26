// Sources and descriptors of the camera-origin programs.
//
// For a texture coordinate (u, v): v' = flipA + flipB * v; row and column of
// the stereo eye; theta = stereoYB * (v' - stereoYA * row) * pi; the longitude
// phi depends on the program (360: the whole turn, starting a quarter turn in;
// 180: the front half).  The ray o + t d from the origin o meets the unit
// sphere where t = -(d.o) +- sqrt((d.o)^2 - |o|^2 + 1); the near hit is used
// unless it lies behind the origin or "Show Inside" asks for the far one.
// Rays that miss the sphere, or (180) land behind the viewer, are opaque
// black.  The GLSL ternaries and the clamp of acos keep both stages defined
// where rounding puts a hit point just off the sphere.
#include "equi_origin_shader.h"

#include "kpx/shader_text.h"

namespace {

// The scalar members of the fragment block, alike in both languages; the
// origin (a vec3 in GLSL, a packed float3 after padding in Metal) and the
// switch follow per language.
constexpr char kScalarMembers[] =
    "    float flipA;\n"
    "    float flipB;\n"
    "    float stereoXA;\n"
    "    float stereoXB;\n"
    "    float stereoYA;\n"
    "    float stereoYB;\n";

// The GLSL texts: the block, the ray from the origin and its sphere hit are
// common; the longitude (phi) and the hit's column differ.
constexpr auto kGlslHead = kpxsk::join_texts(
    kpxsk::kGlslVersion,
    kpxsk::struct_text("fs_params",
                       kScalarMembers,
                       "    vec3 origin;\n"
                       "    int inside;\n"),
    "uniform fs_params _21;\n"
    "uniform sampler2D imageTx_smpTx;\n"
    "\n",
    kpxsk::kGlslPassthroughFragmentIo,
    "void main()\n"
    "{\n"
    "    const float pi = 3.1415927;\n"
    "    float v = _21.flipA + _21.flipB * texcoord.y;\n"
    "    float row = floor(v * _21.stereoYB);\n"
    "    float col = floor(texcoord.x * _21.stereoXB);\n"
    "    float theta = _21.stereoYB * (v - _21.stereoYA * row) * pi;\n");

constexpr char kGlslHit[] =
    "    vec3 d = vec3(-sin(theta) * cos(phi), -cos(theta), -sin(theta) * sin(phi));\n"
    "    vec3 o = _21.origin;\n"
    "    float b = dot(d, o);\n"
    "    float disc = b * b - dot(o, o) + 1.0;\n"
    "    if (disc < 0.0)\n"
    "    {\n"
    "        frag_colour = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "        return;\n"
    "    }\n"
    "    float t1 = -b + sqrt(disc);\n"
    "    float t2 = -b - sqrt(disc);\n"
    "    if (t1 <= 0.0)\n"
    "    {\n"
    "        frag_colour = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "        return;\n"
    "    }\n"
    "    vec3 p = (t2 > 0.0 && _21.inside == 0) ? o + d * t2 : o + d * t1;\n"
    "    float y = _21.stereoYA * row + _21.stereoYA * acos(clamp(p.y, -1.0, 1.0)) / pi;\n";

constexpr char kGlslSample[] =
    "    frag_colour = texture(imageTx_smpTx, vec2(x, _21.flipA + _21.flipB * y));\n"
    "}\n";

constexpr auto kGlsl360 = kpxsk::join_texts(
    kGlslHead,
    "    float phi = _21.stereoXB * (texcoord.x - _21.stereoXA * col) * 2.0 * pi + pi / 2.0;\n",
    kGlslHit,
    "    float x = _21.stereoXA * col + _21.stereoXA * mod(atan(p.z, p.x) / (2.0 * pi) + 0.25, 1.0);\n",
    kGlslSample);

constexpr auto kGlsl180 = kpxsk::join_texts(
    kGlslHead,
    "    float phi = (_21.stereoXB * (texcoord.x - _21.stereoXA * col) + 1.0) * pi;\n",
    kGlslHit,
    "    if (p.z <= 0.0)\n"
    "    {\n"
    "        frag_colour = vec4(0.0, 0.0, 0.0, 1.0);\n"
    "        return;\n"
    "    }\n"
    "    float x = _21.stereoXA * col + _21.stereoXA * atan(p.z, p.x) / pi;\n",
    kGlslSample);

// The Metal texts, alike.
constexpr auto kMetalBlock = kpxsk::struct_text("fs_params",
                                                kScalarMembers,
                                                "    float2 padding0;\n"
                                                "    packed_float3 origin;\n"
                                                "    int inside;\n");

constexpr char kMetalMain[] =
    "fragment main0_out main0(main0_in in [[stage_in]], constant fs_params& _21 [[buffer(0)]],\n"
    "                         texture2d<float> imageTx [[texture(0)]], sampler smpTx [[sampler(0)]])\n"
    "{\n"
    "    main0_out out = {};\n"
    "    const float pi = 3.1415927;\n"
    "    float v = _21.flipA + _21.flipB * in.texcoord.y;\n"
    "    float row = floor(v * _21.stereoYB);\n"
    "    float col = floor(in.texcoord.x * _21.stereoXB);\n"
    "    float theta = _21.stereoYB * (v - _21.stereoYA * row) * pi;\n";

constexpr char kMetalHit[] =
    "    float3 d = float3(-sin(theta) * cos(phi), -cos(theta), -sin(theta) * sin(phi));\n"
    "    float3 o = float3(_21.origin);\n"
    "    float b = dot(d, o);\n"
    "    float disc = b * b - dot(o, o) + 1.0;\n"
    "    if (disc < 0.0)\n"
    "    {\n"
    "        out.frag_colour = float4(0.0, 0.0, 0.0, 1.0);\n"
    "        return out;\n"
    "    }\n"
    "    float t1 = -b + sqrt(disc);\n"
    "    float t2 = -b - sqrt(disc);\n"
    "    if (t1 <= 0.0)\n"
    "    {\n"
    "        out.frag_colour = float4(0.0, 0.0, 0.0, 1.0);\n"
    "        return out;\n"
    "    }\n"
    "    float3 p = (t2 > 0.0 && _21.inside == 0) ? o + d * t2 : o + d * t1;\n"
    "    float y = _21.stereoYA * row + _21.stereoYA * acos(clamp(p.y, -1.0, 1.0)) / pi;\n";

constexpr char kMetalSample[] =
    "    out.frag_colour = imageTx.sample(smpTx, float2(x, _21.flipA + _21.flipB * y));\n"
    "    return out;\n"
    "}\n";

constexpr auto kMetal360 = kpxsk::join_texts(
    kpxsk::kMetalPreamble,
    kMetalBlock,
    kpxsk::kMetalPassthroughFragmentIo,
    kMetalMain,
    "    float phi = _21.stereoXB * (in.texcoord.x - _21.stereoXA * col) * 2.0 * pi + pi / 2.0;\n",
    kMetalHit,
    "    float x = _21.stereoXA * col + _21.stereoXA * fract(atan2(p.z, p.x) / (2.0 * pi) + 0.25);\n",
    kMetalSample);

constexpr auto kMetal180 = kpxsk::join_texts(
    kpxsk::kMetalPreamble,
    kMetalBlock,
    kpxsk::kMetalPassthroughFragmentIo,
    kMetalMain,
    "    float phi = (_21.stereoXB * (in.texcoord.x - _21.stereoXA * col) + 1.0) * pi;\n",
    kMetalHit,
    "    if (p.z <= 0.0)\n"
    "    {\n"
    "        out.frag_colour = float4(0.0, 0.0, 0.0, 1.0);\n"
    "        return out;\n"
    "    }\n"
    "    float x = _21.stereoXA * col + _21.stereoXA * atan2(p.z, p.x) / pi;\n",
    kMetalSample);

// Both programs differ only in their texts and label.
kpxsk::ProgramLayout origin_layout(const char* label, const char* glsl, const char* metal) {
    return {
        .label = label,
        .vertex = &kpxsk::kPassthroughVertex,
        .fragment = {glsl, metal},
        .fs_block_size = sizeof(equi_origin_fs_params_t),
        .textures = {"imageTx_smpTx"},
        .fs_members = {{"_21.flipA", SG_UNIFORMTYPE_FLOAT},
                       {"_21.flipB", SG_UNIFORMTYPE_FLOAT},
                       {"_21.stereoXA", SG_UNIFORMTYPE_FLOAT},
                       {"_21.stereoXB", SG_UNIFORMTYPE_FLOAT},
                       {"_21.stereoYA", SG_UNIFORMTYPE_FLOAT},
                       {"_21.stereoYB", SG_UNIFORMTYPE_FLOAT},
                       {"_21.origin", SG_UNIFORMTYPE_FLOAT3},
                       {"_21.inside", SG_UNIFORMTYPE_INT}},
    };
}

kpxsk::DescriptorVariants g_360(origin_layout("equirectangular_origin_prog_360_shader", kGlsl360.text,
                                            kMetal360.text));
kpxsk::DescriptorVariants g_180(origin_layout("equirectangular_origin_prog_180_shader", kGlsl180.text,
                                            kMetal180.text));

}  // namespace

const sg_shader_desc* equirectangular_origin_prog_360_shader_desc(sg_backend backend) { return g_360.Get(backend); }
const sg_shader_desc* equirectangular_origin_prog_180_shader_desc(sg_backend backend) { return g_180.Get(backend); }
