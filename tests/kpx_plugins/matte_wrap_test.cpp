// The matte wrap plug-in: the band formula, colour pass-through, the blurred
// band's side of the edge and the shared program's life.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "plugin_support.h"

namespace {

const kpxhost::Plugin& matte_wrap() { return plugin("KpxMatteWrap.kpx"); }

// One row of known alphas under one colour.
const float kAlphas[] = {0.0f, 0.1f, 0.25f, 0.5f, 0.75f, 0.999f, 0.9995f, 1.0f};
constexpr int kCount = int(sizeof kAlphas / sizeof kAlphas[0]);
const Rgba kColour = {0.2f, 0.4f, 0.6f, 0};

// Gets the expected alpha by turning the source alpha s into a step. Without Invert the step is 1
// where s > 0, and the band is step minus m. With Invert the step is 1 where s > 0.999, and the
// band is m minus step. The result is then scaled by gain and clamped to [0, 1]. For example, s =
// 0.25, gain 1, no Invert gives 1 - 0.25 = 0.75; s = 0 gives 0 - 0 = 0.
float expected_alpha(float s, float gain, bool invert) {
    // Size 0: the blurred image is the source itself.
    float m = s;
    // The 0.999 threshold is why kAlphas holds both 0.999 and 0.9995. With Invert and gain 3,
    // 0.999 stays below it, giving 0.999 * 3 = 2.997, clamped to 1. 0.9995 crosses it, giving
    // 0.9995 - 1 = -0.0005, clamped to 0.
    float a = invert ? m - (s > 0.999f ? 1.0f : 0.0f) : (s > 0.0f ? 1.0f : 0.0f) - m;
    a *= gain;
    // Clamps to [0, 1]. The gain 3 case depends on this upper bound.
    return a < 0 ? 0.0f : a > 1 ? 1.0f : a;
}

// gain is the text given to the Gain control and gain_value is the same number for expected_alpha.
// The two must agree, or every pixel mismatches.
struct FormulaCase {
    const char* gain;
    float gain_value;
    bool invert;
};

class MatteWrapFormula : public testing::TestWithParam<FormulaCase> {};

// Every pixel shares kColour, so only alpha varies along the row. EXPECT_EQ compares the whole
// Rgba exactly, so the band formula and the colour pass-through are checked with no tolerance.
TEST_P(MatteWrapFormula, AlphaIsTheBandAndColourPassesThrough) {
    const FormulaCase& c = GetParam();
    Bench bench;
    std::vector<float> row;
    for (float a : kAlphas) row.insert(row.end(), {kColour.r, kColour.g, kColour.b, a});
    KpxFXNode* source = bench.Pixels(kCount, 1, row);
    KpxFXNode* node = bench.Node(matte_wrap());
    ASSERT_TRUE(source && node);
    node->SetInputNode(0, source);
    bench.Set(node, "Gain", c.gain);
    bench.Set(node, "Invert", c.invert ? "on" : "off");
    Frame frame;
    ASSERT_TRUE(bench.Render(node, kCount, 1, frame));
    for (int x = 0; x < kCount; ++x) {
        Rgba got = frame.at(x, 0);
        Rgba want = {kColour.r, kColour.g, kColour.b, expected_alpha(kAlphas[x], c.gain_value, c.invert)};
        EXPECT_EQ(got, want) << "source alpha " << kAlphas[x];
    }
}

// Covers gain 1 and 0.5 in both modes, plus gain 3 with Invert to reach the clamp at 1.
INSTANTIATE_TEST_SUITE_P(GainAndInvert, MatteWrapFormula,
                         testing::Values(FormulaCase{"1", 1.0f, false}, FormulaCase{"0.5", 0.5f, false},
                                         FormulaCase{"1", 1.0f, true}, FormulaCase{"0.5", 0.5f, true},
                                         FormulaCase{"3", 3.0f, true}));

// A hard matte: opaque red left of x = 32, transparent right of it.
KpxFXNode* hard_edge(Bench& bench) {
    // Row-major RGBA floats, four per pixel, 64 wide by 8 high. Row 4 is the row the edge tests
    // read.
    std::vector<float> pixels;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 64; ++x) pixels.insert(pixels.end(), {1, 0, 0, x < 32 ? 1.0f : 0.0f});
    return bench.Pixels(64, 8, pixels);
}

// A matte wrap node of blur size 8 fed by hard_edge; null when either node
// cannot be made.
KpxFXNode* wrap_of_hard_edge(Bench& bench) {
    KpxFXNode* source = hard_edge(bench);
    KpxFXNode* node = bench.Node(matte_wrap());
    if (!source || !node) return nullptr;
    node->SetInputNode(0, source);
    bench.Set(node, "Size", "8");
    return node;
}

// Without Invert, source alpha 0 makes the step 0, so 0 - m clamps to 0 and no band can appear
// right of x = 32. With Invert, source alpha 1 makes m - 1 clamp to 0, so the band can only appear
// left of the edge in the first check and right of it in the second.
TEST(MatteWrap, BlurredBandLiesInsideTheEdgeAndOutsideWhenInverted) {
    Bench bench;
    KpxFXNode* node = wrap_of_hard_edge(bench);
    ASSERT_NE(node, nullptr);
    Frame frame;
    ASSERT_TRUE(bench.Render(node, 64, 8, frame));
    // Inside next to the edge the band is strong, deep inside it fades out,
    // outside there is none.
    EXPECT_GT(frame.at(31, 4).a, 0.3f);
    // x = 28 is three pixels inside the edge. It must still carry some band, but less than x = 31
    // beside the edge.
    EXPECT_GT(frame.at(28, 4).a, 0.0f);
    EXPECT_LT(frame.at(28, 4).a, frame.at(31, 4).a);
    // x = 5 is 26 pixels from the edge, well beyond blur size 8, so only a trace of band is
    // allowed.
    EXPECT_NEAR(frame.at(5, 4).a, 0.0f, 1e-5);
    for (int x = 32; x < 64; ++x) EXPECT_EQ(frame.at(x, 4).a, 0.0f) << x;
    // The band touches only alpha, so the red source colour stays (1, 0, 0) where the band is
    // strongest.
    EXPECT_EQ(frame.at(31, 4).r, 1.0f);
    EXPECT_EQ(frame.at(31, 4).g, 0.0f);

    bench.Set(node, "Invert", "on");
    ASSERT_TRUE(bench.Render(node, 64, 8, frame));
    for (int x = 0; x < 32; ++x) EXPECT_EQ(frame.at(x, 4).a, 0.0f) << x;
    EXPECT_GT(frame.at(32, 4).a, 0.3f);
    EXPECT_GT(frame.at(35, 4).a, 0.0f);
    EXPECT_LT(frame.at(35, 4).a, frame.at(32, 4).a);
    EXPECT_EQ(frame.at(60, 4).a, 0.0f);
}

// Hard-edged discs at seeded random places and sizes on frames of several
// sizes: outside the matte (source alpha exactly 0) there is no wrap at any
// size, however the frame's size falls; inside at Size 0 there is none either.
TEST(MatteWrap, NothingOutsideAHardMatte) {
    // A fixed seed makes the discs the same on every run, so a failure can be reproduced.
    std::mt19937 rng(1080);
    // The odd widths and heights give frames whose sizes do not divide evenly.
    const int sizes[][2] = {{1920, 1080}, {1023, 577}, {641, 359}};
    for (const auto& size : sizes) {
        const int w = size[0], h = size[1];
        struct Disc {
            double x, y, r;
        };
        std::vector<Disc> discs;
        for (int i = 0; i < 3; ++i)
            discs.push_back({double(rng() % unsigned(w)), double(rng() % unsigned(h)), 20.0 + rng() % unsigned(h / 4)});
        std::vector<float> pixels;
        pixels.reserve(size_t(w) * size_t(h) * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                bool in = false;
                // Measures from the pixel centre (x + 0.5, y + 0.5), so each pixel is wholly in or
                // out and alpha is exactly 0 or 1.
                for (const Disc& d : discs) in = in || std::hypot(x + 0.5 - d.x, y + 0.5 - d.y) <= d.r;
                // The colour ramps in x and y, so any pixel that the plug-in moves or resamples
                // changes colour and is counted as recoloured.
                pixels.insert(pixels.end(), {float(x) / float(w), float(y) / float(h), 0.5f, in ? 1.0f : 0.0f});
            }
        for (const char* blur : {"0", "5"}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " Size " + blur);
            Bench bench;
            KpxFXNode* source = bench.Pixels(w, h, pixels);
            KpxFXNode* node = bench.Node(matte_wrap());
            ASSERT_TRUE(source && node);
            node->SetInputNode(0, source);
            bench.Set(node, "Size", blur);
            Frame frame;
            ASSERT_TRUE(bench.Render(node, w, h, frame));
            int outside = 0, inside = 0, recoloured = 0;
            float worst = 0;
            for (size_t i = 0; i < size_t(w) * size_t(h); ++i) {
                const float a = frame.rgba[i * 4 + 3];
                // Compares with exact zero: any alpha at all outside the matte fails, however
                // small.
                if (pixels[i * 4 + 3] == 0.0f && a != 0.0f) {
                    ++outside;
                    worst = std::max(worst, a);
                }
                // Checks inside only when blur is "0". There m equals s = 1, so 1 - 1 gives 0,
                // while Size 5 may rightly put a band inside.
                if (blur[0] == '0' && pixels[i * 4 + 3] == 1.0f && a != 0.0f) ++inside;
                for (int c = 0; c < 3; ++c)
                    if (frame.rgba[i * 4 + size_t(c)] != pixels[i * 4 + size_t(c)]) {
                        ++recoloured;
                        break;
                    }
            }
            EXPECT_EQ(outside, 0) << "pixels outside the matte with wrap alpha, up to " << worst;
            EXPECT_EQ(inside, 0);
            EXPECT_EQ(recoloured, 0) << "the colour passes unchanged";
        }
    }
}

// Reads x = 24 to 31, inside the edge where the band lies. Without Invert the band is at most 1 -
// m <= 1, so gain 1 never clamps and halving must be exact.
TEST(MatteWrap, GainScalesTheBlurredBand) {
    Bench bench;
    KpxFXNode* node = wrap_of_hard_edge(bench);
    ASSERT_NE(node, nullptr);
    Frame one, half;
    ASSERT_TRUE(bench.Render(node, 64, 8, one));
    bench.Set(node, "Gain", "0.5");
    ASSERT_TRUE(bench.Render(node, 64, 8, half));
    for (int x = 24; x < 32; ++x) EXPECT_FLOAT_EQ(half.at(x, 4).a, one.at(x, 4).a * 0.5f) << x;
}

// peek must be null at the start, so no other matte wrap program may be alive when this test
// begins. Both renders must add exactly one build. The program must survive destroying the first
// node and still render through the second. Destroying the last node must drop it.
TEST(MatteWrap, TwoInstancesBuildTheProgramOnceAndTheLastReleasesIt) {
    Bench bench;
    ASSERT_EQ(krgfxw::shader_cache::peek("MatteWrap"), nullptr);
    const int builds = krgfxw::shader_cache::build_count("MatteWrap");
    KpxFXNode* source = bench.Solid(4, 4, {1, 1, 1, 1});
    KpxFXNode* first = bench.Node(matte_wrap());
    KpxFXNode* second = bench.Node(matte_wrap());
    ASSERT_TRUE(source && first && second);
    first->SetInputNode(0, source);
    second->SetInputNode(0, source);
    Frame frame;
    ASSERT_TRUE(bench.Render(first, 4, 4, frame));
    ASSERT_TRUE(bench.Render(second, 4, 4, frame));
    EXPECT_EQ(krgfxw::shader_cache::build_count("MatteWrap"), builds + 1);
    EXPECT_NE(krgfxw::shader_cache::peek("MatteWrap"), nullptr);
    bench.Destroy(first);
    EXPECT_NE(krgfxw::shader_cache::peek("MatteWrap"), nullptr);
    ASSERT_TRUE(bench.Render(second, 4, 4, frame));
    bench.Destroy(second);
    EXPECT_EQ(krgfxw::shader_cache::peek("MatteWrap"), nullptr);
}

TEST(MatteWrap, WithoutAnInputTheRenderFails) {
    Bench bench;
    KpxFXNode* node = bench.Node(matte_wrap());
    ASSERT_NE(node, nullptr);
    Frame frame;
    EXPECT_FALSE(bench.Render(node, 8, 8, frame));
}

TEST(MatteWrap, ControlsAreTheSizeGainAndInvert) {
    Bench bench;
    KpxFXNode* node = bench.Node(matte_wrap());
    ASSERT_NE(node, nullptr);
    // Exactly three controls; a fourth would fail here before the lookups.
    ASSERT_EQ(node->ControlCount(), 3);
    const KpxControl* size = node->Control(node->FindControl("Size"));
    const KpxControl* gain = node->Control(node->FindControl("Gain"));
    const KpxControl* invert = node->Control(node->FindControl("Invert"));
    ASSERT_TRUE(size && gain && invert);
    EXPECT_EQ(size->label, "Size");
    EXPECT_EQ(size->value, 0);
    EXPECT_EQ(size->maximum, 1000);
    EXPECT_EQ(size->step, 0.001);
    EXPECT_TRUE(size->animatable);
    EXPECT_EQ(gain->value, 1);
    EXPECT_EQ(gain->maximum, 10);
    EXPECT_EQ(invert->kind, KPX_CONTROL_CHECKBOX);
    EXPECT_FALSE(invert->bool_value);
    EXPECT_TRUE(invert->flag);
}

}  // namespace

namespace {

TEST(MatteWrap, ATargetThatCannotBeBoundFailsTheRenderButGetsItsAlphaFlag) {
    Bench bench;
    KpxFXNode* source = bench.Solid(4, 4, {1, 1, 1, 1});
    KpxFXNode* node = bench.Node(matte_wrap());
    ASSERT_TRUE(source && node);
    node->SetInputNode(0, source);
    _image_str format{4, 4, 4, int(IMAGE_DEPTH_FLOAT), nullptr};
    RBTextureRef* target = RBTextureRef::NewRef(&format, "unbindable", KrRenderBuffer::get_render_format());
    ASSERT_TRUE(target && target->Allocate());
    target->RefuseBind(true);
    // Records the matrix stack depth so a failed render can be shown to leave it balanced.
    const int depth = GfxGetModelViewMatrix()->Depth();
    KpxRenderData record{};
    record.target = target;
    record.width = 4;
    record.height = 4;
    // Size 0 and Size 2 exercise the unblurred and blurred paths, and each must fail cleanly.
    for (const char* size : {"0", "2"}) {
        bench.Set(node, "Size", size);
        // Restores the format without the alpha flag each pass, so the second pass cannot pass on
        // the flag left by the first.
        target->set_format(&format);
        EXPECT_FALSE(node->LumethAction(node->GetInformation(), KPX_ACTION_RENDER, &record)) << size;
        // The alpha flag is expected even though binding failed, so the format is set before the
        // bind is tried.
        EXPECT_TRUE(target->Format()->flags & IMAGE_FLAG_ALPHA) << size;
        EXPECT_EQ(GfxGetModelViewMatrix()->Depth(), depth);
        // A failed render must leave no program current and add no reference to the target.
        EXPECT_EQ(GfxGetContext()->CurrentProgram(), nullptr);
        EXPECT_EQ(target->References(), 1);
    }
    target->Release();
}

}  // namespace
