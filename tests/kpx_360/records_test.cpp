// Description records, controls and missing suites of the three 360-degree
// plug-ins and the calibration patch plug-in, as the host loads them.
#include <gtest/gtest.h>

#include <cstring>

#include "rig.h"

namespace {

// The record of a 360-degree plug-in: an effect of the VR category, flags 240.
RecordWant vr(const char* name, const char* description, const char* plugin_id, const char* input_names) {
    // Designated initialisers leave every field not named here at its default, so the three
    // 360-degree records differ only in name, description, id and input names; the calibration
    // record sets its version and input counts itself.
    return {.category = "Effects VR",
            .name = name,
            .description = description,
            .plugin_id = plugin_id,
            .flags = 240,
            .input_names = input_names};
}

// Each row pairs a plug-in file with the record its Info() must match; the calibration row is the
// only one with max_inputs 0, which the capability check uses to tell it apart.
const PluginRecord kRecords[] = {
    {"KpxEquirectangular.kpx", vr("2D->Eq Transformer", "Convert 2D elements to equirectangular",
                                  "e99457f0-dba8-11e5-a837-0800200c9a66", "Input One")},
    {"KpxView360.kpx",
     vr("Eq->2D Transformer", "Create a 2D view of 360 media", "b39cc990-fbfe-11e5-a837-0800200c9a66", "None")},
    {"KpxEquiOrigin.kpx", vr("Eq Camera", "Adjust spherical view camera position",
                             "8de3b9e0-43ca-4e19-96e7-628d65c88239", "None")},
    {"KpxBrevanta.kpx",
     {.category = "Generators", .name = "Brevanta Calibration",
      .description = "This plugin displays monitor calibration patches",
      .plugin_id = "F75BFB87-D4FD-415E-92F7-C214CBA8330F", .version_major = 2, .version_minor = 1, .flags = 240,
      .min_inputs = 0, .max_inputs = 0, .input_names = "none"}},
};

// For each file in turn a fresh rig loads the plug-in, its information record is compared with the
// wanted one, and an effect node is made only to query capabilities and is deleted before the next
// file.
TEST(Records, EachPluginDescribesItself) {
    for (const PluginRecord& r : kRecords) {
        SCOPED_TRACE(r.file);
        Rig rig(r.file);
        ASSERT_TRUE(rig.Ok()) << rig.Error();
        const KpxInformation* i = rig.Plugin().Info();
        expect_record(i, r.want);
        // Every row's id is in the hyphenated 8-4-4-4-12 form, which is 36 characters long.
        EXPECT_EQ(std::strlen(i->plugin_id), 36u);

        // Capabilities: bytes 0 and 3 (the calibration plug-in byte 0 only).
        KpxFXNode* node = rig.NewEffect();
        ASSERT_NE(node, nullptr);
        // Each byte starts at 7 so that bytes the plug-in leaves alone can be told from ones it
        // writes: byte 1 must still read 7 afterwards, and so must byte 3 for the calibration
        // plug-in.
        uint8_t caps[4] = {7, 7, 7, 7};
        EXPECT_TRUE(rig.Action(node, KPX_ACTION_QUERY_CAPS, caps));
        EXPECT_EQ(caps[0], 1);
        EXPECT_EQ(caps[1], 7);
        // max_inputs 0 picks out the calibration row, which must leave byte 3 at 7, while each
        // 360-degree plug-in writes 1 there.
        EXPECT_EQ(caps[3], r.want.max_inputs == 0 ? 7 : 1);
        // An action code the plug-ins do not handle, 77 here, must be refused with false rather
        // than reported as done.
        EXPECT_FALSE(rig.Action(node, 77, nullptr));
        rig.Delete(node);
    }
}

// The controls of these keys, each against its row (one wide, one high).
void check_controls(KpxFXNode* node, const std::vector<ControlWant>& wants) {
    // control() gives null for an unknown key, so a missing row fails inside expect_control; the
    // scoped trace adds the key to every failure message.
    for (const ControlWant& want : wants) {
        SCOPED_TRACE(want.key);
        expect_control(control(node, want.key), want);
    }
}

// A node of the rig's plug-in, its controls checked against the rows; null
// (and a failure) when there is none.
KpxFXNode* panel(Rig& rig, const std::vector<ControlWant>& wants) {
    // A rig whose load failed yields no node; that and a failed creation are both reported once
    // with the rig's error, and callers stop on the null result with ASSERT_NE.
    KpxFXNode* node = rig.Ok() ? rig.NewEffect() : nullptr;
    if (!node) {
        ADD_FAILURE() << rig.Error();
        return nullptr;
    }
    check_controls(node, wants);
    return node;
}

// Short aliases keep each ControlWant row on one line.
constexpr auto S = KPX_CONTROL_SLIDER;
constexpr auto C = KPX_CONTROL_CHECKBOX;

// Yaw, pitch and roll: the first sliders of both the 2D placement and the
// 360-degree view.
const std::vector<ControlWant> kOrientation = {{S, "Yaw", "Yaw", 0, -360, 360, 0.01, true, 1, 0},
                                               {S, "Pitch", "Pitch", 0, -360, 360, 0.01, true, 2, 0},
                                               {S, "Roll", "Roll", 0, -360, 360, 0.01, true, 3, 0}};

TEST(Controls, EachPluginBuildsItsPanel) {
    {
        // Each plug-in has its own block, so its rig and node are gone before the next plug-in is
        // loaded.
        Rig rig("KpxEquirectangular.kpx");
        KpxFXNode* node = panel(rig, {{S, "Dist", "Distance", 1, 0.1, 100, 0.01, true, 4, 0},
                                      {S, "OffsX", "Offset X", 0, -100, 100, 0.001, true, 1, 2},
                                      {S, "OffsY", "Offset Y", 0, -100, 100, 0.001, true, 2, 2},
                                      {S, "Rotation", "Rotation", 0, -360, 360, 0.001, true, 3, 2},
                                      {S, "ScaleX", "Scale X", 1, -100, 100, 0.001, true, 4, 2},
                                      {S, "ScaleY", "Scale Y", 1, -100, 100, 0.001, true, 5, 2},
                                      {C, "LinkS", "Link Scale", 1, 0, 0, 0, false, 6, 2},
                                      {S, "SampleS", "Size", 1, 1, 10, 0.01, true, 1, 4}});
        ASSERT_NE(node, nullptr);
        check_controls(node, kOrientation);
        // The mode is a choice control, checked by hand: a label with a %s placeholder, two items,
        // and item 1, "360 degrees", selected by default.
        const KpxControl* mode = control(node, "vrMode");
        ASSERT_NE(mode, nullptr);
        EXPECT_EQ(mode->label, "Vr Mode: %s");
        ASSERT_EQ(mode->items.size(), 2u);
        EXPECT_EQ(mode->items[0].label, "180 degrees");
        EXPECT_EQ(mode->items[1].label, "360 degrees");
        EXPECT_EQ(mode->selected, 1);
        // Labels have no key to look up, so they are counted by scanning every control id from 0
        // to ControlCount() - 1.
        int labels = 0;
        for (int id = 0; id < node->ControlCount(); ++id)
            if (node->Control(id)->kind == KPX_CONTROL_LABEL) ++labels;
        EXPECT_EQ(labels, 3);  // "Plane", "Position", "Filter"
        rig.Delete(node);
    }
    {
        Rig rig("KpxView360.kpx");
        KpxFXNode* node = panel(rig, {{S, "FOV", "FOV", 90, 5, 175, 0.1, true, 4, 0},
                                      {S, "PX", "X ", 0, -1, 1, 0.01, true, 1, 1.5f},
                                      {S, "PY", "Y ", 0, -1, 1, 0.01, true, 2, 1.5f},
                                      {S, "PZ", "Z ", 0, -1, 1, 0.01, true, 3, 1.5f},
                                      {S, "LnkScl", "Scale", 1, 1, 100000, 0.01, false, 5, 1.5f, 1, 1, false},
                                      {C, "LnkCam", "Link to Shot Camera", 0, 0, 0, 0, false, 6, 0},
                                      {C, "LnkPos", "Incl. Position", 0, 0, 0, 0, false, 6, 1.5f, 1, 1, false}});
        ASSERT_NE(node, nullptr);
        check_controls(node, kOrientation);
        EXPECT_EQ(control(node, "LnkPos")->tooltip, "Also link camera position");
        EXPECT_EQ(control(node, "LnkScl")->tooltip, "Sphere size in meters");
        rig.Delete(node);
    }
    {
        Rig rig("KpxEquiOrigin.kpx");
        KpxFXNode* node = panel(rig, {{S, "XOri", "X ", 0, -5, 5, 0.001, true, 1, 0},
                                      {S, "YOri", "Y ", 0, -5, 5, 0.001, true, 2, 0},
                                      {S, "ZOri", "Z ", 0, -5, 5, 0.001, true, 3, 0},
                                      {C, "insi", "Show Inside", 0, 0, 0, 0, false, 4, 0}});
        ASSERT_NE(node, nullptr);
        // Control 0 is the "Position" label heading the four rows, which makes five controls in
        // all.
        EXPECT_EQ(node->Control(0)->label, "Position");
        EXPECT_EQ(node->ControlCount(), 5);
        rig.Delete(node);
    }
    {
        Rig rig("KpxBrevanta.kpx");
        // The frame size at creation bounds the sliders (this host: 1920 x 1080).
        KpxFXNode* node = panel(rig, {{C, "switch", "", 1, 0, 0, 0, false, -1, 0},
                                      {C, "connect", "connect", 0, 0, 0, 0, false, -1, 0},
                                      {C, "switch2", "", 0, 0, 0, 0, false, -1, 0},
                                      {S, "posX", "X:", 0, 0, 1920, 1, false, -1, 0},
                                      {S, "posY", "Y:", 0, 0, 1080, 1, false, -1, 0},
                                      {S, "dimW", "W:", 1920, 0, 1920, 1, false, -1, 0},
                                      {S, "dimH", "H:", 1080, 0, 1080, 1, false, -1, 0}});
        ASSERT_NE(node, nullptr);
        // The server address defaults to "localhost"; the patch colour starts with red 1, the
        // background with red 0 and alpha 1.
        EXPECT_EQ(control(node, "bvcmsIpAddr")->text, "localhost");
        EXPECT_EQ(control(node, "bvcmsIpAddr")->label, "Calibration server address");
        EXPECT_EQ(control(node, "colour")->rgba[0], 1.0);
        EXPECT_EQ(control(node, "colourbg")->rgba[0], 0.0);
        EXPECT_EQ(control(node, "colourbg")->rgba[3], 1.0);
        // The position and size sliders start greyed out, the state in which the patch is not
        // sized by hand.
        for (const char* key : {"posX", "posY", "dimW", "dimH"}) EXPECT_FALSE(control(node, key)->enabled) << key;
        rig.Delete(node);
    }
}

// A host that offers every suite but one.
const char* g_withheld = nullptr;
// Every lookup goes through to kpx_get_suite except the one named by g_withheld, which gets null;
// while g_withheld is null every suite is offered.
void* withholding_get_suite(const char* name) {
    if (g_withheld && std::strcmp(name, g_withheld) == 0) return nullptr;
    return kpx_get_suite(name);
}

// Each case withholds one suite from one plug-in's creation, which must then fail without leaving
// an instance behind.
TEST(Suites, AMissingSuiteRefusesTheInstance) {
    struct Case {
        const char* file;
        const char* suite;
    } cases[] = {{"KpxEquirectangular.kpx", "Ovl"}, {"KpxEquirectangular.kpx", "Log"},
                 {"KpxView360.kpx", "GFX"},         {"KpxEquiOrigin.kpx", "NodeV2"},
                 {"KpxBrevanta.kpx", "Utils"},      {"KpxBrevanta.kpx", "Node"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << " without " << c.suite);
        Rig rig(c.file);
        ASSERT_TRUE(rig.Ok()) << rig.Error();
        // A copy of the record gets the withholding lookup, so the rig's own record keeps the
        // normal one for the NewEffect below.
        KpxInformation info = *rig.Plugin().Info();
        info.get_suite = withholding_get_suite;
        // The suite is withheld only for the CREATE call and offered again before DESTROY, so no
        // later lookup in this or another case sees it missing.
        g_withheld = c.suite;
        EXPECT_FALSE(rig.Plugin().Entry()(&info, KPX_ACTION_CREATE, nullptr));
        // A refused creation must leave the instance field null, and DESTROY on that record must
        // still return true.
        EXPECT_EQ(info.instance, nullptr);
        g_withheld = nullptr;
        // Destroying without an instance is fine.
        EXPECT_TRUE(rig.Plugin().Entry()(&info, KPX_ACTION_DESTROY, nullptr));
        // A later creation with every suite works.
        KpxFXNode* node = rig.NewEffect();
        EXPECT_NE(node, nullptr);
        rig.Delete(node);
    }
}

}  // namespace
