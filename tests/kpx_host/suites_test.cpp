// The suites called the way a plug-in calls them, on a node made current by
// hand: the control model behind "Ctrl" and the node and image services.
#include <gtest/gtest.h>

#include "kpx/node_data.h"
#include "kpxhost.h"
#include "test_support.h"

namespace {

// Returns false for every action, so the node gains controls only from the tests' own suite calls.
bool idle_entry(KpxInformation*, int, void*) { return false; }

// SetUp makes a fresh node current, because suite calls act on the current node, and fetches
// "Ctrl". TearDown restores whichever node was current before.
class Suites : public testing::Test {
protected:
    void SetUp() override {
        KpxInformation exported{};
        node.reset(KpxFXNode::NewPluginNode(&exported, idle_entry));
        previous = kpx_set_current_node(node.get());
        ctrl = static_cast<KpxCtrlSuite*>(kpx_get_suite("Ctrl"));
        ASSERT_NE(ctrl, nullptr);
    }
    void TearDown() override { kpx_set_current_node(previous); }

    // Reads the node's own control record for fields no suite call returns. It dereferences
    // without a check, so id must exist.
    const KpxControl& C(int id) { return *node->Control(id); }

    std::unique_ptr<KpxFXNode> node;
    KpxFXNode* previous = nullptr;
    KpxCtrlSuite* ctrl = nullptr;
};

// The fifth item field is the value, and the default argument is a position: position 1 selects
// ACEScg, so GetInt gives its value 9. SetInt then selects by value, 13 giving P3. Value 4 matches
// nothing, so it is reported and ignored. Value -1 clears the selection.
TEST_F(Suites, PopupsReportAndSelectByItemValue) {
    // A list of ids as the colour-space converter builds it, ended its way.
    const KPX_OPTION_ITEM ids[] = {{"sRGB", -1, 1, {}, 5, 0}, {"ACEScg", -1, 1, {}, 9, 0}, {"P3", -1, 1, {}, 13, 0},
                                   {nullptr, -1, 0, {}, -1, 0}};
    int list = ctrl->AddPopup("Space", "Colour space", ids, 1);
    EXPECT_EQ(ctrl->GetInt(list), 9);
    EXPECT_STREQ(ctrl->GetText(list), "ACEScg");
    ctrl->SetInt(list, 13);
    EXPECT_STREQ(ctrl->GetText(list), "P3");
    {
        MessageCapture capture;
        ctrl->SetInt(list, 4);  // no such value: the selection stays
        EXPECT_TRUE(capture.Contains("no item of value 4"));
    }
    EXPECT_EQ(ctrl->GetInt(list), 13);
    ctrl->SetInt(list, -1);
    EXPECT_EQ(ctrl->GetInt(list), -1);
    EXPECT_STREQ(ctrl->GetText(list), "");

    // Replacing the items keeps the selected value when it is still there.
    ctrl->SetInt(list, 5);
    // Selection follows the value, not the position: value 5 moves to position 1 and stays
    // selected. The next list lacks 5, so nothing is selected.
    const KPX_OPTION_ITEM fewer[] = {{"P3", -1, 1, {}, 13, 0}, {"sRGB", -1, 1, {}, 5, 0}, {}};
    ctrl->SetPopupItems(list, fewer);
    EXPECT_EQ(C(list).selected, 1);
    EXPECT_EQ(ctrl->GetInt(list), 5);
    const KPX_OPTION_ITEM other[] = {{"P3", -1, 1, {}, 13, 0}, {}};
    ctrl->SetPopupItems(list, other);
    EXPECT_EQ(ctrl->GetInt(list), -1);

    // Empty lists: null, or one all-zero entry.
    const KPX_OPTION_ITEM empty[] = {{}};
    // A null list and a list whose first entry is the terminator both give no items, no value and
    // an empty text.
    for (const KPX_OPTION_ITEM* items : {static_cast<const KPX_OPTION_ITEM*>(nullptr), empty}) {
        int id = ctrl->AddPopup("Empty", "Empty", items, 0);
        EXPECT_TRUE(C(id).items.empty());
        EXPECT_EQ(ctrl->GetInt(id), -1);
        EXPECT_STREQ(ctrl->GetText(id), "");
    }
    // A choice from one text: the value is the position.
    int choice = ctrl->AddChoice("Fit", "Fit", "Fill,Fit,Stretch", 2);
    // A comma-separated text makes a choice whose value equals its position, so default 2 selects
    // Stretch. Default 5 lies past the two items and selects nothing.
    EXPECT_EQ(ctrl->GetInt(choice), 2);
    EXPECT_STREQ(ctrl->GetText(choice), "Stretch");
    EXPECT_EQ(ctrl->GetInt(ctrl->AddChoice("Bad", "Bad", "A,B", 5)), -1) << "a default outside the list selects nothing";
}

// GetInt rounds 2.5 up to 3. SetDouble and SetFloat clamp to 0..10, so 12 gives 10 and -1 gives 0.
// Lowering the maximum to 5 clamps the held 7.25 down to 5.
TEST_F(Suites, SlidersKeepToTheirRange) {
    int s = ctrl->AddSlider("Size", "Size", 2.5, 0.0, 10.0, 0.1, false);
    EXPECT_EQ(ctrl->GetDouble(s), 2.5);
    EXPECT_EQ(ctrl->GetInt(s), 3);
    EXPECT_FLOAT_EQ(ctrl->GetFloat(s), 2.5f);
    ctrl->SetDouble(s, 12);
    EXPECT_EQ(ctrl->GetDouble(s), 10.0);
    ctrl->SetFloat(s, -1.0f);
    EXPECT_EQ(ctrl->GetDouble(s), 0.0);
    ctrl->SetDoubleInteractive(s, 7.25);
    EXPECT_EQ(ctrl->GetDouble(s), 7.25);
    ctrl->SetMaximum(s, 5.0);
    EXPECT_EQ(C(s).maximum, 5.0);
    EXPECT_EQ(ctrl->GetDouble(s), 5.0) << "a lower maximum pulls the value down";
    ctrl->SetInt(s, 4);
    EXPECT_EQ(ctrl->GetDouble(s), 4.0);
}

// A press sets the button true until SetBool resets it. Once disabled, PressButton returns false.
TEST_F(Suites, ButtonsCheckboxesTextsAndColours) {
    int button = ctrl->AddButton("Apply");
    EXPECT_FALSE(ctrl->GetBool(button));
    ASSERT_TRUE(node->PressButton(button));
    EXPECT_TRUE(ctrl->GetBool(button));
    ctrl->SetBool(button, false);
    EXPECT_FALSE(ctrl->GetBool(button));
    ctrl->Enable(button, false);
    EXPECT_FALSE(node->PressButton(button)) << "a greyed-out button cannot be pressed";

    int box = ctrl->AddCheckbox("On", "On", true, false);
    EXPECT_TRUE(ctrl->GetBool(box));
    ctrl->SetBool(box, false);
    EXPECT_EQ(ctrl->GetInt(box), 0);

    int text = ctrl->AddText("Path", "Path", "start");
    EXPECT_STREQ(ctrl->GetText(text), "start");
    // A null text is stored as an empty string.
    ctrl->SetText(text, nullptr);
    EXPECT_STREQ(ctrl->GetText(text), "");
    ctrl->SetMaxLength(text, 260);
    ctrl->SetTextOptionA(text, true);
    EXPECT_EQ(C(text).max_length, 260);
    EXPECT_TRUE(C(text).text_option[0]);

    // Colours are four doubles, R, G, B and then alpha, and come back exactly as set.
    const double red[4] = {1, 0, 0, 1};
    int colour = ctrl->AddColour("Col", "Colour", red, false);
    double back[4] = {};
    ctrl->GetColour(colour, back);
    EXPECT_EQ(back[0], 1.0);
    EXPECT_EQ(back[3], 1.0);
    const double blue[4] = {0, 0, 1, 0.5};
    ctrl->SetColour(colour, blue);
    ctrl->GetColour(colour, back);
    EXPECT_EQ(back[2], 1.0);
    EXPECT_EQ(back[3], 0.5);
}

// Controls land on the current page, starting at 0, until NextPage; NewRow moves to row 1. Place
// overrides the row and width. SetLabel changes what GetText returns. A second NextPage passes the
// two declared pages and is reported.
TEST_F(Suites, LayoutPagesAndVisibility) {
    ctrl->AddPage("First");
    ctrl->AddPage("Second");
    int a = ctrl->AddLabel("A");
    ctrl->NewRow();
    int b = ctrl->AddLabel("B");
    ctrl->NextPage();
    int c = ctrl->AddLabel("C");
    EXPECT_EQ(C(a).page, 0);
    EXPECT_EQ(C(b).page, 0);
    EXPECT_EQ(C(b).row, 1.0f);
    EXPECT_EQ(C(c).page, 1);
    ctrl->Place(c, 2.5f, 1.0f, 3.0f, 1.0f);
    EXPECT_EQ(C(c).row, 2.5f);
    EXPECT_EQ(C(c).width, 3.0f);
    ctrl->Hide(a);
    EXPECT_FALSE(C(a).shown);
    ctrl->Show(a, true);
    EXPECT_TRUE(C(a).shown);
    ctrl->SetLabel(a, "Renamed");
    EXPECT_STREQ(ctrl->GetText(a), "Renamed");
    MessageCapture capture;
    ctrl->NextPage();
    EXPECT_TRUE(capture.Contains("passes the 2 declared pages"));
}

// Unknown ids read as 0 or "" and are reported. With no current node, Add calls return -1. The
// node is made current again before TearDown.
TEST_F(Suites, BadIdsAndCallsOutsideAnActionAreReported) {
    MessageCapture capture;
    EXPECT_EQ(ctrl->GetInt(42), 0);
    EXPECT_STREQ(ctrl->GetText(-1), "");
    ctrl->SetDouble(7, 1.0);
    EXPECT_TRUE(capture.Contains("no control 42"));
    kpx_set_current_node(nullptr);
    EXPECT_EQ(ctrl->AddLabel("Nowhere"), -1);
    EXPECT_TRUE(capture.Contains("outside a plug-in action"));
    kpx_set_current_node(node.get());
}

// The source node holds one 6 by 4 frame on input 1, and input 0 stays unconnected.
TEST_F(Suites, NodeAndImageServicesDescribeTheInputs) {
    ASSERT_NE(test_context(), nullptr);
    kpxhost::Image image;
    std::string error;
    ASSERT_TRUE(kpxhost::generate_image("6x4:1,0,0,1", image, error));
    TextureRef* texture = TextureRef::FromPixels(6, 4, 4, IMAGE_DEPTH_FLOAT, image.rgba.data());
    ASSERT_NE(texture, nullptr);
    std::unique_ptr<KpxFXNode> source(KpxFXNode::NewImageNode(0, 0));
    source->AddFrame(texture);
    source->SetFrameRate(24.0);
    source->SetPixelAspect(2.0);
    node->SetInputNode(1, source.get());
    node->SetInputFlags(1, 0x6);

    auto* nodev2 = static_cast<KpxNodeV2Suite*>(kpx_get_suite("NodeV2"));
    auto* gfx = static_cast<KpxGfxSuite*>(kpx_get_suite("GFX"));
    auto* img = static_cast<KpxImageSuite*>(kpx_get_suite("Image"));
    EXPECT_EQ(nodev2->GetInputNode(0, 0), nullptr);
    ASSERT_EQ(nodev2->GetInputNode(0, 1), source.get());
    int w = 0, h = 0;
    nodev2->GetSize(source.get(), &w, &h);
    EXPECT_EQ(w, 6);
    EXPECT_EQ(h, 4);
    EXPECT_EQ(nodev2->GetFrameRate(source.get()), 24.0);
    EXPECT_EQ(nodev2->GetPixelAspect(source.get()), 2.0);
    EXPECT_EQ(nodev2->GetClip(source.get(), 0.0), nullptr);
    EXPECT_FALSE(nodev2->GetAudioInfo(source.get(), 0.0, nullptr, nullptr, nullptr, nullptr, nullptr));

    // The flags set on input 1 read back unchanged. GetInput adds a reference, making 2 with the
    // source's own, and Release takes it back to 1.
    EXPECT_EQ(gfx->GetInput(0, 0.0, -1), nullptr) << "unconnected";
    EXPECT_EQ(gfx->GetInputFlags(1, 0.0, 0), 0x6u);
    TextureRef* input = gfx->GetInput(1, 0.0, -1);
    ASSERT_EQ(input, texture);
    EXPECT_EQ(input->References(), 2) << "counted until given back";
    _image_str* format = gfx->GetImage(input);
    img->GetSize(format, &w, &h);
    EXPECT_EQ(w, 6);
    EXPECT_EQ(h, 4);
    EXPECT_FALSE(img->IsFlipped(format));
    EXPECT_EQ(gfx->GetTextureNode(input), input->GetNode());
    gfx->Release(input);
    EXPECT_EQ(texture->References(), 1);

    // Pixels from the plug-in: 8-bit RGBA only.
    const unsigned char rgbe[8] = {128, 64, 32, 129, 1, 2, 3, 4};
    // Format 16 is accepted. Format 99 and a width of 0 are each refused with null.
    TextureRef* created = gfx->CreateTexture(2, 1, 16, 4, rgbe);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->Width(), 2);
    gfx->DestroyTexture(created);
    MessageCapture capture;
    EXPECT_EQ(gfx->CreateTexture(2, 1, 99, 4, rgbe), nullptr);
    EXPECT_EQ(gfx->CreateTexture(0, 1, 16, 4, rgbe), nullptr);
    // Disconnecting matters because source is destroyed at the end of this test while node lives
    // on in the fixture.
    node->SetInputNode(1, nullptr);
}

}  // namespace
