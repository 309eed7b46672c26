// The denoiser: flat areas and sharp edges pass, noise is smoothed, two
// passes filter the first pass's result again, and the strength it uses is
// the cached one.
#include <gtest/gtest.h>

#include <cmath>

#include "effects_support.h"

namespace {

class Denoizer : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(rig.Ok()) << rig.Error(); }
    EffectRig rig{"KpxDenoizer.kpx"};
};

// Small deterministic noise (+-0.02) around a grey of 0.5, alpha 0.75.
Image noisy(int w, int h) {
    unsigned state = 12345;
    auto next = [&] {
        state = state * 1103515245u + 12345u;
        return float((state >> 8) & 0xFFFF) / 65535.0f * 0.04f - 0.02f;
    };
    return make_image(w, h, [&](int, int) {
        return std::array<float, 4>{0.5f + next(), 0.5f + next(), 0.5f + next(), 0.75f};
    });
}

double deviation(const Image& image, int x0, int y0, int x1, int y1) {
    double sum = 0, sum2 = 0;
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            double v = image.pixel(x, y)[0];
            sum += v;
            sum2 += v * v;
            ++n;
        }
    double mean = sum / n;
    return std::sqrt(sum2 / n - mean * mean);
}

TEST_F(Denoizer, FlatAreasAndSharpEdgesPassUnchanged) {
    // Colours that are powers of two keep the weighted mean exact; the two
    // sides of the edge differ by far more than strength / 180.
    const Image edge = make_image(32, 16, [](int x, int) {
        return x < 13 ? std::array<float, 4>{0.25f, 0.25f, 0.25f, 1} : std::array<float, 4>{1, 1, 1, 0.5f};
    });
    const Image flat = solid(32, 16, 0.5f, 0.125f, 0.25f, 0.75f);
    for (const char* two_pass : {"off", "on"})
        for (const Image* input : {&edge, &flat}) {
            KpxFXNode* node = rig.NewEffect(input);
            ASSERT_TRUE(rig.Set(node, "m_2pass_param", two_pass));
            EXPECT_EQ(max_difference(rig.Render(node, 32, 16), *input), 0.0) << "two pass " << two_pass;
        }
    // Any flat colour stays flat within rounding.
    const Image grey = solid(16, 16, 0.3f, 0.6f, 0.9f);
    EXPECT_LT(max_difference(rig.Render(rig.NewEffect(&grey), 16, 16), grey), 2e-6);
}

TEST_F(Denoizer, NoiseIsSmoothed) {
    const Image input = noisy(32, 32);
    KpxFXNode* node = rig.NewEffect(&input);
    ASSERT_TRUE(rig.Set(node, "m_strength_param", "15"));
    Image out = rig.Render(node, 32, 32);
    ASSERT_EQ(out.width, 32);
    double before = deviation(input, 8, 8, 24, 24), after = deviation(out, 8, 8, 24, 24);
    EXPECT_LT(after, before / 3) << before << " -> " << after;
    EXPECT_EQ(out.pixel(5, 5)[3], 0.75f) << "alpha is the centre's";
}

TEST_F(Denoizer, TwoPassesFilterTheFirstPassAgain) {
    const Image input = noisy(16, 16);
    KpxFXNode* twice = rig.NewEffect(&input);
    ASSERT_TRUE(rig.Set(twice, "m_strength_param", "9"));
    ASSERT_TRUE(rig.Set(twice, "m_2pass_param", "on"));
    KpxFXNode* once = rig.NewEffect(&input);
    ASSERT_TRUE(rig.Set(once, "m_strength_param", "9"));
    Image first = rig.Render(once, 16, 16);
    ASSERT_EQ(first.width, 16);
    KpxFXNode* again = rig.NewEffect(&first);
    ASSERT_TRUE(rig.Set(again, "m_strength_param", "9"));
    Image expected = rig.Render(again, 16, 16);
    Image out = rig.Render(twice, 16, 16);
    EXPECT_EQ(max_difference(out, expected), 0.0);
    EXPECT_GT(max_difference(out, first), 1e-4);
}

TEST_F(Denoizer, RendersUseTheCachedStrength) {
    const Image input = noisy(16, 16);
    auto with_strength = [&](const char* strength) {
        KpxFXNode* node = rig.NewEffect(&input);
        rig.Set(node, "m_strength_param", strength);
        return rig.Render(node, 16, 16);
    };
    const Image s3 = with_strength("3"), s4 = with_strength("4"), s10 = with_strength("10");
    ASSERT_GT(max_difference(s3, s4), 1e-4);

    // A new instance filters with strength 4, whatever the slider says, until
    // it hears of the slider.
    KpxFXNode* fresh = rig.NewEffect(&input);
    EXPECT_DOUBLE_EQ(fresh->Control(fresh->FindControl("m_strength_param"))->value, 3);
    EXPECT_EQ(max_difference(rig.Render(fresh, 16, 16), s4), 0.0);
    EXPECT_TRUE(rig.Action(fresh, KPX_ACTION_LOADED, nullptr));
    EXPECT_EQ(max_difference(rig.Render(fresh, 16, 16), s3), 0.0);

    // A reset moves the controls; the renders follow only after a notice.
    KpxFXNode* node = rig.NewEffect(&input);
    ASSERT_TRUE(rig.Set(node, "m_strength_param", "10"));
    ASSERT_TRUE(rig.Set(node, "m_2pass_param", "on"));
    Image before = rig.Render(node, 16, 16);
    EXPECT_TRUE(rig.Action(node, KPX_ACTION_RESET, nullptr));
    EXPECT_DOUBLE_EQ(node->Control(node->FindControl("m_strength_param"))->value, 3);
    EXPECT_FALSE(node->Control(node->FindControl("m_2pass_param"))->bool_value);
    EXPECT_EQ(max_difference(rig.Render(node, 16, 16), before), 0.0);
    int32_t strength_id = node->FindControl("m_strength_param"), pass_id = node->FindControl("m_2pass_param");
    EXPECT_FALSE(rig.Action(node, KPX_ACTION_VALUES_CHANGED, &strength_id));
    EXPECT_FALSE(rig.Action(node, KPX_ACTION_CONTROL_CHANGED, &pass_id));
    EXPECT_EQ(max_difference(rig.Render(node, 16, 16), s3), 0.0);
    EXPECT_GT(max_difference(s10, s3), 1e-4);
}

}  // namespace
