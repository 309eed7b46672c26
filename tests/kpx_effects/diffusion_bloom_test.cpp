// The diffusion and highlight bloom effects against the arithmetic of their
// programs done on the CPU: the two-pass blur that keeps the input's
// orientation, the highlights, the detail protection and the bloom modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "effects_support.h"

namespace {

// Structure in both directions: a hard vertical edge, a horizontal band,
// gradients, colours above 1 and some transparency.
Image scene(int w, int h) {
    return make_image(w, h, [&](int x, int y) {
        float fx = float(x) / float(w), fy = float(y) / float(h);
        float edge = x < w / 2 ? 0.15f : 0.8f;
        // The band rows h/4 to h/2 push blue past 1 (up to 1.5 plus the x gradient) and lift green
        // by 0.45. The red edge at w/2 gives horizontal structure and the band gives vertical
        // structure, so a blur that transposed the image would differ. Every fifth column has
        // alpha 0.4.
        float band = (y >= h / 4 && y < h / 2) ? 1.5f : 0.0f;
        return std::array<float, 4>{edge + 0.2f * fy, 0.1f + 0.6f * fy + band * 0.3f, 0.3f * fx + band,
                                    (x % 5 == 0) ? 0.4f : 1.0f};
    });
}

// The centre plus eight taps on a 3x3 grid with a 3-pixel step. Each tap weighs 1/9 in the local
// means used by the detail protection.
const int kTaps[9][2] = {{0, 0}, {3, 0}, {-3, 0}, {0, 3}, {0, -3}, {3, 3}, {-3, -3}, {3, -3}, {-3, 3}};

// The glow is the highlight (threshold 0) of the blurred pixel. d is the RGB distance between the
// tap mean of blurred highlights and the tap mean of the input. The mix factor is strength -
// 2·protect·d, clamped to [0, 1]; for example, strength 0.6, protect 1 and d = 0.1 give 0.4.
// Strength 0 gives factor 0 and the input exactly.
Image diffusion_reference(const Image& input, double spread, double strength, double protect) {
    Image blurred = blur(input, spread);
    return make_image(input.width, input.height, [&](int x, int y) {
        std::array<double, 3> glow = highlight(texel(blurred, x, y), 0.0);
        double a[3] = {0, 0, 0}, b[3] = {0, 0, 0};
        for (const auto& tap : kTaps) {
            std::array<double, 3> h = highlight(texel(blurred, x + tap[0], y + tap[1]), 0.0);
            std::array<double, 4> i = texel(input, x + tap[0], y + tap[1]);
            for (int c = 0; c < 3; ++c) {
                a[c] += h[size_t(c)] / 9.0;
                b[c] += i[size_t(c)] / 9.0;
            }
        }
        double d = std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                             (a[2] - b[2]) * (a[2] - b[2]));
        double k = std::clamp(strength - 2.0 * protect * d, 0.0, 1.0);
        std::array<double, 4> src = texel(input, x, y);
        std::array<float, 4> out;
        for (int c = 0; c < 3; ++c) out[size_t(c)] = float(src[size_t(c)] + (glow[size_t(c)] - src[size_t(c)]) * k);
        // Alpha is the input's own; only colour is mixed.
        out[3] = float(src[3]);
        return out;
    });
}

// g is the highlight of the blurred pixel scaled by strength. Mode 0 (Protect Highlights) adds g
// times the headroom below 1, mode 1 adds g, and mode 2 outputs g alone. With src 0.5 and g 0.4,
// these give 0.7, 0.9 and 0.4. Alpha is always 1.
Image bloom_reference(const Image& input, double spread, double strength, double threshold, int mode) {
    Image blurred = blur(input, spread);
    return make_image(input.width, input.height, [&](int x, int y) {
        std::array<double, 3> glow = highlight(texel(blurred, x, y), threshold);
        std::array<double, 4> src = texel(input, x, y);
        std::array<float, 4> out{0, 0, 0, 1};
        for (size_t c = 0; c < 3; ++c) {
            double g = glow[c] * strength;
            out[c] = float(mode == 0 ? src[c] + (1.0 - src[c]) * g : mode == 1 ? src[c] + g : g);
        }
        return out;
    });
}

class Diffusion : public testing::Test {
protected:
    // Each test stops at once if the rig failed to load its plug-in.
    void SetUp() override { ASSERT_TRUE(rig.Ok()) << rig.Error(); }
    EffectRig rig{"KpxDiffusion.kpx"};
};

class Bloom : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rig.Ok()) << rig.Error(); }
    EffectRig rig{"KpxHighlightBloom.kpx"};
};

// Strength 0 must return the input bit for bit, whether the blur is tiny or wide.
TEST_F(Diffusion, StrengthZeroGivesTheInputBack) {
    const Image input = scene(32, 16);
    for (const char* spread : {"1", "20"}) {
        KpxFXNode* node = rig.NewEffect(&input);
        ASSERT_TRUE(rig.Set(node, "strength_param", "0"));
        ASSERT_TRUE(rig.Set(node, "glow_spread", spread));
        EXPECT_EQ(max_difference(rig.Render(node, 32, 16), input), 0.0) << "spread " << spread;
    }
}

TEST_F(Diffusion, MatchesTheMixOfBlurredHighlights) {
    struct Case {
        double spread, strength, protect;
    };
    const Image input = scene(32, 16);
    // Spread 1 leaves the blurred image equal to the input, so a blur that
    // turned the image over would show at once.
    for (Case c : {Case{1, 0.5, 0}, Case{1, 1, 5}, Case{4, 0.6, 1}, Case{20, 0.25, 1}, Case{7, 1, 0.35}}) {
        SCOPED_TRACE("spread " + std::to_string(c.spread) + " strength " + std::to_string(c.strength) +
                     " protect " + std::to_string(c.protect));
        KpxFXNode* node = rig.NewEffect(&input);
        ASSERT_TRUE(rig.Set(node, "glow_spread", std::to_string(c.spread)));
        ASSERT_TRUE(rig.Set(node, "strength_param", std::to_string(c.strength)));
        ASSERT_TRUE(rig.Set(node, "protect_features", std::to_string(c.protect)));
        Image out = rig.Render(node, 32, 16);
        // Five parameter mixes cover protect 0, strong protection that can clamp the mix factor to
        // 0, and spreads from 1 to 20.
        EXPECT_LT(max_difference(out, diffusion_reference(input, c.spread, c.strength, c.protect)), 2e-5);
    }
}

TEST_F(Diffusion, FlatImageTakesTheFullStrengthOnlyWhereHighlightsEqualIt) {
    // Bright flat colours (mean at or above 0.5) are their own highlights:
    // nothing changes.  A dark flat colour is pulled towards its highlights.
    const Image bright = solid(16, 16, 0.75f, 0.5f, 0.5f, 0.5f);
    KpxFXNode* node = rig.NewEffect(&bright);
    // Default controls are used here.
    EXPECT_LT(max_difference(rig.Render(node, 16, 16), bright), 1e-6);

    const Image dark = solid(16, 16, 0.25f, 0.25f, 0.25f);
    node = rig.NewEffect(&dark);
    ASSERT_TRUE(rig.Set(node, "protect_features", "0"));
    ASSERT_TRUE(rig.Set(node, "strength_param", "0.5"));
    Image out = rig.Render(node, 16, 16);
    // H(0.25) = 0.25 * smoothstep(-0.5, 0.5, 0.25) = 0.2109375
    EXPECT_NEAR(out.pixel(7, 9)[0], 0.25 + (0.2109375 - 0.25) * 0.5, 1e-6);
}

TEST_F(Bloom, StrengthZeroKeepsTheColourAndMakesItOpaque) {
    const Image input = scene(16, 16);
    struct Case {
        const char* mode;
        bool black;
    };
    // With strength 0, g is 0, so the two mixing modes return the colour and Show Mask returns
    // black, always with alpha 1.
    for (Case c : {Case{"Protect Highlights", false}, Case{"Add", false}, Case{"Show Mask", true}}) {
        SCOPED_TRACE(c.mode);
        KpxFXNode* node = rig.NewEffect(&input);
        ASSERT_TRUE(rig.Set(node, "strength_param", "0"));
        ASSERT_TRUE(rig.Set(node, "debug_param", c.mode));
        Image out = rig.Render(node, 16, 16);
        Image want = c.black ? solid(16, 16, 0, 0, 0) : make_image(16, 16, [&](int x, int y) {
            const float* p = input.pixel(x, y);
            return std::array<float, 4>{p[0], p[1], p[2], 1.0f};
        });
        EXPECT_EQ(max_difference(out, want), 0.0);
    }
}

TEST_F(Bloom, MatchesTheBlurredHighlightsInEachMode) {
    struct Case {
        double spread, threshold;
    };
    const Image input = scene(32, 16);
    const char* const modes[] = {"Protect Highlights", "Add", "Show Mask"};
    // Four spread and threshold pairs across the three modes make twelve renders, all at strength
    // 0.75.
    for (Case c : {Case{1, 0.6}, Case{3, 0.2}, Case{20, 1.0}, Case{6, 0.0}})
        for (int mode = 0; mode < 3; ++mode) {
            SCOPED_TRACE(std::string(modes[mode]) + ", spread " + std::to_string(c.spread) + ", threshold " +
                         std::to_string(c.threshold));
            KpxFXNode* node = rig.NewEffect(&input);
            ASSERT_TRUE(rig.Set(node, "glow_spread", std::to_string(c.spread)));
            ASSERT_TRUE(rig.Set(node, "highlight_threshold", std::to_string(c.threshold)));
            ASSERT_TRUE(rig.Set(node, "strength_param", "0.75"));
            ASSERT_TRUE(rig.Set(node, "debug_param", modes[mode]));
            Image out = rig.Render(node, 32, 16);
            EXPECT_LT(max_difference(out, bloom_reference(input, c.spread, 0.75, c.threshold, mode)), 2e-5);
        }
}

TEST_F(Bloom, PixelsBelowTheThresholdAndFarFromHighlightsStayUnchanged) {
    // A dark frame with one bright spot at (8..11, 8..11).
    const Image input = make_image(64, 64, [](int x, int y) {
        bool spot = x >= 8 && x < 12 && y >= 8 && y < 12;
        return spot ? std::array<float, 4>{2, 2, 2, 1} : std::array<float, 4>{0.05f, 0.08f, 0.02f, 0.3f};
    });
    KpxFXNode* node = rig.NewEffect(&input);
    ASSERT_TRUE(rig.Set(node, "glow_spread", "10"));
    ASSERT_TRUE(rig.Set(node, "debug_param", "Add"));
    ASSERT_TRUE(rig.Set(node, "strength_param", "1"));
    Image out = rig.Render(node, 64, 64);
    ASSERT_EQ(out.width, 64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            EXPECT_EQ(out.pixel(x, y)[3], 1.0f);
            // Out of the spread's reach in either direction: nothing bleeds in.
            if (x >= 22 || y >= 22) {
                for (int c = 0; c < 3; ++c) ASSERT_EQ(out.pixel(x, y)[c], input.pixel(x, y)[c]) << x << "," << y;
            }
        }
    // Pixels three to the right of and below the spot, within the spread, must brighten.
    EXPECT_GT(out.pixel(14, 9)[0], input.pixel(14, 9)[0] + 0.005f) << "light bleeds next to the spot";
    EXPECT_GT(out.pixel(9, 14)[1], input.pixel(9, 14)[1] + 0.005f);
}

TEST_F(Bloom, ProtectHighlightsNeverRaisesAChannelAtOne) {
    const Image input = make_image(16, 16, [](int x, int) {
        return x < 8 ? std::array<float, 4>{1, 0.9f, 1, 1} : std::array<float, 4>{1, 1, 1, 1};
    });
    KpxFXNode* protect = rig.NewEffect(&input);
    ASSERT_TRUE(rig.Set(protect, "strength_param", "1"));
    KpxFXNode* add = rig.NewEffect(&input);
    ASSERT_TRUE(rig.Set(add, "strength_param", "1"));
    ASSERT_TRUE(rig.Set(add, "debug_param", "Add"));
    Image kept = rig.Render(protect, 16, 16), added = rig.Render(add, 16, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            // In Protect Highlights, a channel at 1 gets 1 + (1 - 1)·g, so red and blue stay
            // exactly 1. Add gives 1 + g, which must exceed 1.5 here.
            EXPECT_EQ(kept.pixel(x, y)[0], 1.0f);
            EXPECT_EQ(kept.pixel(x, y)[2], 1.0f);
            EXPECT_LE(kept.pixel(x, y)[1], 1.0f + 1e-6f);
            EXPECT_GT(added.pixel(x, y)[0], 1.5f) << "Add goes past 1";
        }
}

}  // namespace
