// The four plug-ins' description records, creation with a suite missing
// (which leaves no instance behind) and the actions every one answers.
#include <gtest/gtest.h>

#include <cstring>

#include "plugin_support.h"

namespace {

class Records : public testing::TestWithParam<PluginRecord> {};

TEST_P(Records, MatchTheTable) { expect_record(plugin(GetParam().file).Info(), GetParam().want); }

const PluginRecord kRecords[] = {
    {"KpxMatteWrap.kpx",
     {.category = "Effects", .name = "Matte Wrap", .description = "Generate a matte for a light wrap effect",
      .plugin_id = "1bede1e5-8dd8-4193-ab2c-172c4cdc0e03", .flags = 64, .input_names = "Source Matte"}},
    {"KpxCheckerboard.kpx",
     {.category = "Effects", .name = "Test Pattern", .description = "Display Test Pattern",
      .plugin_id = "01CB9451-EF1A-4B7C-AE9C-8A0486E1993C", .flags = 32, .min_inputs = 0, .input_names = "Background"}},
    {"KpxVideowall.kpx",
     {.category = "Effects", .name = "Videowall", .description = "Creates a videowall image of all inputs",
      .plugin_id = "94F2DF40-D364-4EAB-8C85-851A2859A8F0", .flags = 32, .min_inputs = 0, .max_inputs = 16,
      .input_names = "I1,I2,I3,I4,I5,I6,I7,I8,I9,I10,I11,I12,I13,I14,I15,I16"}},
    {"KpxStereoGenerator.kpx",
     {.category = "Generators", .name = "Stereo Generator", .description = "Generate stereo output patterns",
      .plugin_id = "C2548BC7-E591-44F2-A61E-35E97E8D1F7B", .flags = 48, .max_inputs = 2, .input_names = "Left,Right"}},
};
INSTANTIATE_TEST_SUITE_P(Plugins, Records, testing::ValuesIn(kRecords));

// get_suite of a host that lacks one suite.
const char* g_missing = nullptr;
void* lacking_get_suite(const char* name) {
    if (name && g_missing && std::strcmp(name, g_missing) == 0) return nullptr;
    return kpx_get_suite(name);
}

// A node of `copy` whose host lacks the suite `missing`.
KpxFXNode* node_lacking(const kpxhost::Plugin& copy, const char* missing) {
    KpxFXNode* node = KpxFXNode::NewPluginNode(copy.Info(), copy.Entry());
    if (node) {
        g_missing = missing;
        node->GetInformation()->get_suite = lacking_get_suite;
    }
    return node;
}

// Whether a host of version 7.0 creates an instance of `node`.
bool create(KpxFXNode* node) {
    KpxHostVersion version{7, 0};
    return node->LumethAction(node->GetInformation(), KPX_ACTION_CREATE, &version);
}

struct MissingCase {
    const char* file;
    const char* missing;
    const char* message;  // "" when the plug-in fails silently
};

class MissingSuite : public testing::TestWithParam<MissingCase> {};

TEST_P(MissingSuite, CreationFailsAndLeavesNoInstance) {
    const MissingCase& c = GetParam();
    Bench bench;
    // A fresh copy: the suites are fetched once per loaded library.
    auto copy = fresh_copy(c.file);
    ASSERT_NE(copy, nullptr);
    KpxFXNode* node = node_lacking(*copy, c.missing);
    ASSERT_NE(node, nullptr);
    {
        MessageCapture messages;
        EXPECT_FALSE(create(node));
        EXPECT_EQ(node->GetInformation()->instance, nullptr);
        if (*c.message) {
            EXPECT_TRUE(messages.Contains(c.message)) << c.file;
        } else {
            EXPECT_TRUE(messages.lines.empty()) << messages.lines.front().second;
        }
    }
    // With the suite back, the same library makes instances as usual.
    g_missing = nullptr;
    EXPECT_TRUE(create(node));
    EXPECT_NE(node->GetInformation()->instance, nullptr);
    EXPECT_TRUE(node->Destroy());
    EXPECT_EQ(node->GetInformation()->instance, nullptr);
    delete node;
}

INSTANTIATE_TEST_SUITE_P(
    Plugins, MissingSuite,
    testing::Values(MissingCase{"KpxMatteWrap.kpx", "GFX", "KpxMatteWrap: Failed to fetch suites"},
                    MissingCase{"KpxMatteWrap.kpx", "Log", ""},
                    MissingCase{"KpxCheckerboard.kpx", "Font", "KpxTestPattern: Failed to fetch suites"},
                    MissingCase{"KpxCheckerboard.kpx", "NodeV2", "KpxTestPattern: Failed to fetch suites"},
                    MissingCase{"KpxVideowall.kpx", "Ctrl", ""},
                    MissingCase{"KpxVideowall.kpx", "Log", ""},
                    MissingCase{"KpxStereoGenerator.kpx", "NodeV2", ""},
                    MissingCase{"KpxStereoGenerator.kpx", "GFX", ""}));

class CommonActions : public testing::TestWithParam<const char*> {};

TEST_P(CommonActions, CapabilitiesDestroyAndUnknownActions) {
    Bench bench;
    KpxFXNode* node = bench.Node(plugin(GetParam()));
    ASSERT_NE(node, nullptr);
    KpxInformation* info = node->GetInformation();
    uint8_t caps[4] = {7, 7, 7, 7};
    EXPECT_TRUE(node->LumethAction(info, KPX_ACTION_QUERY_CAPS, caps));
    EXPECT_EQ(caps[0], 1);
    EXPECT_EQ(caps[1], 7);
    EXPECT_EQ(caps[2], 7);
    EXPECT_EQ(caps[3], 1);
    EXPECT_FALSE(node->LumethAction(info, KPX_ACTION_TICK, nullptr));
    EXPECT_FALSE(node->LumethAction(info, KPX_ACTION_MAP_TIME, nullptr));
    EXPECT_TRUE(node->Destroy());
    EXPECT_EQ(info->instance, nullptr);
    // Action 1 without an instance succeeds.
    EXPECT_TRUE(node->Destroy());
}

INSTANTIATE_TEST_SUITE_P(Plugins, CommonActions,
                         testing::Values("KpxMatteWrap.kpx", "KpxCheckerboard.kpx", "KpxVideowall.kpx",
                                         "KpxStereoGenerator.kpx"));

}  // namespace

// A creation that fails because the host refuses a suite must leave the
// instances that already live untouched: they still render, and render the
// same picture.
struct LiveCase {
    const char* file;
    const char* missing;
};

class FailedCreation : public testing::TestWithParam<LiveCase> {};

TEST_P(FailedCreation, LeavesALiveInstanceRendering) {
    const LiveCase& c = GetParam();
    auto copy = fresh_copy(c.file);  // outlives the bench's nodes
    ASSERT_NE(copy, nullptr);
    Bench bench;
    KpxFXNode* source = bench.Solid(16, 16, {0.25f, 0.5f, 0.75f, 1});
    KpxFXNode* live = bench.Node(*copy);
    ASSERT_TRUE(source && live);
    live->SetInputNode(0, source);
    Frame before;
    ASSERT_TRUE(bench.Render(live, 16, 16, before));

    KpxFXNode* refused = node_lacking(*copy, c.missing);
    ASSERT_NE(refused, nullptr);
    {
        MessageCapture messages;
        EXPECT_FALSE(create(refused));
    }
    g_missing = nullptr;
    refused->Destroy();
    delete refused;

    Frame after;
    ASSERT_TRUE(bench.Render(live, 16, 16, after));
    EXPECT_EQ(after.rgba, before.rgba);
}

INSTANTIATE_TEST_SUITE_P(Plugins, FailedCreation,
                         testing::Values(LiveCase{"KpxStereoGenerator.kpx", "GFX"},
                                         LiveCase{"KpxStereoGenerator.kpx", "Ctrl"},
                                         LiveCase{"KpxDeinterlacer.kpx", "GFX"},
                                         LiveCase{"KpxColorSpace.kpx", "GFX"},
                                         LiveCase{"KpxGamutCompressor.kpx", "GFX"},
                                         LiveCase{"KpxEquirectangular.kpx", "GFX"},
                                         LiveCase{"KpxView360.kpx", "GFX"},
                                         LiveCase{"KpxEquiOrigin.kpx", "GFX"},
                                         LiveCase{"KpxEquiOrigin.kpx", "NodeV2"}));
