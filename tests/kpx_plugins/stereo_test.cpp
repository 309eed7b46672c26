// The stereo pattern plug-in: each layout puts the right eye where it
// belongs, and the host's stereo override is always put back.
#include <gtest/gtest.h>

#include "plugin_support.h"

namespace {

const kpxhost::Plugin& stereo() { return plugin("KpxStereoGenerator.kpx"); }

// The two eyes differ in every channel but alpha, so each pixel shows which eye it came from.
const Rgba kLeft = {1, 0.25f, 0, 1}, kRight = {0, 0.5f, 1, 1};
constexpr int W = 16, H = 8;

// A source whose left eye is kLeft and right eye kRight.
KpxFXNode* stereo_source(Bench& bench) {
    KpxFXNode* source = bench.Solid(W, H, kLeft);
    std::vector<float> right;
    // This makes W * H = 128 pixels of kRight, 512 floats in all, for the right-eye texture.
    for (int i = 0; i < W * H; ++i) right.insert(right.end(), {kRight.r, kRight.g, kRight.b, kRight.a});
    TextureRef* texture = TextureRef::FromPixels(W, H, 4, IMAGE_DEPTH_FLOAT, right.data());
    // Any failure returns null, and the tests' ASSERT_TRUE(source && node) then stops the test.
    if (!source || !texture || !source->AddFrame(texture, 2)) return nullptr;
    return source;
}

// Which eye each pixel shows, per layout; x, y with y counted up from the
// bottom row.
using EyeRule = bool (*)(int x, int y);  // true: right eye

struct LayoutCase {
    const char* item;
    EyeRule right_eye;
};

class StereoLayouts : public testing::TestWithParam<LayoutCase> {};

TEST_P(StereoLayouts, RightEyeShowsWhereTheLayoutPutsIt) {
    const LayoutCase& c = GetParam();
    Bench bench;
    KpxFXNode* source = stereo_source(bench);
    KpxFXNode* node = bench.Node(stereo());
    ASSERT_TRUE(source && node);
    node->SetInputNode(0, source);
    bench.Set(node, "stereo_pattern", c.item);
    Frame f;
    ASSERT_TRUE(bench.Render(node, W, H, f));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // For example, with H = 8 under Line interleave, y = 7 is the top row and shows the
            // left eye while y = 6 shows the right. Under Side by Side, x = 8 onward shows the
            // right eye.
            Rgba want = c.right_eye(x, y) ? kRight : kLeft;
            ASSERT_EQ(f.at(x, y), want) << c.item << " at " << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, StereoLayouts,
    testing::Values(LayoutCase{"Left", [](int, int) { return false; }},
                    LayoutCase{"Right", [](int, int) { return true; }},
                    LayoutCase{"Side by Side", [](int x, int) { return x >= W / 2; }},
                    LayoutCase{"Over/Under", [](int, int y) { return y < H / 2; }},
                    // Rows from the top: the first left, the second right, ...
                    LayoutCase{"Line interleave", [](int, int y) { return (H - 1 - y) % 2 == 1; }},
                    LayoutCase{"Checkerboard", [](int x, int y) { return (x + (H - 1 - y)) % 2 == 1; }}));

TEST(Stereo, AnaglyphTakesRedFromTheLeftEyeAndTheRestFromTheRight) {
    Bench bench;
    KpxFXNode* source = stereo_source(bench);
    KpxFXNode* node = bench.Node(stereo());
    ASSERT_TRUE(source && node);
    node->SetInputNode(0, source);
    bench.Set(node, "stereo_pattern", "Anaglyph");
    Frame f;
    ASSERT_TRUE(bench.Render(node, W, H, f));
    // Red comes from the left eye and green and blue from the right; alpha is 1, as in both eyes.
    EXPECT_EQ(f.at(3, 3), (Rgba{kLeft.r, kRight.g, kRight.b, 1}));
}

TEST(Stereo, OverrideIsRestoredAfterEveryRender) {
    Bench bench;
    KpxFXNode* source = stereo_source(bench);
    KpxFXNode* empty = KpxFXNode::NewImageNode(W, H);  // a node without frames: no texture for either eye
    KpxFXNode* node = bench.Node(stereo());
    ASSERT_TRUE(source && node);
    Frame f;
    for (int before : {0, 1, 2}) {
        // set_stereo_override returns the value it replaces, so saved holds the override that was
        // in place before this round.
        const int saved = FXNode::set_stereo_override(before);
        node->SetInputNode(0, source);
        EXPECT_TRUE(bench.Render(node, W, H, f));
        // Setting the same value again returns the current one, which shows the successful render
        // left the override at before.
        EXPECT_EQ(FXNode::set_stereo_override(before), before);
        node->SetInputNode(0, empty);
        // This tells the plug-in its input changed, so it sees the empty node before rendering.
        node->LumethAction(node->GetInformation(), KPX_ACTION_INPUTS_CHANGED, nullptr);
        EXPECT_FALSE(bench.Render(node, W, H, f));
        // Even after the failed render the override is still before, and putting saved back
        // restores the earlier value for the next round.
        EXPECT_EQ(FXNode::set_stereo_override(saved), before);
    }
    // The input is detached before the delete, so the plug-in node keeps no pointer to the freed
    // node.
    node->SetInputNode(0, nullptr);
    delete empty;
}

TEST(Stereo, WithoutAnInputTheRenderFails) {
    Bench bench;
    KpxFXNode* node = bench.Node(stereo());
    ASSERT_NE(node, nullptr);
    Frame f;
    EXPECT_FALSE(bench.Render(node, W, H, f));
}

TEST(Stereo, MarksItsNodeAndAsksToChangeItsInputs) {
    Bench bench;
    KpxFXNode* node = bench.Node(stereo());
    ASSERT_NE(node, nullptr);
    // The 0x400000 flag is set once the node exists; after all flags are cleared, the loaded
    // action sets it again and only it.
    EXPECT_TRUE(node->GetFlags(0) & 0x400000);
    node->SetFlags(0, 0);
    EXPECT_TRUE(node->LumethAction(node->GetInformation(), KPX_ACTION_LOADED, nullptr));
    EXPECT_EQ(node->GetFlags(0), 0x400000u);
    bool active = false;
    EXPECT_TRUE(node->LumethAction(node->GetInformation(), KPX_ACTION_QUERY_ACTIVE, &active));
    EXPECT_TRUE(active);
    const KpxControl* pattern = node->Control(node->FindControl("stereo_pattern"));
    ASSERT_NE(pattern, nullptr);
    // There are seven items, and the last of them is Anaglyph.
    ASSERT_EQ(pattern->items.size(), 7u);
    EXPECT_EQ(pattern->items[6].label, "Anaglyph");
    EXPECT_EQ(pattern->column, 0.5f);
    EXPECT_EQ(pattern->width, 1.5f);
}

}  // namespace
