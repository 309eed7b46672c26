// The test pattern plug-in: checkerboard cells where and in the colours the
// pattern puts them, the grid's labels, and sizes that leave nothing to draw.
#include <gtest/gtest.h>

#include <cmath>
#include <utility>

#include "plugin_support.h"

namespace {

const kpxhost::Plugin& test_pattern() { return plugin("KpxCheckerboard.kpx"); }

const Rgba kClear = {0, 0, 0, 0};

struct BoardCase {
    int frame_w, frame_h, rows, cols, width, height;
    int x0, y0, cw, ch;  // the expected grid
};

// A board of the case's size on a node of its own.
class Checkerboard : public testing::TestWithParam<BoardCase> {
protected:
    KpxFXNode* Board(const BoardCase& c) {
        KpxFXNode* node = bench.Node(test_pattern());
        if (!node) return nullptr;
        for (auto [key, value] : {std::pair{"rows", c.rows}, {"cols", c.cols}, {"width", c.width}, {"height", c.height}})
            bench.Set(node, key, std::to_string(value).c_str());
        return node;
    }
    Bench bench;
};

TEST_P(Checkerboard, CellsSitAtTheirPlacesInAlternatingColours) {
    const BoardCase& c = GetParam();
    KpxFXNode* node = Board(c);
    ASSERT_NE(node, nullptr);
    bench.Set(node, "colA", "0.25,0.5,0.75,1");
    bench.Set(node, "colB", "1,0,0.5,1");
    bench.Set(node, "alpha", "50");
    Frame f;
    ASSERT_TRUE(bench.Render(node, c.frame_w, c.frame_h, f));
    const Rgba a = {0.25f, 0.5f, 0.75f, 0.5f}, b = {1, 0, 0.5f, 0.5f};
    auto inside = [&](int x, int y) { return x >= 0 && y >= 0 && x < c.frame_w && y < c.frame_h; };
    for (int i = 0; i < c.cols; ++i)
        for (int j = 0; j < c.rows; ++j) {
            const Rgba want = (i + j) % 2 == 1 ? a : b;
            const int x = c.x0 + i * c.cw, y = c.y0 + j * c.ch;
            const int xs[] = {x, x + c.cw - 1, x + c.cw / 2};
            const int ys[] = {y, y + c.ch - 1, y + c.ch / 2};
            for (int px : xs)
                for (int py : ys)
                    if (inside(px, py)) {
                        EXPECT_EQ(f.at(px, py), want) << "cell " << i << "," << j << " at " << px << "," << py;
                    }
        }
    // Outside the grid the frame stays clear.
    const int right = c.x0 + c.cols * c.cw, top = c.y0 + c.rows * c.ch;
    if (inside(right, c.frame_h / 2)) {
        EXPECT_EQ(f.at(right, c.frame_h / 2), kClear);
    }
    if (inside(c.frame_w / 2, top)) {
        EXPECT_EQ(f.at(c.frame_w / 2, top), kClear);
    }
    if (inside(c.x0 - 1, c.frame_h / 2)) {
        EXPECT_EQ(f.at(c.x0 - 1, c.frame_h / 2), kClear);
    }
    if (inside(c.frame_w / 2, c.y0 - 1)) {
        EXPECT_EQ(f.at(c.frame_w / 2, c.y0 - 1), kClear);
    }
}

INSTANTIATE_TEST_SUITE_P(
    SizesAndCounts, Checkerboard,
    testing::Values(
        // 7 x 7 cells of 100 pixels on a 1920 x 1080 frame start at (610, 190).
        BoardCase{1920, 1080, 7, 7, 100, 100, 610, 190, 100, 100},
        // Width 0: the cells divide the frame, remainders stay uncovered.
        BoardCase{100, 60, 7, 7, 0, 100, 0, 0, 14, 8},
        // A grid larger than the frame starts left of and below it.
        BoardCase{120, 80, 3, 5, 40, 40, -40, -20, 40, 40},
        // Uneven cells and counts.
        BoardCase{301, 157, 4, 6, 17, 23, 99, 32, 17, 23}));

TEST(TestPattern, MoreCellsThanPixelsDrawsNothing) {
    Bench bench;
    KpxFXNode* node = bench.Node(test_pattern());
    ASSERT_NE(node, nullptr);
    bench.Set(node, "cols", "50");
    bench.Set(node, "width", "0");
    Frame f;
    ASSERT_TRUE(bench.Render(node, 16, 16, f));
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(f.at(x, y), kClear) << x << "," << y;
    // The grid pattern too.
    bench.Set(node, "pattern", "LED Wall Grid");
    ASSERT_TRUE(bench.Render(node, 16, 16, f));
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(f.at(x, y), kClear) << x << "," << y;
}

// A test pattern node showing the LED wall grid of `rows` x `cols` cells in
// colours A red, B black and C blue, at `alpha` percent; null when the node
// cannot be made.
KpxFXNode* grid(Bench& bench, const char* rows, const char* cols, const char* alpha) {
    KpxFXNode* node = bench.Node(test_pattern());
    if (!node) return nullptr;
    bench.Set(node, "pattern", "LED Wall Grid");
    bench.Set(node, "rows", rows);
    bench.Set(node, "cols", cols);
    bench.Set(node, "colA", "1,0,0,1");
    bench.Set(node, "colB", "0,0,0,1");
    bench.Set(node, "colC", "0,0,1,1");
    bench.Set(node, "alpha", alpha);
    return node;
}

// Pixels of cell (i, j)'s inside (its outline left out) that show colour A
// (pure red here) over colour B (black).
int red_inside(const Frame& f, int x0, int y0, int cw, int ch, int i, int j) {
    int count = 0;
    for (int y = y0 + j * ch + 1; y < y0 + (j + 1) * ch - 1; ++y)
        for (int x = x0 + i * cw + 1; x < x0 + (i + 1) * cw - 1; ++x) {
            Rgba p = f.at(x, y);
            if (p.r > 0.05f && p.b < 0.5f) ++count;
        }
    return count;
}

TEST(TestPattern, GridCellsCarryLabelsWhenTheyFit) {
    Bench bench;
    KpxFXNode* node = grid(bench, "2", "3", "100");
    ASSERT_NE(node, nullptr);
    Frame f;
    ASSERT_TRUE(bench.Render(node, 300, 200, f));
    // Cells of 100 x 100: the labels ("1,2" ... "3,1", font size 20) fit.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 2; ++j) EXPECT_GT(red_inside(f, 0, 0, 100, 100, i, j), 20) << i << "," << j;
    // A label sits at its cell's top-left corner; the bottom-right quarter
    // of a cell holds none of it.
    int stray = 0;
    for (int y = 2; y < 48; ++y)
        for (int x = 52; x < 98; ++x)
            if (f.at(x, y).r > 0.05f && f.at(x, y).b < 0.5f) ++stray;
    EXPECT_EQ(stray, 0);
    // The outline of every cell is colour A.
    EXPECT_EQ(f.at(50, 0), (Rgba{1, 0, 0, 1}));
    EXPECT_EQ(f.at(0, 150), (Rgba{1, 0, 0, 1}));
}

// Every cell is outlined all round, corners included, and its label is
// drawn inside the outline: every outline pixel has the outline's own value
// (colour A at the opacity, drawn without blending), which a blended label
// pixel would change.
TEST(TestPattern, GridOutlinesAreWholeAndLabelsStayInside) {
    struct Case {
        int frame_w, frame_h, rows, cols;
    } cases[] = {{300, 200, 2, 3}, {480, 270, 9, 8}, {256, 256, 4, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cols << " x " << c.rows << " on " << c.frame_w << " x " << c.frame_h);
        Bench bench;
        KpxFXNode* node = grid(bench, std::to_string(c.rows).c_str(), std::to_string(c.cols).c_str(), "60");
        ASSERT_NE(node, nullptr);
        Frame f;
        ASSERT_TRUE(bench.Render(node, c.frame_w, c.frame_h, f));
        const int cw = c.frame_w / c.cols, ch = c.frame_h / c.rows;
        const Rgba outline = {1, 0, 0, 0.6f};
        int labelled = 0, changed = 0;  // changed: outline pixels without the outline's value
        for (int i = 0; i < c.cols; ++i)
            for (int j = 0; j < c.rows; ++j) {
                labelled += red_inside(f, 0, 0, cw, ch, i, j) > 0;
                const int x = i * cw, y = j * ch;
                // The four sides, corners included.
                auto check = [&](int px, int py) {
                    const Rgba p = f.at(px, py);
                    // Circles and diagonals are blue; a label's ink changes
                    // a pixel by far more than rounding does.
                    if (p.b == 0 && (std::fabs(p.r - outline.r) > 1e-5f || std::fabs(p.a - outline.a) > 1e-5f))
                        ++changed;
                };
                for (int px = x; px < x + cw; ++px) {
                    check(px, y);
                    check(px, y + ch - 1);
                }
                for (int py = y + 1; py < y + ch - 1; ++py) {
                    check(x, py);
                    check(x + cw - 1, py);
                }
            }
        EXPECT_EQ(labelled, c.rows * c.cols);
        EXPECT_EQ(changed, 0);
    }
}

TEST(TestPattern, LabelsThatDoNotFitAreLeftOut) {
    // 20 rows on 200 pixels: cells 10 high, too low for a label with 11
    // pixels to spare; 60 rows: the font would be smaller than a pixel.
    for (const char* rows : {"20", "60"}) {
        Bench bench;
        KpxFXNode* node = grid(bench, rows, "2", "100");
        ASSERT_NE(node, nullptr);
        Frame f;
        ASSERT_TRUE(bench.Render(node, 200, 200, f));
        const int n = std::stoi(rows), ch = 200 / n;
        for (int i = 0; i < 2; ++i)
            for (int j = 0; j < n; ++j) ASSERT_EQ(red_inside(f, 0, 0, 100, ch, i, j), 0) << rows << ": " << i << "," << j;
    }
}

TEST(TestPattern, PatternChoiceShowsItsControls) {
    Bench bench;
    KpxFXNode* node = bench.Node(test_pattern());
    ASSERT_NE(node, nullptr);
    node->LumethAction(node->GetInformation(), KPX_ACTION_LOADED, nullptr);
    auto shown = [&](const char* key) { return node->Control(node->FindControl(key))->shown; };
    EXPECT_FALSE(shown("colC"));
    EXPECT_TRUE(shown("width"));
    bench.Set(node, "pattern", "LED Wall Grid");
    EXPECT_TRUE(shown("colC"));
    EXPECT_FALSE(shown("width"));
    EXPECT_FALSE(shown("height"));
    const KpxControl* pattern = node->Control(node->FindControl("pattern"));
    ASSERT_EQ(pattern->items.size(), 2u);
    EXPECT_EQ(pattern->label, "Pattern:");
    EXPECT_EQ(pattern->items[1].label, "LED Wall Grid");
    EXPECT_EQ(pattern->items[1].value, 1);
    const KpxControl* alpha = node->Control(node->FindControl("alpha"));
    EXPECT_EQ(alpha->label, "Opacity");
    EXPECT_EQ(alpha->value, 60);
    EXPECT_EQ(alpha->row, 4);
}

}  // namespace
