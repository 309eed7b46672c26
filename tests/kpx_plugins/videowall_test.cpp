// The video wall plug-in: the grid of cells, each showing its input, the
// border between them, the input count stopping at the first gap, and the
// orientation flags.
#include <gtest/gtest.h>

#include <cmath>

#include "plugin_support.h"

namespace {

const kpxhost::Plugin& videowall() { return plugin("KpxVideowall.kpx"); }

const Rgba kBorder = {0.25f, 0.5f, 0.75f, 1};
const Rgba kInputs[] = {{1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {1, 1, 0, 1}, {0, 1, 1, 1}};

struct Cell {
    int x0, y0, x1, y1;
};

Cell cell(int i, int n, int W, int H, int b) {
    const int d = int(std::ceil(std::sqrt(double(n)))), e = (n + d - 1) / d;
    const int c = i % d, r = i / d;
    return {b + (W - b) * c / d, b + (H - b) * r / e, (W - b) * (c + 1) / d, (H - b) * (r + 1) / e};
}

KpxFXNode* wall(Bench& bench, int inputs, int border) {
    KpxFXNode* node = bench.Node(videowall());
    if (!node) return nullptr;
    for (int i = 0; i < inputs; ++i) node->SetInputNode(i, bench.Solid(8, 8, kInputs[i % 5]));
    bench.Set(node, "size", std::to_string(border).c_str());
    bench.Set(node, "color", "0.25,0.5,0.75,1");
    return node;
}

TEST(Videowall, FiveInputsMakeThreeColumnsAndTwoRowsWithBordersBetween) {
    Bench bench;
    const int W = 300, H = 200, b = 6;
    KpxFXNode* node = wall(bench, 5, b);
    ASSERT_NE(node, nullptr);
    Frame f;
    ASSERT_TRUE(bench.Render(node, W, H, f));
    for (int i = 0; i < 5; ++i) {
        Cell c = cell(i, 5, W, H, b);
        SCOPED_TRACE("input " + std::to_string(i));
        // Every corner and the middle of the cell show the input.
        EXPECT_EQ(f.at(c.x0, c.y0), kInputs[i]);
        EXPECT_EQ(f.at(c.x1 - 1, c.y1 - 1), kInputs[i]);
        EXPECT_EQ(f.at((c.x0 + c.x1) / 2, (c.y0 + c.y1) / 2), kInputs[i]);
        // Just outside it, the border.
        EXPECT_EQ(f.at(c.x0 - 1, c.y0), kBorder);
        EXPECT_EQ(f.at(c.x1, c.y1 - 1), kBorder);
        EXPECT_EQ(f.at(c.x0, c.y0 - 1), kBorder);
        EXPECT_EQ(f.at(c.x1 - 1, c.y1), kBorder);
    }
    // The sixth place (third column, second row) stays in the border colour,
    // and so does the frame's edge.
    Cell empty = cell(5, 6, W, H, b);
    EXPECT_EQ(f.at((empty.x0 + empty.x1) / 2, (empty.y0 + empty.y1) / 2), kBorder);
    EXPECT_EQ(f.at(0, 0), kBorder);
    EXPECT_EQ(f.at(W - 1, H - 1), kBorder);
    // The columns: 3 across, the rows: 2 up.
    EXPECT_EQ(cell(2, 5, W, H, b).x1, W - b);
    EXPECT_EQ(cell(3, 5, W, H, b).y1, H - b);
}

TEST(Videowall, InputsStopAtTheFirstGap) {
    Bench bench;
    const int W = 120, H = 80, b = 4;
    KpxFXNode* node = bench.Node(videowall());
    ASSERT_NE(node, nullptr);
    node->SetInputNode(0, bench.Solid(8, 8, kInputs[0]));
    node->SetInputNode(2, bench.Solid(8, 8, kInputs[2]));
    bench.Set(node, "size", "4");
    bench.Set(node, "color", "0.25,0.5,0.75,1");
    Frame f;
    ASSERT_TRUE(bench.Render(node, W, H, f));
    // One input: one cell from (b, b) to (W - b, H - b).
    EXPECT_EQ(f.at(b, b), kInputs[0]);
    EXPECT_EQ(f.at(W - b - 1, H - b - 1), kInputs[0]);
    EXPECT_EQ(f.at(W - b, H / 2), kBorder);
    EXPECT_EQ(f.at(b - 1, H / 2), kBorder);

    // Filling the gap counts again after the host says the inputs changed.
    node->SetInputNode(1, bench.Solid(8, 8, kInputs[1]));
    ASSERT_TRUE(node->LumethAction(node->GetInformation(), KPX_ACTION_INPUTS_CHANGED, nullptr));
    ASSERT_TRUE(bench.Render(node, W, H, f));
    Cell third = cell(2, 3, W, H, b);
    EXPECT_EQ(f.at((third.x0 + third.x1) / 2, (third.y0 + third.y1) / 2), kInputs[2]);
}

TEST(Videowall, NoBorderCoversTheFrameExactly) {
    Bench bench;
    KpxFXNode* node = wall(bench, 4, 0);
    ASSERT_NE(node, nullptr);
    Frame f;
    ASSERT_TRUE(bench.Render(node, 64, 48, f));
    EXPECT_EQ(f.at(0, 0), kInputs[0]);
    EXPECT_EQ(f.at(31, 23), kInputs[0]);
    EXPECT_EQ(f.at(32, 0), kInputs[1]);
    EXPECT_EQ(f.at(0, 24), kInputs[2]);
    EXPECT_EQ(f.at(63, 47), kInputs[3]);
}

TEST(Videowall, ABorderWiderThanTheCellsLeavesTheBorderColour) {
    Bench bench;
    KpxFXNode* node = wall(bench, 4, 100);
    ASSERT_NE(node, nullptr);
    Frame f;
    for (int size : {150, 90, 100}) {
        ASSERT_TRUE(bench.Render(node, size, size, f)) << size;
        for (int y = 0; y < size; y += 7)
            for (int x = 0; x < size; x += 7) ASSERT_EQ(f.at(x, y), kBorder) << size << ": " << x << "," << y;
    }
    // Without inputs: only the border colour, and the render succeeds.
    KpxFXNode* empty = bench.Node(videowall());
    bench.Set(empty, "color", "0.25,0.5,0.75,1");
    ASSERT_TRUE(bench.Render(empty, 10, 10, f));
    EXPECT_EQ(f.at(5, 5), kBorder);
}

TEST(Videowall, AZoomedInputStaysInItsCell) {
    Bench bench;
    const int W = 100, H = 50, b = 2;
    KpxFXNode* node = wall(bench, 2, b);
    ASSERT_NE(node, nullptr);
    node->GetInput(0)->SetTransform(0, 0, 2, 2, 0);
    Frame f;
    ASSERT_TRUE(bench.Render(node, W, H, f));
    Cell first = cell(0, 2, W, H, b), second = cell(1, 2, W, H, b);
    EXPECT_EQ(f.at(first.x1 - 1, H / 2), kInputs[0]);
    EXPECT_EQ(f.at(first.x1, H / 2), kBorder);
    EXPECT_EQ(f.at(second.x0, H / 2), kInputs[1]);
    EXPECT_EQ(f.at(first.x0, first.y0 - 1), kBorder);
}

// A 2 x 2 input: red bottom-left, green bottom-right, blue top-left, white
// top-right (rows bottom first), sampled without filtering.
struct OrientationCase {
    uint32_t flags;
    bool top_first;  // the input's rows are stored in the other order
    Rgba bottom_left;
};

class VideowallOrientation : public testing::TestWithParam<OrientationCase> {};

TEST_P(VideowallOrientation, FlagsMirrorAndFlip) {
    const OrientationCase& c = GetParam();
    Bench bench;
    KpxFXNode* node = bench.Node(videowall());
    ASSERT_NE(node, nullptr);
    KpxFXNode* source = bench.Pixels(2, 2, {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 1, 1, 1, 1});
    ASSERT_NE(source, nullptr);
    bench.last_texture->GetNode()->set_filter(16);
    if (c.top_first) bench.last_texture->Format()->flags |= IMAGE_FLAG_TOP_FIRST;
    node->SetInputNode(0, source);
    node->SetInputFlags(0, c.flags);
    Frame f;
    ASSERT_TRUE(bench.Render(node, 32, 32, f));
    EXPECT_EQ(f.at(4, 4), c.bottom_left);
}

const Rgba kRed = {1, 0, 0, 1}, kGreen = {0, 1, 0, 1}, kBlue = {0, 0, 1, 1}, kWhite = {1, 1, 1, 1};

INSTANTIATE_TEST_SUITE_P(
    Flags, VideowallOrientation,
    testing::Values(OrientationCase{0, false, kRed},            // as stored
                    OrientationCase{2, false, kBlue},           // flip
                    OrientationCase{4, false, kGreen},          // mirror
                    OrientationCase{6, false, kWhite},          // both
                    OrientationCase{0, true, kBlue},            // rows in the other order
                    OrientationCase{2, true, kRed},             // ... and flipped back
                    OrientationCase{1 | 2 | 4, false, kRed},    // bit 0 ignores bits 1 and 2
                    OrientationCase{1 | 4, true, kBlue}));      // ... but follows the row order

TEST(Videowall, AsksToChangeItsInputs) {
    Bench bench;
    KpxFXNode* node = bench.Node(videowall());
    ASSERT_NE(node, nullptr);
    bool active = false;
    EXPECT_TRUE(node->LumethAction(node->GetInformation(), KPX_ACTION_QUERY_ACTIVE, &active));
    EXPECT_TRUE(active);
    const KpxControl* size = node->Control(node->FindControl("size"));
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->label, "Size");
    EXPECT_EQ(size->maximum, 100);
    EXPECT_EQ(node->Control(0)->label, "Border");
    EXPECT_EQ(node->Control(node->FindControl("color"))->label, "Color");
}

}  // namespace
