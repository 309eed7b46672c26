// The film grain effect: its identity, the grain's cells, its dependence on
// time alone, the two modes, amounts per channel, the softening blur and the
// amount sliders.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "effects_support.h"

namespace {

// Every test builds nodes of the grain plug-in in a single rig, so one test can hold several nodes
// at a time.
class Grain : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rig.Ok()) << rig.Error(); }

    // Settings are applied one by one in order, and Set's result is ignored, so a rejected value
    // goes unnoticed here.
    KpxFXNode* Effect(const Image& input, std::initializer_list<std::pair<const char*, const char*>> settings) {
        KpxFXNode* node = rig.NewEffect(&input);
        EXPECT_NE(node, nullptr) << rig.Error();
        for (auto& [key, value] : settings) rig.Set(node, key, value);
        return node;
    }
    // The grain alone: added to a black image.
    Image GrainOf(std::initializer_list<std::pair<const char*, const char*>> settings, int w, int h,
                  double time = 0.0) {
        // Adding the grain to black leaves the grain itself in rgb.
        Image black = solid(w, h, 0, 0, 0, 1);
        KpxFXNode* node = Effect(black, {{"mode_param", "Add"}});
        // Applied after Add is selected, so a setting could still change the mode.
        for (auto& [key, value] : settings) rig.Set(node, key, value);
        return rig.Render(node, time, w, h);
    }

    EffectRig rig{"KpxGrainEmulator.kpx"};
};

// Alpha alternates between 0.25 and 1 like a checkerboard, so any change to alpha would show.
Image colourful(int w, int h) {
    return make_image(w, h, [&](int x, int y) {
        return std::array<float, 4>{0.1f + 0.8f * float(x) / float(w), 0.3f + 0.01f * float(y), 0.7f,
                                    (x + y) % 2 ? 0.25f : 1.0f};
    });
}

TEST_F(Grain, StrengthZeroGivesTheInputBack) {
    const Image input = colourful(16, 8);
    for (const char* mode : {"Multiply", "Add"})
        for (const char* softness : {"0", "5", "20"}) {
            // Strength 0 must give back the input exactly, in both modes and at every softness
            // tried.
            KpxFXNode* node = Effect(input, {{"strength_param", "0"}, {"mode_param", mode}, {"glow_spread", softness}});
            Image out = rig.Render(node, 3.0, 16, 8);
            EXPECT_EQ(max_difference(out, input), 0.0) << mode << ", softness " << softness;
        }
}

TEST_F(Grain, OneValuePerCellWithinTheAmplitude) {
    // Grain Size 2 on a 16 x 16 frame: cells of 2 x 2 pixels.  The grain is
    // at most 0.005 * amount * strength = 0.04 either way, give or take the
    // rounding of the noise's modulo at large arguments (a few 1e-4 before
    // scaling).
    Image grain = GrainOf({{"grain_size", "2"}}, 16, 16, 1.0);
    ASSERT_EQ(grain.width, 16);
    std::set<float> values;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const float* p = grain.pixel(x, y);
            // Clearing bit 0 finds the top-left pixel of the pixel's 2 x 2 cell, so (5, 3) is
            // compared with (4, 2).
            const float* cell = grain.pixel(x & ~1, y & ~1);
            EXPECT_EQ(p[0], cell[0]) << x << "," << y;
            // 0.0425 leaves room above 0.04 for the noise's rounding error.
            EXPECT_LE(std::fabs(p[0]), 0.0425f);
            EXPECT_EQ(p[1], p[0]);
            EXPECT_EQ(p[2], p[0]);
            EXPECT_EQ(p[3], 1.0f) << "alpha is the image's";
            values.insert(p[0]);
        }
    // Cells do share values, but more than 16 distinct values shows the noise varies from cell to
    // cell.
    EXPECT_GT(values.size(), 16u) << "the 64 cells do not share one grain value";
}

// Two separate nodes at the same time give identical grain, so the grain depends on time and not
// on the node.
TEST_F(Grain, TheSameTimeGivesTheSameGrain) {
    Image first = GrainOf({}, 16, 16, 5.0);
    Image second = GrainOf({}, 16, 16, 5.0);
    Image next = GrainOf({}, 16, 16, 6.0);
    EXPECT_EQ(max_difference(first, second), 0.0);
    EXPECT_GT(max_difference(first, next), 0.001) << "consecutive frames differ";
}

TEST_F(Grain, MultiplyAndAddApplyTheSameGrain) {
    const Image input = make_image(16, 16, [](int x, int y) {
        return std::array<float, 4>{0.5f, 0.25f + 0.01f * float(x), 0.75f, y % 2 ? 0.5f : 1.0f};
    });
    Image added = rig.Render(Effect(input, {{"mode_param", "Add"}}), 2.0, 16, 16);
    Image multiplied = rig.Render(Effect(input, {{"mode_param", "Multiply"}}), 2.0, 16, 16);
    ASSERT_EQ(added.width, 16);
    ASSERT_EQ(multiplied.width, 16);
    double largest = 0;
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            for (int c = 0; c < 3; ++c) {
                double in = input.pixel(x, y)[c];
                double g = added.pixel(x, y)[c] - in;
                largest = std::max(largest, std::fabs(g));
                // Taking g as the grain that Add adds, Multiply gives in * (1 - g) for every
                // channel.
                EXPECT_NEAR(multiplied.pixel(x, y)[c], in * (1.0 - g), 1e-6) << x << "," << y << " " << c;
                EXPECT_EQ(added.pixel(x, y)[3], input.pixel(x, y)[3]);
                EXPECT_EQ(multiplied.pixel(x, y)[3], input.pixel(x, y)[3]);
            }
    // A real amount of grain must be present, so the relation above is not passing trivially on
    // zero grain.
    EXPECT_GT(largest, 0.01);
}

TEST_F(Grain, AmountsPerChannelScaleEachChannel) {
    // Amounts 0.5, 1 and 2 scale one shared noise, so green is twice red and blue is four times
    // red.
    Image grain = GrainOf({{"grain_cnl_sz", "on"}, {"grain_r_sz", "0.5"}, {"grain_g_sz", "1"}, {"grain_b_sz", "2"}},
                          16, 16, 4.0);
    ASSERT_EQ(grain.width, 16);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
            const float* p = grain.pixel(x, y);
            EXPECT_NEAR(p[1], 2 * p[0], 1e-7);
            EXPECT_NEAR(p[2], 4 * p[0], 1e-7);
        }
    // Switched off, the single amount applies whatever the hidden sliders hold.
    Image single = GrainOf({{"grain_cnl_sz", "on"}, {"grain_g_sz", "1"}, {"grain_b_sz", "2"}, {"grain_cnl_sz", "off"}},
                           16, 16, 4.0);
    // The default node uses the single amount, and the render above must match it exactly.
    Image plain = GrainOf({}, 16, 16, 4.0);
    EXPECT_EQ(max_difference(single, plain), 0.0);
}

TEST_F(Grain, SoftnessMixesInTheBlurredGrain) {
    const int w = 32, h = 16;
    // The grain at zero softness is the reference, and the CPU blur of it is what the effect
    // should mix in.
    Image grain = GrainOf({{"grain_size", "1"}}, w, h, 7.0);
    for (int softness : {1, 5, 20}) {
        SCOPED_TRACE(softness);
        Image soft = blur(grain, softness);
        Image out = GrainOf({{"grain_size", "1"}, {"glow_spread", std::to_string(softness).c_str()}}, w, h, 7.0);
        ASSERT_EQ(out.width, w);
        // The mix factor is 0.05 per softness step: softness 5 gives 0.25, and softness 20 gives
        // the blurred grain alone.
        double f = softness * 0.05;
        double worst = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) {
                    double want = grain.pixel(x, y)[c] * (1 - f) + soft.pixel(x, y)[c] * f;
                    worst = std::max(worst, std::fabs(out.pixel(x, y)[c] - want));
                }
        EXPECT_LT(worst, 2e-6);
    }
}

TEST_F(Grain, AmountSlidersFollowGrainPerChannel) {
    // A single amount of 1.25 is set while per-channel grain is still off.
    KpxFXNode* node = Effect(solid(4, 4, 0, 0, 0), {{"grain_r_sz", "1.25"}});
    const int r = node->FindControl("grain_r_sz"), g = node->FindControl("grain_g_sz"),
              b = node->FindControl("grain_b_sz"), per_channel = node->FindControl("grain_cnl_sz");
    // Switching per-channel grain on relabels the first slider, shows the other two, and copies
    // 1.25 into them.
    ASSERT_TRUE(rig.Set(node, "grain_cnl_sz", "on"));
    EXPECT_EQ(node->Control(r)->label, "Grain Amount [R]:");
    EXPECT_TRUE(node->Control(g)->shown);
    EXPECT_TRUE(node->Control(b)->shown);
    EXPECT_DOUBLE_EQ(node->Control(g)->value, 1.25) << "the single amount is copied";
    EXPECT_DOUBLE_EQ(node->Control(b)->value, 1.25);
    ASSERT_TRUE(rig.Set(node, "grain_g_sz", "2"));
    // Switching it off relabels and hides the sliders again, but green keeps its 2.
    ASSERT_TRUE(rig.Set(node, "grain_cnl_sz", "off"));
    EXPECT_EQ(node->Control(r)->label, "Grain Amount:");
    EXPECT_FALSE(node->Control(g)->shown);
    EXPECT_FALSE(node->Control(b)->shown);
    EXPECT_DOUBLE_EQ(node->Control(g)->value, 2) << "hidden sliders keep their values";

    // Restored node state: action 29 applies the check box without a change
    // notification.
    node->Data()->controls[size_t(per_channel)].bool_value = true;
    // LOADED applies the check box as stored. It also copies the single amount into the other
    // sliders again, so green returns from 2 to 1.25.
    EXPECT_TRUE(rig.Action(node, KPX_ACTION_LOADED, nullptr));
    EXPECT_EQ(node->Control(r)->label, "Grain Amount [R]:");
    EXPECT_TRUE(node->Control(g)->shown);
    EXPECT_DOUBLE_EQ(node->Control(g)->value, 1.25);
}

}  // namespace
