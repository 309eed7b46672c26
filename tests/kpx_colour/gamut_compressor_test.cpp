// The ACES gamut compressor: colours rendered through the real host and read
// back, against the compression computed here in double precision with the
// published AP0 <-> AP1 matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "colour_support.h"

namespace {

// Every node in these tests loads this plug-in through plugin(), including the contract tests that
// check its record and entry point.
const char* const kPlugin = "KpxGamutCompressor.kpx";

// Published ACES conversion matrices (row-major).
const double kAp0ToAp1[9] = {1.4514393161, -0.2365107469, -0.2149285693, -0.0765537734, 1.1762296998,
                             -0.0996759264, 0.0083161484,  -0.0060324498, 0.9977163014};
// The tests build every input and every expectation with this AP1 to AP0 matrix; kAp0ToAp1 is used
// only to read rendered pixels back into AP1 in the limit test.
const double kAp1ToAp0[9] = {0.6954522414, 0.1406786965, 0.1638690622, 0.0447945634, 0.8596711185,
                             0.0955343182, -0.0055258826, 0.0040252103, 1.0015006723};

// A plain array so that mul can index the three channels in a loop.
struct Vec3 {
    double v[3];
};

// Multiplies the row-major 3x3 matrix m by c taken as a column vector: channel i is m[3i]·c0 +
// m[3i+1]·c1 + m[3i+2]·c2.
Vec3 mul(const double* m, const Vec3& c) {
    Vec3 r{};
    for (int i = 0; i < 3; ++i) r.v[i] = m[i * 3] * c.v[0] + m[i * 3 + 1] * c.v[1] + m[i * 3 + 2] * c.v[2];
    return r;
}

// Per AP1 channel (red, green, blue): distances below kThreshold pass unchanged, and a distance
// equal to kLimit is mapped to exactly 1, the gamut boundary. kPower sets how sharply the curve
// bends between the two.
const double kLimit[3] = {1.147, 1.264, 1.312};
const double kThreshold[3] = {0.815, 0.803, 0.880};
const double kPower = 1.2;

// Solves the forward curve for the scale s that sends distance l to 1: from t +
// (l-t)/(1+((l-t)/s)^p)^(1/p) = 1 follows s = (l-t)/(((1-t)/(l-t))^(-p) - 1)^(1/p). For red, l-t =
// 0.332 and (1-t)/(l-t) ≈ 0.557, giving s ≈ 0.327, so t + s ≈ 1.142.
double scale(int channel) {
    const double l = kLimit[channel], t = kThreshold[channel];
    return (l - t) / std::pow(std::pow((1 - t) / (l - t), -kPower) - 1, 1 / kPower);
}

// The expected AP0 output for an AP1 colour (the input is its AP0 form).
Vec3 expected_from_ap1(const Vec3& ap1, bool inverse) {
    // The largest AP1 channel is the achromatic value that every distance is measured from.
    double ach = std::max(ap1.v[0], std::max(ap1.v[1], ap1.v[2]));
    Vec3 out{};
    for (int c = 0; c < 3; ++c) {
        // A channel's distance is its gap below the achromatic value, relative to that value's
        // magnitude. For (1.0, 0.2, -0.1) this gives (0, 0.8, 1.1), so only blue (1.1 ≥ 0.880) is
        // compressed. For the all-negative case (-0.1, -0.2, -0.3), fabs keeps the distances
        // positive: (0, 1, 2). Black takes the zero branch, so every distance is 0 and the output
        // is 0.
        double d = ach == 0 ? 0 : (ach - ap1.v[c]) / std::fabs(ach);
        const double t = kThreshold[c], s = scale(c);
        double nd = d;
        if (d >= t) {
            if (!inverse) {
                // The forward curve rises from t with slope 1 and approaches t + s without
                // reaching it.
                nd = t + (d - t) / std::pow(1 + std::pow((d - t) / s, kPower), 1 / kPower);
            } else if (d < t + s) {
                double q = std::pow((d - t) / s, kPower);
                nd = t + s * std::pow(-(q / (q - 1)), 1 / kPower);
            }
        }
        // Rebuilds the channel from its new distance, then converts to AP0, the space in which the
        // plug-in's output is compared.
        out.v[c] = ach - nd * std::fabs(ach);
    }
    return mul(kAp1ToAp0, out);
}

// One row of pixels, each the AP0 form of an AP1 colour.
std::vector<float> row_of(const std::vector<Vec3>& ap1) {
    // Alpha is 0.25 so that the forward test can see the plug-in replace it with 1.
    std::vector<float> rgba;
    for (const Vec3& c : ap1) {
        Vec3 ap0 = mul(kAp1ToAp0, c);
        rgba.insert(rgba.end(), {float(ap0.v[0]), float(ap0.v[1]), float(ap0.v[2]), 0.25f});
    }
    return rgba;
}

// Cases in AP1: inside the thresholds, beyond them, beyond the limits, black
// and an all-negative colour.
const std::vector<Vec3> kCases = {
    {{0.5, 0.4, 0.3}},    {{0.18, 0.18, 0.18}}, {{1.0, 0.25, 0.15}},  {{1.0, 0.2, -0.1}},
    {{0.2, 1.0, -0.3}},   {{-0.2, 0.5, 1.0}},   {{1.0, -0.5, 0.5}},   {{0.0, 0.0, 0.0}},
    {{-0.1, -0.2, -0.3}}, {{4.0, 0.1, 0.2}},    {{0.8, 0.9, 0.95}},  {{2.0, 2.0, -1.0}},
};

// Each test gets a fresh bench and a source node holding one row of all kCases, one pixel per case
// in order, so frame.at(i, 0) is case i.
class GamutCompressor : public testing::Test {
protected:
    Bench bench;
    KpxFXNode* source = nullptr;
    void SetUp() override {
        source = bench.Pixels(int(kCases.size()), 1, row_of(kCases));
        ASSERT_NE(source, nullptr);
    }
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void; a caller receives nullptr when the node cannot be made. The compressor runs
    // forward unless the "inverseOnOff" checkbox is set on.
    KpxFXNode* Compressor(KpxFXNode* input, bool inverse) {
        KpxFXNode* node = bench.Node(plugin(kPlugin));
        EXPECT_NE(node, nullptr);
        if (!node) return nullptr;
        node->SetInputNode(0, input);
        if (inverse) bench.Set(node, "inverseOnOff", "on");
        return node;
    }
};

TEST_F(GamutCompressor, ForwardCompressesDistancesBeyondTheThresholds) {
    KpxFXNode* node = Compressor(source, false);
    Frame frame;
    ASSERT_TRUE(bench.Render(node, int(kCases.size()), 1, frame));
    for (size_t i = 0; i < kCases.size(); ++i) {
        Vec3 want = expected_from_ap1(kCases[i], false);
        const float* got = frame.at(int(i), 0);
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(got[c], want.v[c], 2e-4 * std::max(1.0, std::fabs(want.v[c]))) << "case " << i << " channel " << c;
        EXPECT_EQ(got[3], 1.0f) << "alpha of case " << i;
    }
}

TEST_F(GamutCompressor, InGamutColoursAndBlackPassUnchanged) {
    KpxFXNode* node = Compressor(source, false);
    Frame frame;
    ASSERT_TRUE(bench.Render(node, int(kCases.size()), 1, frame));
    // These cases keep every distance under its threshold. Case 2 gives (0, 0.75, 0.85) against
    // 0.803 and 0.880; case 10 has achromatic 0.95 and distances near (0.158, 0.053, 0); case 7 is
    // black.
    for (size_t i : {size_t(0), size_t(1), size_t(2), size_t(7), size_t(10)}) {
        Vec3 ap0 = mul(kAp1ToAp0, kCases[i]);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(frame.at(int(i), 0)[c], ap0.v[c], 1e-5) << "case " << i;
    }
    EXPECT_EQ(frame.at(7, 0)[0], 0.0f);
}

// With an achromatic value of 1, a distance of kLimit[i] on channel i maps to distance 1, so that
// channel ends at 1 - 1·1 = 0 in AP1 after converting the output back.
TEST_F(GamutCompressor, ADistanceAtTheLimitLandsOnTheGamutBoundary) {
    // Each channel at its limit distance from a white achromatic value of 1.
    std::vector<Vec3> limits = {{{1 - kLimit[0], 1, 1}}, {{1, 1 - kLimit[1], 1}}, {{1, 1, 1 - kLimit[2]}}};
    KpxFXNode* input = bench.Pixels(3, 1, row_of(limits));
    KpxFXNode* node = Compressor(input, false);
    Frame frame;
    ASSERT_TRUE(bench.Render(node, 3, 1, frame));
    for (int i = 0; i < 3; ++i) {
        const float* p = frame.at(i, 0);
        Vec3 ap1 = mul(kAp0ToAp1, Vec3{{p[0], p[1], p[2]}});
        EXPECT_NEAR(ap1.v[i], 0.0, 1e-4) << "channel " << i;
    }
}

// Chains forward into inverse. Every case, including (2, 2, -1) whose blue distance 1.5 exceeds
// the limit, leaves the forward curve below t + s, so it can be inverted. The tolerance is ten
// times the forward test's.
TEST_F(GamutCompressor, InverseUndoesTheForwardCompression) {
    KpxFXNode* forward = Compressor(source, false);
    KpxFXNode* inverse = Compressor(forward, true);
    Frame frame;
    ASSERT_TRUE(bench.Render(inverse, int(kCases.size()), 1, frame));
    for (size_t i = 0; i < kCases.size(); ++i) {
        Vec3 ap0 = mul(kAp1ToAp0, kCases[i]);
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(frame.at(int(i), 0)[c], ap0.v[c], 2e-3 * std::max(1.0, std::fabs(ap0.v[c])))
                << "case " << i << " channel " << c;
    }
}

TEST_F(GamutCompressor, InverseLeavesDistancesBeyondThresholdPlusScale) {
    // Red 1.3 from the axis: beyond 0.815 + scale (about 1.142), which the
    // forward curve never produces.
    ASSERT_GT(1.3, kThreshold[0] + scale(0));
    std::vector<Vec3> beyond = {{{-0.3, 1, 1}}, {{1, 1, 1 - 1.5}}};
    ASSERT_GT(1.5, kThreshold[2] + scale(2));
    KpxFXNode* input = bench.Pixels(2, 1, row_of(beyond));
    KpxFXNode* node = Compressor(input, true);
    Frame frame;
    ASSERT_TRUE(bench.Render(node, 2, 1, frame));
    for (int i = 0; i < 2; ++i) {
        Vec3 ap0 = mul(kAp1ToAp0, beyond[size_t(i)]);
        Vec3 want = expected_from_ap1(beyond[size_t(i)], true);
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(frame.at(i, 0)[c], ap0.v[c], 1e-5);
            EXPECT_NEAR(want.v[c], ap0.v[c], 1e-9);
        }
    }
}

// With no input node, a 4x2 render must come out all zero, alpha included.
TEST_F(GamutCompressor, WithoutAnInputTheTargetIsClearedToTransparent) {
    KpxFXNode* node = bench.Node(plugin(kPlugin));
    ASSERT_NE(node, nullptr);
    Frame frame;
    ASSERT_TRUE(bench.Render(node, 4, 2, frame));
    for (float v : frame.rgba) EXPECT_EQ(v, 0.0f);
}

// The plug-in exposes one checkbox, off by default, and a control change returns false.
TEST(GamutCompressorContract, RecordControlAndCapabilities) {
    expect_record(plugin(kPlugin).Info(), {.category = "Color", .name = "ACES Gamut Compressor",
                                           .description = "This plugin compresses AP0 to AP1",
                                           .plugin_id = "EA052C89-3A9C-45D3-A1E2-D1274320B70A", .flags = 176,
                                           .input_names = "Input One"});

    Bench bench;
    KpxFXNode* node = bench.Node(plugin(kPlugin));
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->ControlCount(), 1);
    const KpxControl* box = node->Control(0);
    EXPECT_EQ(box->kind, KPX_CONTROL_CHECKBOX);
    EXPECT_EQ(box->key, "inverseOnOff");
    EXPECT_EQ(box->label, "Inverse");
    EXPECT_FALSE(box->bool_value);
    EXPECT_EQ(box->width, 0.0f);  // never placed: the host lays it out

    expect_capabilities(node, {1, 0xAA, 0xAA, 0xAA});
    EXPECT_FALSE(action(node, KPX_ACTION_CONTROL_CHANGED, nullptr));
}

// The host's suites except "Ovl".
void* without_ovl(const char* name) { return std::strcmp(name, "Ovl") == 0 ? nullptr : kpx_get_suite(name); }

// The "gamut_compressor" shader_cache entry is expected to live while any instance exists and to
// disappear with the last one.
TEST(GamutCompressorContract, TheProgramIsReleasedWithTheLastInstanceOnly) {
    Bench bench;
    KpxFXNode* input = bench.Pixels(2, 2, std::vector<float>(16, 0.5f));
    KpxFXNode* first = bench.Node(plugin(kPlugin));
    KpxFXNode* second = bench.Node(plugin(kPlugin));
    ASSERT_TRUE(first && second);
    first->SetInputNode(0, input);
    second->SetInputNode(0, input);
    Frame frame;
    ASSERT_TRUE(bench.Render(first, 2, 2, frame));
    ASSERT_TRUE(bench.Render(second, 2, 2, frame));
    EXPECT_NE(krgfxw::shader_cache::peek("gamut_compressor"), nullptr);

    // A creation that fails for a missing suite leaves no instance and does
    // not disturb the count of live ones.
    bool created = true;
    bench.Node(plugin(kPlugin), without_ovl, &created);
    EXPECT_FALSE(created);

    bench.Destroy(first);
    EXPECT_NE(krgfxw::shader_cache::peek("gamut_compressor"), nullptr);
    bench.Destroy(second);
    EXPECT_EQ(krgfxw::shader_cache::peek("gamut_compressor"), nullptr);

    // A new instance fetches it again.
    KpxFXNode* third = bench.Node(plugin(kPlugin));
    third->SetInputNode(0, input);
    ASSERT_TRUE(bench.Render(third, 2, 2, frame));
    // AP0 grey stays grey in AP1 (each kAp0ToAp1 row sums to 1), so every distance is 0 and 0.5
    // passes through; this shows the refetched program renders.
    EXPECT_NEAR(frame.at(0, 0)[0], 0.5f, 1e-5);
    EXPECT_NE(krgfxw::shader_cache::peek("gamut_compressor"), nullptr);
    bench.Destroy(third);
    EXPECT_EQ(krgfxw::shader_cache::peek("gamut_compressor"), nullptr);
}

// Calling the entry point with KPX_ACTION_DESTROY when no instance was created must succeed and
// leave instance null.
TEST(GamutCompressorContract, DestroyWithoutInstanceIsHandled) {
    KpxInformation info = *plugin(kPlugin).Info();
    info.get_suite = kpx_get_suite;
    EXPECT_TRUE(plugin(kPlugin).Entry()(&info, KPX_ACTION_DESTROY, nullptr));
    EXPECT_EQ(info.instance, nullptr);
}

}  // namespace
