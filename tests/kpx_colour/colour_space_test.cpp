// The colour-space converter plug-in: its lists and controls, the popup
// logic that follows a colour space with its default transfer function and
// announces the output's colour space, and conversions rendered through the
// host, checked against values computed here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "colour_support.h"
#include "kpx/node_data.h"

namespace {

const char* const kPlugin = "KpxColorSpace.kpx";
constexpr int kKeepEotfSwitch = 27;

// Walks the host's colour-space list by index, skips entries whose lookup returns a negative
// result, and returns the host id of the first entry whose label matches exactly. If none matches,
// it records a non-fatal failure and returns -1, so the calling test goes on and fails again at
// its own comparison.
int space_id(const char* label) {
    for (int i = 0; i < cspace_get_count(); ++i) {
        int id = -1;
        const char* name = nullptr;
        if (cspace_get_label_from_index(i, &id, &name) >= 0 && std::strcmp(name, label) == 0) return id;
    }
    ADD_FAILURE() << "no colour space " << label;
    return -1;
}

// Independent curves for the expected values.
double srgb_decode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
// SMPTE ST 2084 between cd/m2 and code values.
const double kM1 = 0.1593017578125, kM2 = 78.84375, kC1 = 0.8359375, kC2 = 18.8515625, kC3 = 18.6875;
// Normalises to PQ's 10000 cd/m2 peak, then applies the rational curve. For example, 10000 cd/m2
// gives y = 1 and (0.8359375 + 18.8515625) / (1 + 18.6875) = 1, so the code value is 1.
double pq_code(double nits) {
    double y = std::pow(nits / 10000.0, kM1);
    return std::pow((kC1 + kC2 * y) / (1 + kC3 * y), kM2);
}
// Inverse of pq_code. The max() keeps codes below the curve's zero point from giving pow a
// negative base, so code 0 gives 0 cd/m2. Code 1 gives p = 1 and 0.1640625 / 0.1640625 = 1, which
// is 10000 cd/m2.
double pq_nits(double code) {
    double p = std::pow(code, 1.0 / kM2);
    return 10000.0 * std::pow(std::max(p - kC1, 0.0) / (kC2 - kC3 * p), 1.0 / kM1);
}
// Linear 1.0 is SDR reference white, at the HDR reference white of 203 cd/m2
// (ITU-R BT.2408).
constexpr double kWhiteNits = 203.0;
// Scales linear light to absolute light before PQ coding. Linear 0.5 becomes 101.5 cd/m2; linear
// 1.0 becomes 203 cd/m2.
double pq_encode(double linear) { return pq_code(linear * kWhiteNits); }

// ITU-R BT.2100 HLG on a 1000 cd/m2 display: signal -> scene light (inverse
// OETF) -> display light through the OOTF (gamma 1.2 on the luminance).
const double kHa = 0.17883277, kHb = 1 - 4 * kHa, kHc = 0.5 - kHa * std::log(4 * kHa);
// Rec.2020 luminance weights for the OOTF. They sum to exactly 1, so a grey's luminance equals its
// channel value.
const double kY2100[3] = {0.2627, 0.6780, 0.0593};
// Inverse OETF. The square-law piece and the exponential piece meet at signal 0.5, which is scene
// light 1/12.
double hlg_scene(double v) { return v <= 0.5 ? v * v / 3 : (std::exp((v - kHc) / kHa) + kHb) / 12; }
// OETF, the inverse of hlg_scene. It switches pieces at scene light 1/12, where sqrt(3/12) = 0.5.
double hlg_signal(double e) { return e <= 1.0 / 12 ? std::sqrt(3 * e) : kHa * std::log(12 * e - kHb) + kHc; }
// Scene light per channel, then scene luminance, then display light = 1000 * Y^0.2 * E, which is
// the gamma 1.2 applied to luminance. For a grey at signal 0.75, E is about 0.265, and 1000 *
// 0.265^1.2 is about 203 cd/m2.
void hlg_to_nits(const double v[3], double nits[3]) {
    double e[3], y = 0;
    for (int c = 0; c < 3; ++c) y += kY2100[c] * (e[c] = hlg_scene(v[c]));
    for (int c = 0; c < 3; ++c) nits[c] = 1000.0 * std::pow(y, 0.2) * e[c];
}
// Reverses hlg_to_nits. Display luminance Yd is Ys^1.2, so scene light is the display light / 1000
// times Yd^(-0.2/1.2), and the OETF follows. A 1000 cd/m2 grey gives Y = 1, scene light 1 and
// signal 1.
void nits_to_hlg(const double nits[3], double v[3]) {
    double y = 0;
    for (int c = 0; c < 3; ++c) y += kY2100[c] * nits[c] / 1000.0;
    for (int c = 0; c < 3; ++c) v[c] = hlg_signal(nits[c] / 1000.0 * std::pow(y, -0.2 / 1.2));
}

// ITU-R BT.2087: Rec.709 to Rec.2020, four decimals.
const double kBt2087[3][3] = {{0.6274, 0.3293, 0.0433}, {0.0691, 0.9195, 0.0114}, {0.0164, 0.0880, 0.8956}};

// One captured AddPopup call: its item list, including the entry with a null label that ends it,
// and its key.
struct Recorded {
    std::vector<KPX_OPTION_ITEM> items;
    std::string key;
};
// Filled by record_popup in the order the plug-in adds popups; the test that reads it clears it
// first.
std::vector<Recorded> g_popups;
// Copy of the host's Ctrl suite with AddPopup replaced. It has static storage, so the pointer
// recording_suites hands out stays valid after the call.
KpxCtrlSuite g_recording_ctrl;

// Copies items up to and including the first entry with a null label; the list must contain such
// an entry or the loop runs past it. A null key is stored as an empty string. The call is then
// forwarded to the host's own AddPopup, so the control still exists.
int record_popup(const char* key, const char* label, const KPX_OPTION_ITEM* items, int selected) {
    Recorded r;
    r.key = key ? key : "";
    for (const KPX_OPTION_ITEM* item = items;; ++item) {
        r.items.push_back(*item);
        if (!item->label) break;
    }
    g_popups.push_back(r);
    return static_cast<KpxCtrlSuite*>(kpx_get_suite("Ctrl"))->AddPopup(key, label, items, selected);
}

// Suite lookup for bench.Node. Every name except "Ctrl" goes straight to the host. "Ctrl" gets a
// fresh copy of the host's suite, with AddPopup swapped, on each call.
void* recording_suites(const char* name) {
    if (std::strcmp(name, "Ctrl") != 0) return kpx_get_suite(name);
    g_recording_ctrl = *static_cast<KpxCtrlSuite*>(kpx_get_suite("Ctrl"));
    g_recording_ctrl.AddPopup = record_popup;
    return &g_recording_ctrl;
}

// Lookup that reports the NodeV2 suite as absent and passes every other name to the host.
void* without_nodev2(const char* name) { return std::strcmp(name, "NodeV2") == 0 ? nullptr : kpx_get_suite(name); }

class ColourSpace : public testing::Test {
protected:
    Bench bench;
    // Switches the keep-transfer-function setting off again, so a test that turned it on does not
    // change the defaults later tests see.
    void TearDown() override { sconfig_set_bool(kKeepEotfSwitch, false); }
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void. A failed creation is still recorded and returned as null.
    KpxFXNode* Node() {
        KpxFXNode* node = bench.Node(plugin(kPlugin));
        EXPECT_NE(node, nullptr);
        return node;
    }
    // Returns the value field of the selected popup entry, which
    // ListsCarryTheHostsIdsAndEndWithTheMarkedEntry shows is the host's id, or -1 when nothing is
    // selected. The key is assumed to exist.
    int Value(KpxFXNode* node, const char* key) {
        const KpxControl* c = node->Control(node->FindControl(key));
        return c->selected < 0 ? -1 : c->items[size_t(c->selected)].value;
    }
    // Renders `width` x `height` `pixels` through a node set to convert from
    // one space and transfer function to another.
    void Convert(int width, int height, const std::vector<float>& pixels, const char* gmut_in, const char* gamma_in,
                 const char* gmut_out, const char* gamma_out, Frame& frame) {
        KpxFXNode* source = bench.Pixels(width, height, pixels);
        KpxFXNode* node = Node();
        node->SetInputNode(0, source);
        // Each side's colour space is set before its transfer function, because choosing a space
        // replaces the transfer function with that space's default. The other order would lose
        // gamma_in and gamma_out.
        bench.Set(node, "gmut_in", gmut_in);
        bench.Set(node, "gamma_in", gamma_in);
        bench.Set(node, "gmut_out", gmut_out);
        bench.Set(node, "gamma_out", gamma_out);
        // A fatal failure here only leaves this helper, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test.
        ASSERT_TRUE(bench.Render(node, width, height, frame));
    }
    // The same for 2 x 2 pixels.
    void Convert(const std::vector<float>& pixels, const char* gmut_in, const char* gamma_in, const char* gmut_out,
                 const char* gamma_out, Frame& frame) {
        Convert(2, 2, pixels, gmut_in, gamma_in, gmut_out, gamma_out, frame);
    }
};

TEST_F(ColourSpace, RecordAndControls) {
    expect_record(plugin(kPlugin).Info(), {.category = "Effects", .name = "Colorspace Converter",
                                           .description = "Gamut and transfer function converter",
                                           .plugin_id = "ea44946a-64d4-4ea2-bea8-01e3b636b977", .flags = 240,
                                           .input_names = "None"});

    KpxFXNode* node = Node();
    ASSERT_NE(node, nullptr);
    // Expected layout: an input column 0 and an output column 2, each with a heading label in row
    // 0 and two popups below it.
    struct Want {
        KpxControlKind kind;
        const char* key;
        const char* label;
        float row, column;
    } want[] = {
        {KPX_CONTROL_LABEL, "", "Input", 0, 0},         {KPX_CONTROL_POPUP, "gmut_in", "Color:", 1, 0},
        {KPX_CONTROL_POPUP, "gamma_in", "EOTF:", 2, 0}, {KPX_CONTROL_LABEL, "", "Output", 0, 2},
        {KPX_CONTROL_POPUP, "gmut_out", "Color:", 1, 2}, {KPX_CONTROL_POPUP, "gamma_out", "EOTF:", 2, 2},
    };
    ASSERT_EQ(node->ControlCount(), 6);
    for (int i = 0; i < 6; ++i) {
        const KpxControl* c = node->Control(i);
        EXPECT_EQ(c->kind, want[i].kind) << i;
        EXPECT_EQ(c->key, want[i].key) << i;
        EXPECT_EQ(c->label, want[i].label) << i;
        EXPECT_EQ(c->row, want[i].row) << i;
        EXPECT_EQ(c->column, want[i].column) << i;
        EXPECT_EQ(c->width, 1.0f) << i;
        EXPECT_EQ(c->height, 1.0f) << i;
    }
    // A fresh instance shows entry 0 on both sides.
    for (const char* key : {"gmut_in", "gamma_in", "gmut_out", "gamma_out"})
        EXPECT_EQ(node->Control(node->FindControl(key))->selected, 0) << key;

    expect_capabilities(node, {1, 0xAA, 0xAA, 1});
    // Load and input changes are accepted; time mapping is declined.
    EXPECT_TRUE(action(node, KPX_ACTION_LOADED, nullptr));
    EXPECT_TRUE(action(node, KPX_ACTION_INPUTS_CHANGED, nullptr));
    EXPECT_FALSE(action(node, KPX_ACTION_MAP_TIME, nullptr));
    EXPECT_EQ(node->Data()->colour_space, -1) << "nothing announced at creation or load";
}

TEST_F(ColourSpace, ListsCarryTheHostsIdsAndEndWithTheMarkedEntry) {
    g_popups.clear();
    ASSERT_NE(bench.Node(plugin(kPlugin), recording_suites), nullptr);
    // One popup is expected per list control, recorded in creation order.
    ASSERT_EQ(g_popups.size(), 4u);
    struct List {
        int count;
        int (*entry)(int, int*, const char**);
    } lists[] = {{cspace_get_count(), cspace_get_label_from_index}, {eotf_get_count(), eotf_get_label_from_index}};
    // Even positions (gmut_in, gmut_out) hold colour-space lists and odd ones (gamma_in,
    // gamma_out) hold transfer functions. That is why p % 2 picks the list.
    for (size_t p = 0; p < 4; ++p) {
        const List& list = lists[p % 2];
        const std::vector<KPX_OPTION_ITEM>& items = g_popups[p].items;
        // Each list holds every host entry in host order plus one terminating entry.
        ASSERT_EQ(int(items.size()), list.count + 1) << g_popups[p].key;
        for (int i = 0; i < list.count; ++i) {
            int id = -1;
            const char* label = nullptr;
            ASSERT_GE(list.entry(i, &id, &label), 0);
            EXPECT_STREQ(items[size_t(i)].label, label);
            EXPECT_EQ(items[size_t(i)].value, id);
            EXPECT_EQ(items[size_t(i)].id, -1);
            EXPECT_EQ(items[size_t(i)].enabled, 1);
        }
        // The terminating entry has a null label, id -1, is disabled and has value -1.
        const KPX_OPTION_ITEM& end = items.back();
        EXPECT_EQ(end.label, nullptr);
        EXPECT_EQ(end.id, -1);
        EXPECT_EQ(end.enabled, 0);
        EXPECT_EQ(end.value, -1);
    }
}

TEST_F(ColourSpace, AColourSpaceBringsItsDefaultTransferFunction) {
    KpxFXNode* node = Node();
    // DCI-P3's default transfer function replaces the input's linear default.
    bench.Set(node, "gmut_in", "DCI-P3");
    EXPECT_EQ(Value(node, "gamma_in"), KR_TF_GAMMA26);
    EXPECT_EQ(node->Data()->colour_space, -1) << "an input change announces nothing";
    bench.Set(node, "gamma_in", "PQ (ST 2084)");
    EXPECT_EQ(node->Data()->colour_space, -1);

    // The output side both brings the default transfer function and announces space and function
    // in the node data.
    bench.Set(node, "gmut_out", "Display P3");
    EXPECT_EQ(Value(node, "gamma_out"), KR_TF_SRGB);
    EXPECT_EQ(node->Data()->colour_space, space_id("Display P3"));
    EXPECT_EQ(node->Data()->transfer_function, KR_TF_SRGB);

    bench.Set(node, "gamma_out", "HLG");
    EXPECT_EQ(node->Data()->colour_space, space_id("Display P3"));
    EXPECT_EQ(node->Data()->transfer_function, KR_TF_HLG);
    EXPECT_EQ(Value(node, "gamma_in"), KR_TF_PQ) << "the input side is left alone";
}

TEST_F(ColourSpace, WithTheSwitchOnTheTransferFunctionStays) {
    // With the switch on, a transfer function chosen before the colour space survives the space
    // change on both sides.
    sconfig_set_bool(kKeepEotfSwitch, true);
    KpxFXNode* node = Node();
    bench.Set(node, "gamma_in", "sRGB");
    bench.Set(node, "gmut_in", "Rec.2020");
    EXPECT_EQ(Value(node, "gamma_in"), KR_TF_SRGB);
    bench.Set(node, "gamma_out", "Gamma 2.2");
    bench.Set(node, "gmut_out", "ACES AP1");
    EXPECT_EQ(Value(node, "gamma_out"), KR_TF_GAMMA22);
    EXPECT_EQ(node->Data()->colour_space, space_id("ACES AP1"));
    EXPECT_EQ(node->Data()->transfer_function, KR_TF_GAMMA22);
}

TEST_F(ColourSpace, ChangesWithoutAControlChangeNothing) {
    KpxFXNode* node = Node();
    // None of these three actions carries a control id, so the popups keep their linear defaults
    // and nothing is announced.
    for (int code : {KPX_ACTION_RESET, KPX_ACTION_VALUES_CHANGED, KPX_ACTION_CONTROL_CHANGED})
        EXPECT_TRUE(action(node, code, nullptr)) << code;
    EXPECT_EQ(Value(node, "gamma_in"), KR_TF_LINEAR);
    EXPECT_EQ(Value(node, "gamma_out"), KR_TF_LINEAR);
    EXPECT_EQ(node->Data()->colour_space, -1);
    // Action 42 with the output popup's id behaves as a change of it.
    int32_t id = node->FindControl("gmut_out");
    EXPECT_TRUE(action(node, KPX_ACTION_VALUES_CHANGED, &id));
    // The announced space is the host id of the output popup's current entry, which is still entry
    // 0.
    EXPECT_EQ(node->Data()->colour_space, Value(node, "gmut_out"));
}

// A 2x2 input: four colours with alpha 0.5.
std::vector<float> swatches() {
    // Four RGBA pixels in row order, all with alpha 0.5 so the tests can check that alpha passes
    // unchanged.
    return {0.5f, 0.25f, 0.125f, 0.5f, 1.0f, 0.0f, 0.0f, 0.5f, 0.0f, 0.0f, 1.0f, 0.5f, 0.9f, 0.8f, 0.02f, 0.5f};
}

TEST_F(ColourSpace, EqualPairsCopyTheInput) {
    KpxFXNode* source = bench.Pixels(2, 2, swatches());
    KpxFXNode* node = Node();
    node->SetInputNode(0, source);
    Frame frame;
    ASSERT_TRUE(bench.Render(node, 2, 2, frame));
    // Exact equality, not a tolerance: both the default pair and an AP0/HLG pair must return the
    // input bit for bit.
    EXPECT_EQ(frame.rgba, swatches()) << "a fresh instance copies";
    bench.Set(node, "gmut_in", "ACES AP0");
    bench.Set(node, "gmut_out", "ACES AP0");
    bench.Set(node, "gamma_in", "HLG");
    bench.Set(node, "gamma_out", "HLG");
    ASSERT_TRUE(bench.Render(node, 2, 2, frame));
    EXPECT_EQ(frame.rgba, swatches());
}

// Linear Rec.709 to linear Rec.2020 must match the BT.2087 table within its four-decimal rounding.
// For example, the red swatch (1, 0, 0) should give (0.6274, 0.0691, 0.0164).
TEST_F(ColourSpace, GamutConversionMatchesThePublishedMatrix) {
    Frame frame;
    ASSERT_NO_FATAL_FAILURE(Convert(swatches(), "Rec.709", "Linear", "Rec.2020", "Linear", frame));
    std::vector<float> in = swatches();
    for (int p = 0; p < 4; ++p) {
        for (int r = 0; r < 3; ++r) {
            double want = 0;
            for (int c = 0; c < 3; ++c) want += kBt2087[r][c] * in[size_t(p * 4 + c)];
            EXPECT_NEAR(frame.rgba[size_t(p * 4 + r)], want, 1e-4) << "pixel " << p << " channel " << r;
        }
        EXPECT_EQ(frame.rgba[size_t(p * 4 + 3)], 0.5f) << "alpha passes";
    }
}

TEST_F(ColourSpace, TransferAndGamutTogether) {
    // sRGB-coded Rec.709 to PQ-coded Rec.2020.
    Frame frame;
    ASSERT_NO_FATAL_FAILURE(Convert(swatches(), "Rec.709", "sRGB", "Rec.2020", "PQ (ST 2084)", frame));
    double m[9];
    // The host's matrix must agree with the rounded table within 6e-5. It then serves as the
    // reference itself, so the table's rounding does not use up the 2e-5 tolerance below.
    ASSERT_TRUE(cspace_conversion_matrix(space_id("Rec.709"), space_id("Rec.2020"), m));
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) ASSERT_NEAR(m[r * 3 + c], kBt2087[r][c], 6e-5);
    std::vector<float> in = swatches();
    for (int p = 0; p < 4; ++p)
        for (int r = 0; r < 3; ++r) {
            double linear = 0;
            // Expected value: decode sRGB per channel, apply the matrix in linear light, then
            // PQ-encode with 1.0 at 203 cd/m2.
            for (int c = 0; c < 3; ++c) linear += m[r * 3 + c] * srgb_decode(in[size_t(p * 4 + c)]);
            EXPECT_NEAR(frame.rgba[size_t(p * 4 + r)], pq_encode(linear), 2e-5) << "pixel " << p << " channel " << r;
        }
}

// The encoder sets only gamma_out, so both gamuts stay at entry 0 and its input stays linear. The
// decoder sets only gamma_in, so the chain should return the input.
TEST_F(ColourSpace, ATransferChangeAloneGoesThroughTheConverterAndBack) {
    KpxFXNode* source = bench.Pixels(2, 2, swatches());
    KpxFXNode* encode = Node();
    encode->SetInputNode(0, source);
    bench.Set(encode, "gamma_out", "HLG");
    KpxFXNode* decode = Node();
    decode->SetInputNode(0, encode);
    bench.Set(decode, "gamma_in", "HLG");
    Frame encoded, decoded;
    ASSERT_TRUE(bench.Render(encode, 2, 2, encoded));
    // The first swatch as HLG: its display light through the inverse OOTF and the OETF.
    const double nits[3] = {0.5 * kWhiteNits, 0.25 * kWhiteNits, 0.125 * kWhiteNits};
    double hlg[3];
    nits_to_hlg(nits, hlg);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(encoded.rgba[size_t(c)], hlg[c], 1e-5) << c;
    ASSERT_TRUE(bench.Render(decode, 2, 2, decoded));
    std::vector<float> in = swatches();
    // The round trip is checked on all 16 values, alpha included.
    for (size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(decoded.rgba[i], in[i], 2e-5) << i;
}

// SDR, PQ and HLG meet at the published points: SDR white is the HDR
// reference white of 203 cd/m2, PQ 0.5807 and HLG 0.75 (ITU-R BT.2408), PQ's
// 1000 cd/m2 is HLG's peak (BT.2100); PQ code values past the curve's end
// stay finite.
TEST_F(ColourSpace, SdrPqAndHlgAgreeAtThePublishedPoints) {
    const double pq203 = pq_code(203), pq1000 = pq_code(1000);
    double nits75[3];
    const double v75[3] = {0.75, 0.75, 0.75};
    // A grey at HLG 0.75, used both as a check of the reference and as the expected light in the
    // HLG cases below.
    hlg_to_nits(v75, nits75);
    EXPECT_NEAR(nits75[0], 203, 0.2) << "HLG 75% is 203 cd/m2 on a 1000 cd/m2 display";
    struct Case {
        const char* name;
        const char* gamma_in;
        const char* gamma_out;
        float in;
        double want, tolerance;
    } cases[] = {
        {"SDR white to HLG", "BT.1886", "HLG", 1.0f, 0.75, 1e-3},
        {"SDR white to PQ", "BT.1886", "PQ (ST 2084)", 1.0f, pq203, 1e-5},
        {"PQ 203 cd/m2 to HLG", "PQ (ST 2084)", "HLG", float(pq203), 0.75, 1e-3},
        {"PQ 1000 cd/m2 to HLG", "PQ (ST 2084)", "HLG", float(pq1000), 1.0, 1e-4},
        {"PQ 203 cd/m2 to SDR", "PQ (ST 2084)", "BT.1886", float(pq203), 1.0, 1e-4},
        {"HLG 0.75 to PQ", "HLG", "PQ (ST 2084)", 0.75f, pq_code(nits75[0]), 1e-5},
        {"HLG 1.0 to PQ", "HLG", "PQ (ST 2084)", 1.0f, pq1000, 1e-5},
        {"HLG 0.75 to SDR", "HLG", "BT.1886", 0.75f, std::pow(nits75[0] / kWhiteNits, 1 / 2.4), 1e-5},
        {"HLG 0.75 to linear", "HLG", "Linear", 0.75f, nits75[0] / kWhiteNits, 1e-5},
        // Past PQ's peak the code value is taken as 1 (10000 cd/m2).
        {"PQ 1.5 to SDR", "PQ (ST 2084)", "BT.1886", 1.5f, std::pow(10000 / kWhiteNits, 1 / 2.4), 1e-4},
        {"PQ 1.99 to SDR", "PQ (ST 2084)", "BT.1886", 1.99f, std::pow(10000 / kWhiteNits, 1 / 2.4), 1e-4},
        {"PQ 2.5 to SDR", "PQ (ST 2084)", "BT.1886", 2.5f, std::pow(10000 / kWhiteNits, 1 / 2.4), 1e-4},
        {"PQ 40 to PQ", "PQ (ST 2084)", "Gamma 2.6", 40.0f, std::pow(10000 / kWhiteNits, 1 / 2.6), 1e-4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A grey, and the same code value in one channel of a colour (whose
        // other channels must not catch a fault of this one).
        std::vector<float> rgba = {c.in, c.in, c.in, 1, c.in, 0.25f, 0.125f, 1};
        Frame frame;
        ASSERT_NO_FATAL_FAILURE(Convert(2, 1, rgba, "Rec.2020", c.gamma_in, "Rec.2020", c.gamma_out, frame));
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(frame.rgba[size_t(ch)], c.want, c.tolerance) << "channel " << ch;
        // The second pixel is checked only for finite values, all four channels.
        for (int ch = 0; ch < 4; ++ch) EXPECT_TRUE(std::isfinite(frame.rgba[size_t(4 + ch)])) << "channel " << ch;
    }
}

// Colours (not only greys) between PQ and HLG follow BT.2100's OOTF on the
// luminance, both ways; seeded random colours within both signals' range.
TEST_F(ColourSpace, PqAndHlgColoursMatchTheReference) {
    // A fixed seed makes the colours repeat from run to run with the same C library.
    std::srand(2100);
    auto random = [] { return double(std::rand()) / RAND_MAX; };
    const int count = 16;
    std::vector<float> hlg_in, pq_in;
    for (int i = 0; i < count; ++i) {
        // HLG signals drawn from 0.05 to 1.
        double v[3] = {0.05 + 0.95 * random(), 0.05 + 0.95 * random(), 0.05 + 0.95 * random()};
        for (int c = 0; c < 3; ++c) hlg_in.push_back(float(v[c]));
        hlg_in.push_back(1);
        // PQ colours drawn from 0 to 1000 cd/m2, HLG's peak. Squaring the uniform draw puts more
        // samples at low light.
        for (int c = 0; c < 3; ++c) pq_in.push_back(float(pq_code(1000 * std::pow(random(), 2.0))));
        pq_in.push_back(1);
    }
    struct Case {
        const char* gamma_in;
        const char* gamma_out;
        const std::vector<float>* in;
    } cases[] = {{"HLG", "PQ (ST 2084)", &hlg_in}, {"PQ (ST 2084)", "HLG", &pq_in}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.gamma_in) + " to " + c.gamma_out);
        Frame frame;
        ASSERT_NO_FATAL_FAILURE(Convert(count, 1, *c.in, "Rec.2020", c.gamma_in, "Rec.2020", c.gamma_out, frame));
        for (int i = 0; i < count; ++i) {
            double in[3], nits[3], want[3];
            for (int ch = 0; ch < 3; ++ch) in[ch] = (*c.in)[size_t(i * 4 + ch)];
            // The pointer tells which way the case converts: HLG input goes through the OOTF to
            // PQ, and PQ input goes through the inverse OOTF to HLG.
            if (c.in == &hlg_in) {
                hlg_to_nits(in, nits);
                for (int ch = 0; ch < 3; ++ch) want[ch] = pq_code(nits[ch]);
            } else {
                for (int ch = 0; ch < 3; ++ch) nits[ch] = pq_nits(in[ch]);
                nits_to_hlg(nits, want);
            }
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_NEAR(frame.rgba[size_t(i * 4 + ch)], want[ch], 5e-5) << "pixel " << i << " channel " << ch;
        }
    }
}

// HLG signals far past 1.0 (scene light far above the nominal range, as a
// grade makes): greys from the nominal range up to the largest float, seeded,
// through every transfer function and with and without a change of gamut.
// Every output is finite and none falls as the signal grows; light far above
// HLG's range encodes the same way; a NaN pixel touches no other pixel.
TEST_F(ColourSpace, HlgFarPastItsRangeStaysFiniteAndNeverFalls) {
    std::mt19937 rng(2100);
    std::uniform_real_distribution<double> exponent(0.0, 38.0);
    // Ascending greys: the nominal range, the float limits of the curve, and
    // seeded values between 1 and 1e38.
    std::vector<double> codes = {0.25, 0.5, 1.0, 2.0, 8.0, 13.0, 13.9, 14.0, 16.4, 16.5, 88.0, 1e6, 3.4e38};
    std::vector<double> light = {0.5, 1.0, 4.926, 100.0, 1e10, 1e30, 1e36, 3.4e38};
    // Nineteen seeded powers of ten are added to each list. Both lists are then sorted, because
    // the check below compares each pixel with its left neighbour.
    for (int i = 0; i < 19; ++i) {
        codes.push_back(std::pow(10.0, exponent(rng)));
        light.push_back(std::pow(10.0, exponent(rng)));
    }
    std::sort(codes.begin(), codes.end());
    std::sort(light.begin(), light.end());
    // Each value becomes an opaque grey pixel; 3.4e38 still fits in a float.
    auto greys = [](const std::vector<double>& values) {
        std::vector<float> rgba;
        for (double v : values) rgba.insert(rgba.end(), {float(v), float(v), float(v), 1.0f});
        return rgba;
    };
    struct Case {
        const char* gmut_out;
        const char* gamma_in;
        const char* gamma_out;
        const std::vector<double>* values;
    };
    std::vector<Case> cases;
    // For each output gamut there are six cases from HLG and three to HLG, eighteen in all. Linear
    // input uses the light list and the others use the code list.
    for (const char* gmut_out : {"Rec.2020", "Rec.709"}) {
        for (const char* gamma_out : {"Linear", "sRGB", "PQ (ST 2084)", "BT.1886", "Gamma 2.6", "HLG"})
            cases.push_back({gmut_out, "HLG", gamma_out, &codes});
        for (const char* gamma_in : {"Linear", "PQ (ST 2084)", "sRGB"})
            cases.push_back({gmut_out, gamma_in, "HLG", gamma_in == std::string("Linear") ? &light : &codes});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.gamma_in) + " Rec.2020 to " + c.gamma_out + " " + c.gmut_out);
        const std::vector<float> in = greys(*c.values);
        const int count = int(c.values->size());
        Frame frame;
        ASSERT_NO_FATAL_FAILURE(Convert(count, 1, in, "Rec.2020", c.gamma_in, c.gmut_out, c.gamma_out, frame));
        for (int i = 0; i < count; ++i)
            for (int ch = 0; ch < 3; ++ch) {
                const float out = frame.rgba[size_t(i * 4 + ch)];
                EXPECT_TRUE(std::isfinite(out)) << "input " << (*c.values)[size_t(i)] << " channel " << ch;
                // The first pixel has no neighbour to compare against.
                if (i == 0) continue;
                const float before = frame.rgba[size_t((i - 1) * 4 + ch)];
                // A drop of up to 1e-5 of the previous value is allowed for float rounding; fabs
                // keeps the margin below a negative value too.
                EXPECT_GE(out, before - 1e-5f * std::fabs(before))
                    << "falls from " << (*c.values)[size_t(i - 1)] << " to " << (*c.values)[size_t(i)] << " channel "
                    << ch;
            }
        // The same row with one channel of one pixel NaN: only that pixel
        // may change.
        std::vector<float> with_nan = in;
        // The NaN goes into the green channel of the middle pixel.
        const int hole = count / 2;
        with_nan[size_t(hole * 4 + 1)] = std::numeric_limits<float>::quiet_NaN();
        Frame holed;
        ASSERT_NO_FATAL_FAILURE(
            Convert(count, 1, with_nan, "Rec.2020", c.gamma_in, c.gmut_out, c.gamma_out, holed));
        // Every other pixel must match the NaN-free render exactly, alpha included.
        for (int i = 0; i < count; ++i) {
            if (i == hole) continue;
            for (int ch = 0; ch < 4; ++ch)
                EXPECT_EQ(holed.rgba[size_t(i * 4 + ch)], frame.rgba[size_t(i * 4 + ch)])
                    << "pixel " << i << " channel " << ch << " beside the NaN pixel";
        }
    }
    // Colours: one channel far past the range, the others within it.
    std::vector<float> colours;
    // Two pixels per code: the large value in red, then in blue, with the other channels within
    // range.
    for (double v : codes) {
        colours.insert(colours.end(), {float(v), 0.5f, 0.25f, 1.0f});
        colours.insert(colours.end(), {0.25f, 0.5f, float(v), 1.0f});
    }
    for (const char* gamma_out : {"Linear", "sRGB", "PQ (ST 2084)", "HLG"}) {
        SCOPED_TRACE(std::string("colours to ") + gamma_out);
        Frame frame;
        const int count = int(colours.size() / 4);
        // HLG Rec.2020 to Rec.709; these colours are checked only for finite values, not for
        // order.
        ASSERT_NO_FATAL_FAILURE(Convert(count, 1, colours, "Rec.2020", "HLG", "Rec.709", gamma_out, frame));
        for (size_t i = 0; i < frame.rgba.size(); ++i) EXPECT_TRUE(std::isfinite(frame.rgba[i])) << "value " << i;
    }
}

TEST_F(ColourSpace, AnInputWithoutAlphaComesOutOpaque) {
    // Texels with alpha 0.25 in a texture whose format says it has no alpha.
    const float rgba[] = {0.2f, 0.4f, 0.6f, 0.25f};
    TextureRef* texture = TextureRef::FromPixels(1, 1, 4, IMAGE_DEPTH_FLOAT, rgba);
    ASSERT_NE(texture, nullptr);
    // Clearing the alpha flag makes the 0.25 in the texels something the node must ignore.
    texture->Format()->flags &= ~IMAGE_FLAG_ALPHA;
    KpxFXNode* image = KpxFXNode::NewImageNode(1, 1);
    image->AddFrame(texture);
    KpxFXNode* node = Node();
    node->SetInputNode(0, image);
    bench.Set(node, "gmut_out", "ACES AP1");
    Frame frame;
    // The result is kept in a variable so the cleanup below runs before ASSERT_TRUE can return
    // early.
    bool rendered = bench.Render(node, 1, 1, frame);
    // The node's input is cleared before the image node is deleted, so the node holds no pointer
    // to it.
    node->SetInputNode(0, nullptr);
    delete image;
    ASSERT_TRUE(rendered);
    EXPECT_EQ(frame.rgba[3], 1.0f);
}

TEST_F(ColourSpace, WithoutAnInputNothingIsDrawn) {
    KpxFXNode* node = Node();
    Frame frame;
    ASSERT_TRUE(bench.Render(node, 2, 2, frame));
    // Every value must be zero, alpha included.
    for (float v : frame.rgba) EXPECT_EQ(v, 0.0f);
}

TEST_F(ColourSpace, AMissingSuiteGivesNoInstance) {
    // The flag starts true, so the test shows that a failed creation sets it to false.
    bool created = true;
    EXPECT_EQ(bench.Node(plugin(kPlugin), without_nodev2, &created), nullptr);
    EXPECT_FALSE(created);
    KpxInformation info = *plugin(kPlugin).Info();
    // Destroy must still succeed when no instance was ever created.
    EXPECT_TRUE(plugin(kPlugin).Entry()(&info, KPX_ACTION_DESTROY, nullptr));
}

}  // namespace
