// Nodes with the probe plug-in: the control model behind "Ctrl", the action
// path for control changes, rendering through the probe's own program, and
// one shared program for all instances.
#include <gtest/gtest.h>

#include "kpx/node_data.h"
#include "kpxhost.h"
#include "test_support.h"

namespace {

// Fixture that starts a fresh host and loads the probe plug-in for each test. Any failure reason
// from the host lands in the shared `error` string.
class ProbeNodes : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.Start(error)) << error;
        plugin = kpxhost::Plugin::Load(bin_path("KpxProbe.kpx"), error);
        ASSERT_TRUE(plugin) << error;
    }

    // Uses EXPECT rather than ASSERT when the host refuses, so the test keeps going. Callers must
    // check the returned node for null.
    KpxFXNode* NewProbe() {
        KpxFXNode* node = host.NewNode(*plugin, error);
        EXPECT_NE(node, nullptr) << error;
        return node;
    }

    // A probe node whose input 0 is `input` (when both exist).
    KpxFXNode* FedProbe(KpxFXNode* input) {
        KpxFXNode* node = NewProbe();
        if (node && input) node->SetInputNode(0, input);
        return node;
    }

    // Builds an image node from a generator spec such as "2x2:0.25,0.5,0.75,1", to act as an
    // upstream source.
    KpxFXNode* Solid(int w, int h, const char* colour) {
        kpxhost::Image image;
        EXPECT_TRUE(kpxhost::generate_image(std::to_string(w) + "x" + std::to_string(h) + ":" + colour, image, error));
        return host.NewImageNode(image, error);
    }

    // On a missing key the expectation fails and control 0 is returned instead. This keeps the
    // returned reference valid, so the test carries on rather than dereferencing a null pointer.
    static const KpxControl& C(KpxFXNode* node, const char* key) {
        int id = node->FindControl(key);
        EXPECT_GE(id, 0) << key;
        return *node->Control(id < 0 ? 0 : id);
    }

    // The probe appends each action it receives to this text control, so the test reads the
    // plug-in's own log of what reached it.
    static std::string Trace(KpxFXNode* node) { return C(node, "Trace").text; }

    std::string error;
    std::unique_ptr<kpxhost::Plugin> plugin;  // outlives the host's nodes
    // It is declared after `plugin`, so it is destroyed first. Its nodes are therefore gone before
    // the plug-in they call into is unloaded.
    kpxhost::Host host;
};

TEST_F(ProbeNodes, CreateBuildsTheControlsOnTheirPages) {
    KpxFXNode* node = NewProbe();
    ASSERT_NE(node, nullptr);
    // "0" is the entry the probe traces when it handles the create action.
    EXPECT_EQ(Trace(node), "0");
    const KpxControl& gain = C(node, "Gain");
    EXPECT_EQ(gain.kind, KPX_CONTROL_SLIDER);
    EXPECT_EQ(gain.value, 1.0);
    EXPECT_EQ(gain.minimum, 0.0);
    EXPECT_EQ(gain.maximum, 4.0);
    EXPECT_TRUE(gain.animatable);
    EXPECT_EQ(gain.page, 0);
    const KpxControl& tint = C(node, "Tint");
    EXPECT_EQ(tint.kind, KPX_CONTROL_POPUP);
    ASSERT_EQ(tint.items.size(), 4u);
    EXPECT_EQ(tint.items[3].label, "White");
    // The default index 3 comes from the last argument the probe passes to AddPopup, which selects
    // White.
    EXPECT_EQ(tint.selected, 3);
    const KpxControl& mode = C(node, "Mode");
    ASSERT_EQ(mode.items.size(), 2u);
    EXPECT_EQ(mode.items[1].label, "Shader");
    // Choice items come from the text "Copy,Shader" and are numbered in order, so Shader has the
    // value 1.
    EXPECT_EQ(mode.items[1].value, 1);
    // Note lands on page 1 because the probe calls NextPage after adding its buttons.
    EXPECT_EQ(C(node, "Note").page, 1);
    EXPECT_EQ(C(node, "Note").max_length, 16);
    EXPECT_FALSE(C(node, "Trace").enabled);
    EXPECT_EQ(node->Control(node->FindControl("Reset"))->kind, KPX_CONTROL_BUTTON);
    EXPECT_EQ(node->FindControl("Nothing"), -1);
}

TEST_F(ProbeNodes, UserChangesArriveAsControlChangedAndBadValuesAreRefused) {
    KpxFXNode* node = NewProbe();
    ASSERT_NE(node, nullptr);
    struct Case {
        const char* key;
        const char* text;
        bool accepted;
    };
    // Worked cases: "9" is accepted but clamped to the slider maximum of 4. "2" selects Tint by
    // index, and since it comes after Green it wins. Three Colour components are accepted and
    // alpha defaults to 1, while two or five are refused. A Note longer than 16 characters is
    // refused.
    const Case cases[] = {
        {"Gain", "2.5", true},     {"Gain", "9", true},     {"Gain", "abc", false},  {"Gain", "", false},
        {"Gain", "nan", false},    {"Invert", "on", true},  {"Invert", "maybe", false},
        {"Tint", "Green", true},   {"Tint", "2", true},     {"Tint", "Purple", false}, {"Tint", "7", false},
        {"Colour", "0.5,0.25,1", true}, {"Colour", "1,2", false}, {"Colour", "1,2,3,4,5", false},
        {"Note", "short", true},   {"Note", "a text much longer than sixteen", false},
        {"Missing", "1", false},
    };
    int accepted = 0;
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(node->SetControlFromText(c.key, c.text, &why), c.accepted) << c.key << "=" << c.text;
        if (c.accepted) ++accepted;
        else EXPECT_FALSE(why.empty());
    }
    EXPECT_EQ(C(node, "Gain").value, 4.0) << "clamped to the slider's range";
    EXPECT_TRUE(C(node, "Invert").bool_value);
    EXPECT_EQ(C(node, "Tint").selected, 2);
    EXPECT_EQ(C(node, "Colour").rgba[1], 0.25);
    EXPECT_EQ(C(node, "Colour").rgba[3], 1.0);
    EXPECT_EQ(C(node, "Note").text, "short");
    // The seven accepted changes give exactly seven "15:" entries. Refused values never reach the
    // plug-in at all.
    EXPECT_EQ(Trace(node), "0;15:Gain;15:Gain;15:Invert;15:Tint;15:Tint;15:Colour;15:Note");
    (void)accepted;
    // The plug-in greys "Invert" out in copy mode.
    ASSERT_TRUE(node->SetControlFromText("Mode", "Copy"));
    EXPECT_FALSE(C(node, "Invert").enabled);
    ASSERT_TRUE(node->SetControlFromText("Mode", "Shader"));
    EXPECT_TRUE(C(node, "Invert").enabled);
}

// Pressing Reset makes the probe restore Gain 1, Invert off and Tint White, then release the
// button. The trace holds only the four user changes and nothing for the values the probe wrote
// itself. Gain's notify flag is back on afterwards.
TEST_F(ProbeNodes, ValuesThePlugInSetsItselfDoNotComeBack) {
    KpxFXNode* node = NewProbe();
    ASSERT_NE(node, nullptr);
    ASSERT_TRUE(node->SetControlFromText("Gain", "3"));
    ASSERT_TRUE(node->SetControlFromText("Invert", "true"));
    ASSERT_TRUE(node->SetControlFromText("Tint", "Red"));
    ASSERT_TRUE(node->SetControlFromText("Reset", ""));
    EXPECT_EQ(C(node, "Gain").value, 1.0);
    EXPECT_FALSE(C(node, "Invert").bool_value);
    EXPECT_EQ(C(node, "Tint").selected, 3);
    EXPECT_FALSE(C(node, "Reset").pressed);
    EXPECT_TRUE(C(node, "Gain").notify);
    EXPECT_EQ(Trace(node), "0;15:Gain;15:Invert;15:Tint;15:Reset");
}

TEST_F(ProbeNodes, OtherActionsReachTheInstance) {
    KpxFXNode* node = NewProbe();
    ASSERT_NE(node, nullptr);
    // The buffer is pre-filled with 9 to show which bytes the probe writes. It sets bytes 0 and 3
    // and leaves bytes 1 and 2 alone.
    uint8_t caps[4] = {9, 9, 9, 9};
    EXPECT_TRUE(node->LumethAction(node->GetInformation(), KPX_ACTION_QUERY_CAPS, caps));
    EXPECT_EQ(caps[0], 1);
    EXPECT_EQ(caps[1], 9) << "bytes the plug-in does not write keep the host's";
    EXPECT_EQ(caps[3], 1);
    EXPECT_TRUE(node->ChooseFile("/tmp/chosen.obj"));
    EXPECT_TRUE(node->LumethAction(node->GetInformation(), KPX_ACTION_LOADED, nullptr));
    // The probe's action switch has no case for TICK, so the call returns false and adds no trace
    // entry.
    EXPECT_FALSE(node->LumethAction(node->GetInformation(), KPX_ACTION_TICK, nullptr)) << "unlisted action";
    // "5" comes from the capability query, "22:<path>" from the SET_FILE that ChooseFile sends,
    // and "29" from LOADED.
    EXPECT_EQ(Trace(node), "0;5;22:/tmp/chosen.obj;29");
}

TEST_F(ProbeNodes, FileDialogAndOverlayGoThroughTheirSuites) {
    KpxFXNode* node = NewProbe();
    ASSERT_NE(node, nullptr);
    // The button press arrives at the probe as a control change. The probe then opens a file
    // dialog through the Utils suite, and the host records that dialog in the node's data until a
    // file is chosen.
    ASSERT_TRUE(node->PressButton(node->FindControl("Browse")));
    KpxNodeData* d = node->Data();
    EXPECT_TRUE(d->dialog_open);
    EXPECT_EQ(d->dialog_title, "Open mesh");
    EXPECT_EQ(d->dialog_filter, "Wavefront OBJ (*.obj), *.obj");
    EXPECT_FALSE(d->dialog_folder.empty());
    EXPECT_TRUE(node->ChooseFile("/tmp/wall.obj"));
    EXPECT_FALSE(d->dialog_open);
    EXPECT_EQ(Trace(node), "0;15:Browse;22:/tmp/wall.obj");

    bool wants = false;
    EXPECT_TRUE(node->LumethAction(node->GetInformation(), KPX_ACTION_QUERY_OVERLAY, &wants));
    EXPECT_TRUE(wants);
    std::vector<KpxOverlayShape> shapes;
    // The probe draws a 3x4 rectangle at the view position of (1,2), then a highlighted marker. x
    // reads back as 1, so in this host the view mapping leaves the value unchanged.
    ASSERT_TRUE(node->DrawOverlay(&shapes));
    ASSERT_EQ(shapes.size(), 2u);
    EXPECT_EQ(shapes[0].kind, KpxOverlayShape::RECT);
    EXPECT_EQ(shapes[0].x, 1.0f);
    EXPECT_EQ(shapes[0].height, 4.0f);
    EXPECT_EQ(shapes[1].kind, KpxOverlayShape::MARKER);
    EXPECT_TRUE(shapes[1].highlighted);
}

TEST_F(ProbeNodes, RenderRunsTheProbeProgramOverItsInput) {
    // A solid 2x2 source is stretched onto a 3x2 output. Every pixel has the same colour, so each
    // output pixel must equal the case's expected value.
    KpxFXNode* source = Solid(2, 2, "0.25,0.5,0.75,1");
    KpxFXNode* node = FedProbe(source);
    ASSERT_TRUE(node && source);
    struct Case {
        const char* gain;
        const char* tint;
        const char* invert;
        const char* mode;
        float expected[4];
    };
    // Worked cases use the source (0.25,0.5,0.75,1). Green times gain 2 gives (0,1,0,2). Blue
    // times 0.5 gives (0,0,0.375,0.5), and invert turns RGB into (1,1,0.625). Copy mode blits the
    // source, so it ignores gain and tint.
    const Case cases[] = {
        {"1", "White", "off", "Shader", {0.25f, 0.5f, 0.75f, 1.0f}},
        {"2", "Green", "off", "Shader", {0.0f, 1.0f, 0.0f, 2.0f}},
        {"0.5", "Blue", "on", "Shader", {1.0f, 1.0f, 1.0f - 0.375f, 0.5f}},
        {"3", "Red", "off", "Copy", {0.25f, 0.5f, 0.75f, 1.0f}},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(node->SetControlFromText("Gain", c.gain));
        ASSERT_TRUE(node->SetControlFromText("Tint", c.tint));
        ASSERT_TRUE(node->SetControlFromText("Invert", c.invert));
        ASSERT_TRUE(node->SetControlFromText("Mode", c.mode));
        kpxhost::Image out;
        ASSERT_TRUE(host.Render(node, 0.0, 3, 2, out, error)) << error;
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x)
                for (int ch = 0; ch < 4; ++ch)
                    EXPECT_FLOAT_EQ(out.pixel(x, y)[ch], c.expected[ch])
                        << c.mode << " gain " << c.gain << " pixel " << x << "," << y << " channel " << ch;
    }
    // The probe's render pushes the model-view matrix before scaling and pops it afterwards. A
    // stray push would leave the depth above 1.
    EXPECT_EQ(GfxGetModelViewMatrix()->Depth(), 1) << "matrix stack restored";
}

TEST_F(ProbeNodes, RenderWithoutInputFails) {
    KpxFXNode* node = NewProbe();
    ASSERT_NE(node, nullptr);
    // Collects log messages so the test can find the one the probe writes when GetInput(0) returns
    // nothing.
    MessageCapture capture;
    kpxhost::Image out;
    EXPECT_FALSE(host.Render(node, 0.0, 4, 4, out, error));
    EXPECT_TRUE(capture.Contains("KpxProbe: No input"));
}

TEST_F(ProbeNodes, InstancesShareOneProgramReleasedWithTheLast) {
    using namespace krgfxw::shader_cache;
    // The probe builds its shader on its first shader-mode render and keeps it in one library-wide
    // pointer. Its instance count frees the shader when the last probe node is destroyed. The
    // image source node is not a probe, so it does not count.
    int builds = build_count("KpxProbe");
    KpxFXNode* source = Solid(1, 1, "1,1,1,1");
    KpxFXNode* first = FedProbe(source);
    KpxFXNode* second = FedProbe(source);
    ASSERT_TRUE(first && second && source);
    kpxhost::Image out;
    ASSERT_TRUE(host.Render(first, 0.0, 1, 1, out, error)) << error;
    krgfxw::ShaderProgram* program = peek("KpxProbe");
    ASSERT_NE(program, nullptr);
    ASSERT_TRUE(host.Render(second, 0.0, 1, 1, out, error)) << error;
    EXPECT_EQ(peek("KpxProbe"), program);
    // Two renders across two instances must cause exactly one build.
    EXPECT_EQ(build_count("KpxProbe"), builds + 1);
    host.DeleteNode(first);
    EXPECT_EQ(peek("KpxProbe"), program) << "kept while an instance lives";
    host.DeleteNode(second);
    EXPECT_EQ(peek("KpxProbe"), nullptr) << "released with the last instance";
}

TEST_F(ProbeNodes, UpstreamPlugInNodeFeedsADownstreamOne) {
    // Worked numbers: up doubles (0.25,0.25,0.25,0.5) to (0.5,0.5,0.5,1), and down doubles that
    // again to (1,1,1,2).
    KpxFXNode* source = Solid(2, 2, "0.25,0.25,0.25,0.5");
    KpxFXNode* up = FedProbe(source);
    KpxFXNode* down = FedProbe(up);
    ASSERT_TRUE(up && down && source);
    ASSERT_TRUE(up->SetControlFromText("Gain", "2"));
    ASSERT_TRUE(down->SetControlFromText("Gain", "2"));
    kpxhost::Image out;
    ASSERT_TRUE(host.Render(down, 0.0, 2, 2, out, error)) << error;
    EXPECT_FLOAT_EQ(out.pixel(1, 1)[0], 1.0f);
    EXPECT_FLOAT_EQ(out.pixel(1, 1)[3], 2.0f);
    // Wiring the node to itself makes a cycle. Render must refuse it, and the capture collects any
    // message logged along the way.
    down->SetInputNode(0, down);
    MessageCapture capture;
    EXPECT_FALSE(host.Render(down, 0.0, 2, 2, out, error)) << "a node feeding itself";
}

}  // namespace
