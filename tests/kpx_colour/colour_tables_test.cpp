// The host's transfer functions and conversion matrices, against published
// values and against matrices derived here independently from the
// chromaticities (Gaussian elimination, Bradford adaptation).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kpx/korvservices.h"
#include "mat3.h"

namespace {

// The id of the entry labelled `label` in one of the host's lists, read
// through its count and its lookup by index; -1 and a failure naming `what`
// when the list has no such entry.
int id_in_list(int count, int (*label_at)(int, int*, const char**), const char* label, const char* what) {
    for (int i = 0; i < count; ++i) {
        int id = -1;
        const char* name = nullptr;
        if (label_at(i, &id, &name) >= 0 && name && std::strcmp(name, label) == 0) return id;
    }
    ADD_FAILURE() << "no " << what << " " << label;
    return -1;
}

int space_id(const char* label) {
    return id_in_list(cspace_get_count(), cspace_get_label_from_index, label, "colour space");
}
int transfer_id(const char* label) {
    return id_in_list(eotf_get_count(), eotf_get_label_from_index, label, "transfer function");
}

TEST(TransferFunctions, ListAndDefaults) {
    const int count = eotf_get_count();
    ASSERT_EQ(count, 8);
    int id = 99;
    const char* label = "x";
    EXPECT_LT(eotf_get_label_from_index(count, &id, &label), 0);
    EXPECT_LT(eotf_get_label_from_index(-1, &id, &label), 0);
    const char* const labels[] = {"Linear", "sRGB", "Rec.709", "Gamma 2.2", "BT.1886", "Gamma 2.6", "PQ (ST 2084)", "HLG"};
    for (int i = 0; i < count; ++i) {
        ASSERT_GE(eotf_get_label_from_index(i, &id, &label), 0);
        EXPECT_STREQ(label, labels[i]);
    }
    // The power curves carry the ids the image decoders hand the host for a
    // file's gamma: 3 for 2.2, 4 for 2.4, 5 for 2.6.
    EXPECT_EQ(transfer_id("Gamma 2.2"), 3);
    EXPECT_EQ(transfer_id("BT.1886"), 4);
    EXPECT_EQ(transfer_id("Gamma 2.6"), 5);
    // PQ and HLG have ids apart from their positions.
    EXPECT_EQ(transfer_id("PQ (ST 2084)"), KR_TF_PQ);
    EXPECT_EQ(transfer_id("HLG"), KR_TF_HLG);

    struct Pair {
        const char* space;
        const char* transfer;
    } pairs[] = {{"Rec.709", "BT.1886"},  {"Rec.2020", "BT.1886"}, {"DCI-P3", "Gamma 2.6"},
                 {"Display P3", "sRGB"},  {"ACES AP0", "Linear"},  {"ACES AP1", "Linear"},
                 {"CIE XYZ", "Linear"},   {"Raw", "Linear"}};
    for (const Pair& p : pairs) EXPECT_EQ(cspace_get_def_eotf(space_id(p.space)), transfer_id(p.transfer)) << p.space;
    EXPECT_EQ(cspace_get_def_eotf(12345), -1);
}

TEST(TransferFunctions, KnownPoints) {
    struct Point {
        int id;
        double code, linear, tolerance;
    } points[] = {
        {KR_TF_SRGB, 0.5, 0.21404114, 1e-7},     // IEC 61966-2-1
        {KR_TF_SRGB, 0.04045, 0.04045 / 12.92, 1e-9},
        {KR_TF_SRGB, 1.0, 1.0, 1e-12},
        {KR_TF_REC709, 0.081242858298632, 0.018053968510807, 1e-9},  // the end of the linear toe
        {KR_TF_REC709, 1.0, 1.0, 1e-9},
        {KR_TF_BT1886, 0.5, 0.18946457, 1e-7},   // 0.5^2.4
        {KR_TF_GAMMA22, 0.5, 0.21763764, 1e-7},
        {KR_TF_GAMMA26, 0.5, 0.16493849, 1e-7},
        // Linear 1.0 is SDR white at the HDR reference white of 203 cd/m2.
        {KR_TF_PQ, 1.0, 10000 / 203.0, 1e-9},    // 10000 cd/m2
        {KR_TF_PQ, 0.0, 0.0, 1e-12},
        {KR_TF_PQ, 0.50807842, 100 / 203.0, 1e-5},  // 100 cd/m2
        {KR_TF_PQ, 0.58068888, 1.0, 1e-5},       // 203 cd/m2, HDR reference white
        // HLG greys on a 1000 cd/m2 display: 1000 E^1.2 cd/m2 of scene light E.
        {KR_TF_HLG, 0.5, 1000 * std::pow(1.0 / 12.0, 1.2) / 203.0, 1e-9},  // the join of the two pieces
        {KR_TF_HLG, 1.0, 1000 / 203.0, 1e-5},
        {KR_TF_HLG, 0.74988, 1.0, 1e-4},          // 75%: 203 cd/m2
        {KR_TF_LINEAR, 0.7, 0.7, 0},
    };
    for (const Point& p : points) {
        EXPECT_NEAR(eotf_to_linear(p.id, p.code), p.linear, p.tolerance) << p.id << " at " << p.code;
        EXPECT_NEAR(eotf_from_linear(p.id, p.linear), p.code, std::max(p.tolerance, 1e-6)) << p.id << " at " << p.linear;
    }
    // PQ code values past 1 (the curve has no value past about 2) are taken
    // as 1, on either side of zero.
    for (double code : {1.0001, 1.5, 1.98, 2.0, 2.5, 1e6}) {
        EXPECT_EQ(eotf_to_linear(KR_TF_PQ, code), eotf_to_linear(KR_TF_PQ, 1.0)) << code;
        EXPECT_EQ(eotf_to_linear(KR_TF_PQ, -code), -eotf_to_linear(KR_TF_PQ, 1.0)) << code;
    }
    // Unknown ids leave the value alone.
    EXPECT_EQ(eotf_to_linear(999, 0.3), 0.3);
}

TEST(TransferFunctions, RoundTripsIncludingNegativeValues) {
    for (int i = 0; i < eotf_get_count(); ++i) {
        int id = -1;
        ASSERT_GE(eotf_get_label_from_index(i, &id, nullptr), 0);
        for (double v : {-0.5, -0.01, 0.0, 0.001, 0.01, 0.2, 0.5, 0.9, 1.0}) {
            double linear = eotf_to_linear(id, v);
            // (PQ's code value of black is 7.3e-7, not 0.)
            EXPECT_NEAR(eotf_from_linear(id, linear), v, 1e-6) << "transfer " << id << " at " << v;
            EXPECT_EQ(linear < 0, v < 0) << "transfer " << id << " keeps the sign of " << v;
        }
    }
}

// HLG signals and light far past the nominal range (seeded, up to the
// largest double) stay finite and never fall as they grow, both ways.
TEST(TransferFunctions, HlgFarPastItsRangeStaysFiniteAndNeverFalls) {
    std::mt19937 rng(2100);
    std::uniform_real_distribution<double> exponent(0.0, 308.0);
    std::vector<double> values = {0.5, 1.0, 13.0, 14.0, 16.5, 127.0, 128.0, 1e6, 1e300, 1.7e308};
    for (int i = 0; i < 40; ++i) values.push_back(std::pow(10.0, exponent(rng)));
    std::sort(values.begin(), values.end());
    double last_linear = 0, last_code = 0;
    for (double v : values) {
        const double linear = eotf_to_linear(KR_TF_HLG, v);
        const double code = eotf_from_linear(KR_TF_HLG, v);
        EXPECT_TRUE(std::isfinite(linear)) << "signal " << v;
        EXPECT_TRUE(std::isfinite(code)) << "light " << v;
        EXPECT_GE(linear, last_linear) << "signal " << v;
        EXPECT_GE(code, last_code) << "light " << v;
        EXPECT_EQ(eotf_to_linear(KR_TF_HLG, -v), -linear) << "mirrored at " << v;
        last_linear = linear;
        last_code = code;
    }
}

// ----- matrices, derived here independently -----

using M = Mat3;

// Inverse by Gauss-Jordan elimination with partial pivoting.
M inverse(M m) {
    M r{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    for (int c = 0; c < 3; ++c) {
        int pivot = c;
        for (int i = c + 1; i < 3; ++i)
            if (std::fabs(m.a[i][c]) > std::fabs(m.a[pivot][c])) pivot = i;
        std::swap(m.a[c], m.a[pivot]);
        std::swap(r.a[c], r.a[pivot]);
        double d = m.a[c][c];
        for (int j = 0; j < 3; ++j) {
            m.a[c][j] /= d;
            r.a[c][j] /= d;
        }
        for (int i = 0; i < 3; ++i) {
            if (i == c) continue;
            double f = m.a[i][c];
            for (int j = 0; j < 3; ++j) {
                m.a[i][j] -= f * m.a[c][j];
                r.a[i][j] -= f * r.a[c][j];
            }
        }
    }
    return r;
}

void xyz_of_white(double x, double y, double out[3]) {
    out[0] = x / y;
    out[1] = 1;
    out[2] = (1 - x - y) / y;
}

M to_xyz(const float* xy) {
    M p{};
    for (int c = 0; c < 3; ++c) {
        // Columns (x, y, z) of the primaries, then scaled by the white's solution.
        double x = xy[c * 2], y = xy[c * 2 + 1];
        p.a[0][c] = x;
        p.a[1][c] = y;
        p.a[2][c] = 1 - x - y;
    }
    double w[3];
    xyz_of_white(xy[6], xy[7], w);
    M inv = inverse(p);
    double s[3] = {};
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) s[i] += inv.a[i][k] * w[k];
    for (int i = 0; i < 3; ++i)
        for (int c = 0; c < 3; ++c) p.a[i][c] *= s[c];
    return p;
}

M bradford(const float* from, const float* to) {
    const M ma{{{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}}};
    double wf[3], wt[3], cf[3] = {}, ct[3] = {};
    xyz_of_white(from[6], from[7], wf);
    xyz_of_white(to[6], to[7], wt);
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) {
            cf[i] += ma.a[i][k] * wf[k];
            ct[i] += ma.a[i][k] * wt[k];
        }
    M d{};
    for (int i = 0; i < 3; ++i) d.a[i][i] = ct[i] / cf[i];
    return multiply(inverse(ma), multiply(d, ma));
}

// CIE XYZ is D65-referred: no matrix of its own, adapted as D65.
M expected_matrix(int from, int to) {
    const M identity{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    const int xyz = space_id("CIE XYZ");
    float a[8], b[8];
    EXPECT_TRUE(cspace_get_chromaticities_from_id(from, a));
    EXPECT_TRUE(cspace_get_chromaticities_from_id(to, b));
    const M into = from == xyz ? identity : to_xyz(a);
    const M out_of = to == xyz ? identity : inverse(to_xyz(b));
    if (from == xyz) a[6] = 0.3127f, a[7] = 0.3290f;
    if (to == xyz) b[6] = 0.3127f, b[7] = 0.3290f;
    M adapt = identity;
    if (a[6] != b[6] || a[7] != b[7]) adapt = bradford(a, b);
    return multiply(out_of, multiply(adapt, into));
}

M host_matrix(int from, int to) {
    double m9[9];
    EXPECT_TRUE(cspace_conversion_matrix(from, to, m9));
    M m{};
    std::memcpy(m.a, m9, sizeof m9);
    return m;
}

void expect_matrix(const M& got, const M& want, double tolerance, const std::string& what) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(got.a[i][j], want.a[i][j], tolerance) << what << " [" << i << "][" << j << "]";
}

TEST(ConversionMatrices, PublishedMatrices) {
    // ITU-R BT.2087: Rec.709 to Rec.2020 (four decimals).
    expect_matrix(host_matrix(space_id("Rec.709"), space_id("Rec.2020")),
                  M{{{0.6274, 0.3293, 0.0433}, {0.0691, 0.9195, 0.0114}, {0.0164, 0.0880, 0.8956}}}, 6e-5,
                  "Rec.709 -> Rec.2020");
    // IEC 61966-2-1: linear Rec.709 (sRGB primaries, D65) to CIE XYZ, which
    // is D65-referred: white becomes (0.9505, 1, 1.089), not (1, 1, 1).
    const M rec709_to_xyz{{{0.4124, 0.3576, 0.1805}, {0.2126, 0.7152, 0.0722}, {0.0193, 0.1192, 0.9505}}};
    expect_matrix(host_matrix(space_id("Rec.709"), space_id("CIE XYZ")), rec709_to_xyz, 1e-4, "Rec.709 -> XYZ");
    expect_matrix(multiply(host_matrix(space_id("CIE XYZ"), space_id("Rec.709")), rec709_to_xyz),
                  M{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 1e-3, "XYZ -> Rec.709");
    // ACES: AP0 to AP1 (same white, no adaptation).
    expect_matrix(host_matrix(space_id("ACES AP0"), space_id("ACES AP1")),
                  M{{{1.4514393161, -0.2365107469, -0.2149285693},
                     {-0.0765537734, 1.1762296998, -0.0996759264},
                     {0.0083161484, -0.0060324498, 0.9977163014}}},
                  2e-6, "AP0 -> AP1");
}

TEST(ConversionMatrices, EveryPairAgainstIndependentDerivation) {
    const char* const spaces[] = {"Rec.709", "Rec.2020", "DCI-P3", "CIE XYZ", "ACES AP0", "ACES AP1", "Display P3"};
    for (const char* from : spaces)
        for (const char* to : spaces) {
            const int a = space_id(from), b = space_id(to);
            M m = host_matrix(a, b);
            std::string what = std::string(from) + " -> " + to;
            expect_matrix(m, expected_matrix(a, b), 1e-9, what);
            // White stays white (the adaptation maps white point to white
            // point); in CIE XYZ white is D65's (0.9505, 1, 1.089).
            const double d65[3] = {0.3127 / 0.3290, 1.0, (1 - 0.3127 - 0.3290) / 0.3290}, one[3] = {1, 1, 1};
            const double* white_from = a == space_id("CIE XYZ") ? d65 : one;
            const double* white_to = b == space_id("CIE XYZ") ? d65 : one;
            for (int i = 0; i < 3; ++i)
                EXPECT_NEAR(m.a[i][0] * white_from[0] + m.a[i][1] * white_from[1] + m.a[i][2] * white_from[2],
                            white_to[i], 1e-6)
                    << what;
            // There and back again is the identity.
            M round = multiply(host_matrix(b, a), m);
            expect_matrix(round, M{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, 1e-9, what + " and back");
        }
}

TEST(ConversionMatrices, RawAndUnknownSpaces) {
    double m[9];
    const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_TRUE(cspace_conversion_matrix(space_id("Raw"), space_id("Rec.2020"), m));
    EXPECT_EQ(std::memcmp(m, identity, sizeof m), 0);
    EXPECT_FALSE(cspace_conversion_matrix(12345, space_id("Rec.2020"), m));
    EXPECT_EQ(std::memcmp(m, identity, sizeof m), 0);
}

TEST(ConfigurationSwitches, FalseUntilSet) {
    EXPECT_FALSE(sconfig_get_bool(4711));
    sconfig_set_bool(4711, true);
    EXPECT_TRUE(sconfig_get_bool(4711));
    sconfig_set_bool(4711, false);
    EXPECT_FALSE(sconfig_get_bool(4711));
}

}  // namespace
