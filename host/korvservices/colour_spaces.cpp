// Transfer functions, conversion matrices between the host's colour spaces
// and KR_CSC, which draws a texture converted from one colour space and
// transfer function into another.
//
// A conversion decodes the source's code values to linear light, takes the
// linear RGB through CIE XYZ into the destination primaries (with a Bradford
// chromatic adaptation when the white points differ) and encodes with the
// destination's transfer function.  The matrices are computed in double
// precision from the chromaticities of the primaries and the white point:
// RGB->XYZ = P * diag(P^-1 * W), where the columns of P are (x, y, 1 - x - y)
// of the three primaries and W = (xw / yw, 1, (1 - xw - yw) / yw).
#include <cmath>
#include <cstring>
#include <mutex>

#include "gfx_internal.h"
#include "kpx/korvservices.h"
#include "korvcore/korvcore.h"

namespace {

// ---------------------------------------------------------------------------
// Transfer functions
// ---------------------------------------------------------------------------

struct TransferFunction {
    int id;
    const char* label;
};

const TransferFunction kTransferFunctions[] = {
    {KR_TF_LINEAR, "Linear"},       {KR_TF_SRGB, "sRGB"},           {KR_TF_REC709, "Rec.709"},
    {KR_TF_GAMMA22, "Gamma 2.2"},   {KR_TF_BT1886, "BT.1886"},        {KR_TF_GAMMA26, "Gamma 2.6"},
    {KR_TF_PQ, "PQ (ST 2084)"},     {KR_TF_HLG, "HLG"},
};
constexpr int kTransferCount = static_cast<int>(sizeof kTransferFunctions / sizeof kTransferFunctions[0]);

bool known_transfer(int id) {
    for (const TransferFunction& t : kTransferFunctions)
        if (t.id == id) return true;
    return false;
}

// SMPTE ST 2084 constants.
constexpr double kPqM1 = 2610.0 / 16384.0;
constexpr double kPqM2 = 2523.0 / 4096.0 * 128.0;
constexpr double kPqC1 = 3424.0 / 4096.0;
constexpr double kPqC2 = 2413.0 / 4096.0 * 32.0;
constexpr double kPqC3 = 2392.0 / 4096.0 * 32.0;
// Linear 1.0 is SDR reference white, placed at the HDR reference white of
// 203 cd/m2 (ITU-R BT.2408), so that SDR, PQ and HLG agree: SDR white, PQ
// 0.5807 and HLG 0.75 are the same light.
constexpr double kReferenceWhite = 203.0;
constexpr double kPqPeak = 10000.0 / kReferenceWhite;  // code value 1 is 10000 cd/m2

// The BT.709 camera curve with the exact constants of ITU-R BT.2020 (the
// rounded 1.099 and 0.018 leave a step where the two pieces meet).
constexpr double kRec709Alpha = 1.09929682680944;
constexpr double kRec709Beta = 0.018053968510807;

// ITU-R BT.2100 hybrid log-gamma constants.
constexpr double kHlgA = 0.17883277;
constexpr double kHlgB = 0.28466892;  // 1 - 4a
constexpr double kHlgC = 0.55991073;  // 0.5 - a ln(4a)
// HLG is display light through the BT.2100 OOTF on a 1000 cd/m2 display
// (black 0): Fd = Lw Ys^(gamma - 1) Es, gamma 1.2, Ys the BT.2100 luminance
// of the scene light Es.  A single value is a grey (Ys = Es).
constexpr double kHlgPeak = 1000.0 / kReferenceWhite;
constexpr double kHlgGamma = 1.2;
// The curve is carried past signal 1.0 as it stands, up to signal 13 (scene
// light about 1.4e29, display light about 1.4e35); beyond it the signal is
// taken as 13.  Past about 14 the display light no longer fits a float, and
// an infinity turns into NaN in the gamut matrix or black in the PQ encoder.
// Light beyond what signal 13 carries encodes as 13 the same way.
constexpr double kHlgSignalMax = 13.0;

double hlg_scene(double v) {
    if (v > kHlgSignalMax) v = kHlgSignalMax;
    return v <= 0.5 ? v * v / 3.0 : (std::exp((v - kHlgC) / kHlgA) + kHlgB) / 12.0;
}
const double kHlgSceneMax = hlg_scene(kHlgSignalMax);
double hlg_signal(double e) {
    if (e > kHlgSceneMax) e = kHlgSceneMax;
    return e <= 1.0 / 12.0 ? std::sqrt(3.0 * e) : kHlgA * std::log(12.0 * e - kHlgB) + kHlgC;
}

// The curves on non-negative values; callers mirror negative ones.
double decode_positive(int id, double v) {
    switch (id) {
    case KR_TF_SRGB: return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    case KR_TF_REC709: return v < 4.5 * kRec709Beta ? v / 4.5 : std::pow((v + kRec709Alpha - 1.0) / kRec709Alpha, 1.0 / 0.45);
    case KR_TF_BT1886: return std::pow(v, 2.4);
    case KR_TF_GAMMA22: return std::pow(v, 2.2);
    case KR_TF_GAMMA26: return std::pow(v, 2.6);
    case KR_TF_PQ: {
        // Code values above 1 (beyond 10000 cd/m2) are clamped: past about
        // 2 the curve has no value at all.
        double p = std::pow(v < 1.0 ? v : 1.0, 1.0 / kPqM2);
        double num = p - kPqC1 > 0 ? p - kPqC1 : 0.0;
        return std::pow(num / (kPqC2 - kPqC3 * p), 1.0 / kPqM1) * kPqPeak;
    }
    case KR_TF_HLG: return kHlgPeak * std::pow(hlg_scene(v), kHlgGamma);
    default: return v;
    }
}

double encode_positive(int id, double l) {
    switch (id) {
    case KR_TF_SRGB: return l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055;
    case KR_TF_REC709: return l < kRec709Beta ? l * 4.5 : kRec709Alpha * std::pow(l, 0.45) - (kRec709Alpha - 1.0);
    case KR_TF_BT1886: return std::pow(l, 1.0 / 2.4);
    case KR_TF_GAMMA22: return std::pow(l, 1.0 / 2.2);
    case KR_TF_GAMMA26: return std::pow(l, 1.0 / 2.6);
    case KR_TF_PQ: {
        double y = std::pow(l / kPqPeak, kPqM1);
        return std::pow((kPqC1 + kPqC2 * y) / (1.0 + kPqC3 * y), kPqM2);
    }
    case KR_TF_HLG: return hlg_signal(std::pow(l / kHlgPeak, 1.0 / kHlgGamma));
    default: return l;
    }
}

// ---------------------------------------------------------------------------
// Matrices
// ---------------------------------------------------------------------------

struct M3 {
    double m[9];  // row-major
    double& at(int r, int c) { return m[r * 3 + c]; }
    double at(int r, int c) const { return m[r * 3 + c]; }
};

M3 identity() { return M3{{1, 0, 0, 0, 1, 0, 0, 0, 1}}; }

M3 multiply(const M3& a, const M3& b) {
    M3 r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k) s += a.at(i, k) * b.at(k, j);
            r.at(i, j) = s;
        }
    return r;
}

// The inverse, or the identity for a singular matrix.
M3 invert(const M3& a) {
    const double c00 = a.at(1, 1) * a.at(2, 2) - a.at(1, 2) * a.at(2, 1);
    const double c01 = a.at(1, 2) * a.at(2, 0) - a.at(1, 0) * a.at(2, 2);
    const double c02 = a.at(1, 0) * a.at(2, 1) - a.at(1, 1) * a.at(2, 0);
    const double det = a.at(0, 0) * c00 + a.at(0, 1) * c01 + a.at(0, 2) * c02;
    if (det == 0 || !std::isfinite(det)) return identity();
    M3 r{};
    r.at(0, 0) = c00 / det;
    r.at(1, 0) = c01 / det;
    r.at(2, 0) = c02 / det;
    r.at(0, 1) = (a.at(0, 2) * a.at(2, 1) - a.at(0, 1) * a.at(2, 2)) / det;
    r.at(1, 1) = (a.at(0, 0) * a.at(2, 2) - a.at(0, 2) * a.at(2, 0)) / det;
    r.at(2, 1) = (a.at(0, 1) * a.at(2, 0) - a.at(0, 0) * a.at(2, 1)) / det;
    r.at(0, 2) = (a.at(0, 1) * a.at(1, 2) - a.at(0, 2) * a.at(1, 1)) / det;
    r.at(1, 2) = (a.at(0, 2) * a.at(1, 0) - a.at(0, 0) * a.at(1, 2)) / det;
    r.at(2, 2) = (a.at(0, 0) * a.at(1, 1) - a.at(0, 1) * a.at(1, 0)) / det;
    return r;
}

void apply(const M3& a, const double v[3], double out[3]) {
    for (int i = 0; i < 3; ++i) out[i] = a.at(i, 0) * v[0] + a.at(i, 1) * v[1] + a.at(i, 2) * v[2];
}

void white_xyz(const double* xy_white, double out[3]) {
    out[0] = xy_white[0] / xy_white[1];
    out[1] = 1.0;
    out[2] = (1.0 - xy_white[0] - xy_white[1]) / xy_white[1];
}

M3 rgb_to_xyz(const double* xy8) {
    M3 p{};
    for (int c = 0; c < 3; ++c) {
        const double x = xy8[c * 2], y = xy8[c * 2 + 1];
        p.at(0, c) = x;
        p.at(1, c) = y;
        p.at(2, c) = 1.0 - x - y;
    }
    double w[3], s[3];
    white_xyz(xy8 + 6, w);
    apply(invert(p), w, s);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) p.at(r, c) *= s[c];
    return p;
}

// Bradford chromatic adaptation from one white point to another.
M3 bradford(const double* xy_from, const double* xy_to) {
    const M3 ma{{0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296}};
    double w_from[3], w_to[3], cone_from[3], cone_to[3];
    white_xyz(xy_from, w_from);
    white_xyz(xy_to, w_to);
    apply(ma, w_from, cone_from);
    apply(ma, w_to, cone_to);
    M3 scale{};
    for (int i = 0; i < 3; ++i) scale.at(i, i) = cone_to[i] / cone_from[i];
    return multiply(invert(ma), multiply(scale, ma));
}

// The host's id of the CIE XYZ space.
constexpr int kXyzSpace = 4;

bool known_space(int id) {
    const int count = cspace_get_count();
    for (int i = 0; i < count; ++i) {
        int listed = -1;
        if (cspace_get_label_from_index(i, &listed, nullptr) < 0) break;
        if (listed == id) return true;
    }
    return false;
}

const char* space_label(int id) {
    const int count = cspace_get_count();
    for (int i = 0; i < count; ++i) {
        int listed = -1;
        const char* label = nullptr;
        if (cspace_get_label_from_index(i, &listed, &label) < 0) break;
        if (listed == id) return label ? label : "";
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// The conversion program (host-owned, kept in the shader cache)
// ---------------------------------------------------------------------------

constexpr const char* kProgramKey = "kr_csc_convert";

struct CscFsParams {
    int32_t params[4];  // source transfer, destination transfer, source has alpha, source top first
    float matrix[3][4]; // rows of the linear RGB conversion
};
static_assert(sizeof(CscFsParams) == 64);

const char* const kVertex =
    "#version 410\n"
    "uniform vec4 vs_params[4];\n"
    "layout(location = 0) in vec3 VertexPosition;\n"
    "layout(location = 2) in vec3 VertexTexCoord0;\n"
    "out vec2 texcoord;\n"
    "void main() {\n"
    "    mat4 mvp = mat4(vs_params[0], vs_params[1], vs_params[2], vs_params[3]);\n"
    "    gl_Position = mvp * vec4(VertexPosition, 1.0);\n"
    "    texcoord = VertexTexCoord0.xy;\n"
    "}\n";

// The curves of decode_positive/encode_positive, mirrored for negative values;
// HLG's OOTF works on a pixel's luminance, so it is applied to the colour;
// HLG signals past HLG_SIGNAL_MAX and scene light past HLG_SCENE_MAX are
// taken as those limits, and the luminance is taken of light already scaled
// down, so that every finite value stays finite.
const char* const kFragment =
    "#version 410\n"
    "uniform ivec4 csc_params;\n"
    "uniform vec4 csc_matrix[3];\n"
    "uniform sampler2D source_smp_source;\n"
    "in vec2 texcoord;\n"
    "layout(location = 0) out vec4 frag_colour;\n"
    "const float M1 = 2610.0 / 16384.0, M2 = 2523.0 / 4096.0 * 128.0;\n"
    "const float C1 = 3424.0 / 4096.0, C2 = 2413.0 / 4096.0 * 32.0, C3 = 2392.0 / 4096.0 * 32.0;\n"
    "const float HA = 0.17883277, HB = 0.28466892, HC = 0.55991073;\n"
    "const float R709A = 1.09929682680944, R709B = 0.018053968510807;\n"
    "const float PQ_PEAK = 10000.0 / 203.0, HLG_PEAK = 1000.0 / 203.0, HLG_GAMMA = 1.2;\n"
    "const vec3 BT2100_Y = vec3(0.2627, 0.6780, 0.0593);\n"
    "const float HLG_SIGNAL_MAX = 13.0;\n"
    "const float HLG_SCENE_MAX = (exp((HLG_SIGNAL_MAX - HC) / HA) + HB) / 12.0;\n"
    "float decode1(int tf, float v) {\n"
    "    if (tf == 1) return v <= 0.04045 ? v / 12.92 : pow((v + 0.055) / 1.055, 2.4);\n"
    "    if (tf == 2) return v < 4.5 * R709B ? v / 4.5 : pow((v + R709A - 1.0) / R709A, 1.0 / 0.45);\n"
    "    if (tf == 3) return pow(v, 2.2);\n"
    "    if (tf == 4) return pow(v, 2.4);\n"
    "    if (tf == 5) return pow(v, 2.6);\n"
    "    if (tf == 16) {\n"
    "        float p = pow(min(v, 1.0), 1.0 / M2);\n"
    "        return pow(max(p - C1, 0.0) / (C2 - C3 * p), 1.0 / M1) * PQ_PEAK;\n"
    "    }\n"
    "    if (tf == 17) {\n"
    "        v = min(v, HLG_SIGNAL_MAX);\n"
    "        return v <= 0.5 ? v * v / 3.0 : (exp((v - HC) / HA) + HB) / 12.0;\n"
    "    }\n"
    "    return v;\n"
    "}\n"
    "float encode1(int tf, float l) {\n"
    "    if (tf == 1) return l <= 0.0031308 ? l * 12.92 : 1.055 * pow(l, 1.0 / 2.4) - 0.055;\n"
    "    if (tf == 2) return l < R709B ? l * 4.5 : R709A * pow(l, 0.45) - (R709A - 1.0);\n"
    "    if (tf == 3) return pow(l, 1.0 / 2.2);\n"
    "    if (tf == 4) return pow(l, 1.0 / 2.4);\n"
    "    if (tf == 5) return pow(l, 1.0 / 2.6);\n"
    "    if (tf == 16) {\n"
    "        float y = pow(l / PQ_PEAK, M1);\n"
    "        return pow((C1 + C2 * y) / (1.0 + C3 * y), M2);\n"
    "    }\n"
    "    if (tf == 17) {\n"
    "        l = min(l, HLG_SCENE_MAX);\n"
    "        return l <= 1.0 / 12.0 ? sqrt(3.0 * l) : HA * log(12.0 * l - HB) + HC;\n"
    "    }\n"
    "    return l;\n"
    "}\n"
    "float decode(int tf, float v) { return v < 0.0 ? -decode1(tf, -v) : decode1(tf, v); }\n"
    "float encode(int tf, float l) { return l < 0.0 ? -encode1(tf, -l) : encode1(tf, l); }\n"
    "vec3 decode3(int tf, vec3 v) {\n"
    "    vec3 e = vec3(decode(tf, v.r), decode(tf, v.g), decode(tf, v.b));\n"
    "    if (tf != 17) return e;\n"
    "    return e * (HLG_PEAK * pow(abs(dot(BT2100_Y, e)), HLG_GAMMA - 1.0));\n"
    "}\n"
    "vec3 encode3(int tf, vec3 l) {\n"
    "    if (tf == 17) {\n"
    "        float ys = abs(dot(BT2100_Y, l / HLG_PEAK));\n"
    "        l = ys > 0.0 ? l / HLG_PEAK * pow(ys, (1.0 - HLG_GAMMA) / HLG_GAMMA) : vec3(0.0);\n"
    "    }\n"
    "    return vec3(encode(tf, l.r), encode(tf, l.g), encode(tf, l.b));\n"
    "}\n"
    "void main() {\n"
    "    vec2 uv = texcoord;\n"
    "    if (csc_params.w != 0) uv.y = 1.0 - uv.y;\n"
    "    vec4 s = texture(source_smp_source, uv);\n"
    "    vec3 lin = decode3(csc_params.x, s.rgb);\n"
    "    vec3 conv = vec3(dot(csc_matrix[0].xyz, lin), dot(csc_matrix[1].xyz, lin), dot(csc_matrix[2].xyz, lin));\n"
    "    frag_colour = vec4(encode3(csc_params.y, conv), csc_params.z != 0 ? s.a : 1.0);\n"
    "}\n";

const sg_shader_desc* csc_descriptor(sg_backend backend) {
    if (backend != SG_BACKEND_GLSL410) return nullptr;
    static sg_shader_desc desc{};
    static std::once_flag filled;
    std::call_once(filled, [] {
        desc.attrs[SG_ATTR_POSITION].name = "VertexPosition";
        desc.attrs[SG_ATTR_TEXCOORD].name = "VertexTexCoord0";
        desc.vs.source = kVertex;
        desc.vs.entry = "main";
        desc.vs.uniform_blocks[0].size = 64;
        desc.vs.uniform_blocks[0].layout = SG_UNIFORMLAYOUT_STD140;
        desc.vs.uniform_blocks[0].uniforms[0] = {"vs_params", SG_UNIFORMTYPE_FLOAT4, 4};
        desc.fs.source = kFragment;
        desc.fs.entry = "main";
        desc.fs.uniform_blocks[0].size = sizeof(CscFsParams);
        desc.fs.uniform_blocks[0].layout = SG_UNIFORMLAYOUT_STD140;
        desc.fs.uniform_blocks[0].uniforms[0] = {"csc_params", SG_UNIFORMTYPE_INT4, 1};
        desc.fs.uniform_blocks[0].uniforms[1] = {"csc_matrix", SG_UNIFORMTYPE_FLOAT4, 3};
        desc.fs.images[0] = {true, false, SG_IMAGETYPE_2D, SG_IMAGESAMPLETYPE_FLOAT};
        desc.fs.samplers[0] = {true, SG_SAMPLERTYPE_FILTERING};
        desc.fs.image_sampler_pairs[0] = {true, 0, 0, "source_smp_source"};
        desc.label = "kr_csc_convert_shader";
    });
    return &desc;
}

// The program while the cache holds it; the cache's release callback forgets it.
krgfxw::ShaderProgram* g_program = nullptr;

void forget_program(krgfxw::ShaderProgram* program, void*) {
    if (program == g_program) g_program = nullptr;
}

}  // namespace

int eotf_get_count() { return kTransferCount; }

int eotf_get_label_from_index(int index, int* id, const char** label) {
    if (index < 0 || index >= kTransferCount) return -1;
    if (id) *id = kTransferFunctions[index].id;
    if (label) *label = kTransferFunctions[index].label;
    return 0;
}

int cspace_get_def_eotf(int colour_space) {
    // By the colour space's label, so that the pairing follows the list.
    const char* label = space_label(colour_space);
    if (!label) return -1;
    struct Pair {
        const char* label;
        int transfer;
    };
    const Pair pairs[] = {{"Rec.709", KR_TF_BT1886},
                          {"Rec.2020", KR_TF_BT1886},
                          {"DCI-P3", KR_TF_GAMMA26},
                          {"Display P3", KR_TF_SRGB}};
    for (const Pair& p : pairs)
        if (std::strcmp(p.label, label) == 0) return p.transfer;
    return KR_TF_LINEAR;
}

double eotf_to_linear(int transfer_function, double value) {
    if (!known_transfer(transfer_function)) return value;
    return value < 0 ? -decode_positive(transfer_function, -value) : decode_positive(transfer_function, value);
}

double eotf_from_linear(int transfer_function, double value) {
    if (!known_transfer(transfer_function)) return value;
    return value < 0 ? -encode_positive(transfer_function, -value) : encode_positive(transfer_function, value);
}

bool cspace_conversion_matrix(int from, int to, double* m9) {
    M3 result = identity();
    bool ok = known_space(from) && known_space(to);
    float xy_from_f[8], xy_to_f[8];
    if (ok && from != to && cspace_get_chromaticities_from_id(from, xy_from_f) &&
        cspace_get_chromaticities_from_id(to, xy_to_f)) {
        double xy_from[8], xy_to[8];
        for (int i = 0; i < 8; ++i) {
            xy_from[i] = xy_from_f[i];
            xy_to[i] = xy_to_f[i];
        }
        // CIE XYZ holds D65-referred values as they are: its matrix is the
        // identity and it adapts as D65 does, so that Rec.709 white becomes
        // (0.9505, 1, 1.089) rather than an equal-energy (1, 1, 1).
        const double d65[2] = {double(0.3127f), double(0.3290f)};  // as the spaces' table holds it
        const double* white_from = from == kXyzSpace ? d65 : xy_from + 6;
        const double* white_to = to == kXyzSpace ? d65 : xy_to + 6;
        M3 adapt = identity();
        if (white_from[0] != white_to[0] || white_from[1] != white_to[1]) adapt = bradford(white_from, white_to);
        const M3 from_xyz = to == kXyzSpace ? identity() : invert(rgb_to_xyz(xy_to));
        const M3 into_xyz = from == kXyzSpace ? identity() : rgb_to_xyz(xy_from);
        result = multiply(from_xyz, multiply(adapt, into_xyz));
    }
    if (m9) std::memcpy(m9, result.m, sizeof result.m);
    return ok;
}

// ---------------------------------------------------------------------------
// KR_CSC
// ---------------------------------------------------------------------------

KR_CSC::KR_CSC() : dest_space_(-1), dest_transfer_(KR_TF_LINEAR) {
    // Rec.709 linear until set: the first listed space called "Rec.709".
    const int count = cspace_get_count();
    for (int i = 0; i < count; ++i) {
        int id = -1;
        const char* label = nullptr;
        if (cspace_get_label_from_index(i, &id, &label) < 0) break;
        if (label && std::strcmp(label, "Rec.709") == 0) {
            dest_space_ = id;
            break;
        }
    }
}

KR_CSC::~KR_CSC() = default;

void KR_CSC::set_dest_colorspace(int colour_space, int transfer_function) {
    dest_space_ = colour_space;
    dest_transfer_ = transfer_function;
}

bool KR_CSC::CopyConvert(TextureNode* source, _image_str source_format, int colour_space, int transfer_function,
                         _image_str* dest, double, double) {
    if (!source || !dest || dest->width <= 0 || dest->height <= 0) return false;
    if (!known_transfer(transfer_function) || !known_transfer(dest_transfer_)) {
        msgerror("KorvServices: colour conversion with an unknown transfer function (%d -> %d)", transfer_function,
                 dest_transfer_);
        return false;
    }
    double m[9];
    if (!cspace_conversion_matrix(colour_space, dest_space_, m)) {
        msgerror("KorvServices: colour conversion with an unknown colour space (%d -> %d)", colour_space,
                 dest_space_);
        return false;
    }
    krgfxw::Context* context = GfxGetContext();
    if (!context) return false;
    if (!g_program) g_program = krgfxw::shader_cache::find_or_new_shader(kProgramKey, csc_descriptor, forget_program,
                                                                         nullptr);
    if (!g_program) return false;

    CscFsParams fs{};
    fs.params[0] = transfer_function;
    fs.params[1] = dest_transfer_;
    fs.params[2] = (source_format.flags & IMAGE_FLAG_ALPHA) ? 1 : 0;
    fs.params[3] = (source_format.flags & IMAGE_FLAG_TOP_FIRST) ? 1 : 0;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) fs.matrix[r][c] = static_cast<float>(m[r * 3 + c]);
    float vs[16];
    std::memcpy(vs, GfxGetModelViewProjectionMatrix(), sizeof vs);

    krgfxw::ShaderProgram* previous = context->CurrentProgram();
    if (context->UseProgram(g_program) != 0) return false;
    krgfxw::set_uniforms_and_bindings(csc_descriptor(krgfxw::kHostBackend), vs, &fs, g_program);
    texture_set_active(0);
    source->enable(0);
    const float w = static_cast<float>(dest->width), h = static_cast<float>(dest->height);
    if (GfxPrimitiveRenderer* quad = GfxPrimitiveRenderer::Get(context)) {
        quad->Begin(GFX_TRIANGLE_STRIP);
        quad->TexCoord2f(0, 0);
        quad->Vertex2f(0, 0);
        quad->TexCoord2f(1, 0);
        quad->Vertex2f(w, 0);
        quad->TexCoord2f(0, 1);
        quad->Vertex2f(0, h);
        quad->TexCoord2f(1, 1);
        quad->Vertex2f(w, h);
        quad->End();
    }
    source->disable(0);
    context->UseProgram(previous);
    return true;
}
