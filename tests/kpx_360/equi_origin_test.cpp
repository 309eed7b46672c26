// The camera-origin plug-in on the headless context: re-projection from the
// sphere's centre, from points inside and outside it, and its two programs'
// life in the cache.
#include <gtest/gtest.h>

#include <cmath>

#include "rig.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

class EquiOrigin : public testing::Test {
protected:
    Rig rig{"KpxEquiOrigin.kpx"};
    void SetUp() override { ASSERT_TRUE(rig.Ok()) << rig.Error(); }

    KpxFXNode* Node(const Image& input, double x, double y, double z, bool inside, int vr_mode = 0) {
        KpxFXNode* node = rig.NewEffect(&input);
        if (!node) return nullptr;
        rig.Set(node, "XOri", std::to_string(x));
        rig.Set(node, "YOri", std::to_string(y));
        rig.Set(node, "ZOri", std::to_string(z));
        rig.Set(node, "insi", inside ? "true" : "false");
        node->Data()->vr_mode = vr_mode;
        return node;
    }
};

TEST_F(EquiOrigin, FromTheCentreEveryPixelReadsItsMirrorRow) {
    const Image input = uv_image(128, 64);
    for (int vr_mode : {0, 4}) {
        SCOPED_TRACE(vr_mode == 4 ? "180 degrees" : "360 degrees");
        KpxFXNode* node = Node(input, 0, 0, 0, false, vr_mode);
        ASSERT_NE(node, nullptr);
        const int W = 64, H = 32;
        Image out = rig.Render(node, W, H);
        ASSERT_EQ(out.width, W);
        for (int y = 1; y < H - 1; y += 3)
            for (int x = 1; x < W - 1; x += 3) {
                const double u = (x + 0.5) / W, v = (y + 0.5) / H;
                const float* p = out.pixel(x, y);
                EXPECT_NEAR(p[0], u, 2e-3) << x << "," << y;
                EXPECT_NEAR(p[1], 1 - v, 2e-3) << x << "," << y;
            }
        rig.Delete(node);
    }
}

// Input texture coordinates of a point on the unit sphere, and the output
// texture coordinates of a direction (the 360-degree frame).
void sphere_uv(const double* p, double* u, double* v) {
    *u = std::fmod(std::atan2(p[2], p[0]) / (2 * kPi) + 0.25 + 1, 1.0);
    *v = std::acos(std::fmax(-1.0, std::fmin(1.0, p[1]))) / kPi;
}
void output_uv(const double* d, double* u, double* v) {
    const double theta = std::acos(-d[1]), phi = std::atan2(-d[2], -d[0]);
    *u = std::fmod((phi - kPi / 2) / (2 * kPi) + 2, 1.0);
    *v = theta / kPi;
}

TEST_F(EquiOrigin, AMovedOriginMovesAFeatureAlongItsSightLine) {
    // A bright spot at a known place of the panorama; seen from another point
    // it appears in the direction from that point to the spot.
    const int IW = 256, IH = 128;
    const double spot_u = 0.3, spot_v = 0.4;
    const Image input = make_image(IW, IH, [&](int x, int y) {
        bool on = std::abs(x - int(spot_u * IW)) <= 3 && std::abs(y - int(spot_v * IH)) <= 3;
        return on ? std::array<float, 4>{1, 1, 1, 1} : std::array<float, 4>{0.1f, 0.1f, 0.1f, 1};
    });
    // The spot's point on the sphere: invert sphere_uv.
    const double lon = (spot_u - 0.25) * 2 * kPi, lat = spot_v * kPi;
    const double F[3] = {std::sin(lat) * std::cos(lon), std::cos(lat), std::sin(lat) * std::sin(lon)};
    struct Case {
        double x, y, z;
    } cases[] = {{0, 0, 0}, {0.5, 0, 0}, {0, 0.3, -0.4}, {-0.3, -0.2, 0.5}};
    const int W = 256, H = 128;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "origin " << c.x << "," << c.y << "," << c.z);
        KpxFXNode* node = Node(input, c.x, c.y, c.z, false);
        ASSERT_NE(node, nullptr);
        Image out = rig.Render(node, W, H);
        ASSERT_EQ(out.width, W);
        double d[3] = {F[0] - c.x, F[1] - c.y, F[2] - c.z};
        const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (double& k : d) k /= n;
        double u, v;
        output_uv(d, &u, &v);
        EXPECT_NEAR(out.pixel(int(u * W), int(v * H))[0], 1.0, 0.05);
        // Where the spot sat before the move, the background shows now (for
        // the moves that carry it farther than the spot's size).
        double su, sv;
        output_uv(F, &su, &sv);
        if (std::hypot((su - u) * W, (sv - v) * H) > 12) {
            EXPECT_NEAR(out.pixel(int(su * W), int(sv * H))[0], 0.1, 0.05);
        }
        rig.Delete(node);
    }
}

TEST_F(EquiOrigin, OutsideTheSphereMissesAreBlackAndInsideShowsTheFarSide) {
    const Image input = uv_image(128, 64);
    // Sizes whose pixel centres fall exactly on the directions looked at.
    const int W = 66, H = 33;
    // Looking along -x from (2, 0, 0): the near side is the point (1, 0, 0),
    // the far side (-1, 0, 0).
    const double look[3] = {-1, 0, 0};
    double u, v;
    output_uv(look, &u, &v);
    const double near_p[3] = {1, 0, 0}, far_p[3] = {-1, 0, 0};
    for (bool inside : {false, true}) {
        SCOPED_TRACE(inside ? "show inside" : "near side");
        KpxFXNode* node = Node(input, 2, 0, 0, inside);
        Image out = rig.Render(node, W, H);
        ASSERT_EQ(out.width, W);
        double iu, iv;
        sphere_uv(inside ? far_p : near_p, &iu, &iv);
        const float* p = out.pixel(int(u * W), int(v * H));
        EXPECT_NEAR(p[0], iu, 0.02);
        EXPECT_NEAR(p[1], 1 - iv, 0.02);
        // Away from the sphere (+x) and straight up: opaque black.
        for (const auto& pt : {std::array<int, 2>{W / 4, H / 2}, std::array<int, 2>{W / 2, H - 1}}) {
            const float* miss = out.pixel(pt[0], pt[1]);
            EXPECT_EQ(miss[0], 0.0f);
            EXPECT_EQ(miss[1], 0.0f);
            EXPECT_EQ(miss[2], 0.0f);
            EXPECT_EQ(miss[3], 1.0f);
        }
        rig.Delete(node);
    }
}

TEST_F(EquiOrigin, BothProgramsStayCachedUntilTheLastInstance) {
    const Image input = uv_image(32, 16);
    KpxFXNode* a = Node(input, 0, 0, 0, false, 4);
    KpxFXNode* b = Node(input, 0, 0, 0, false, 0);
    ASSERT_NE(rig.Render(a, 16, 8).width, 0);
    EXPECT_NE(krgfxw::shader_cache::peek("equi_origin_180"), nullptr);
    EXPECT_EQ(krgfxw::shader_cache::peek("equi_origin_360"), nullptr);
    ASSERT_NE(rig.Render(b, 16, 8).width, 0);
    EXPECT_NE(krgfxw::shader_cache::peek("equi_origin_360"), nullptr);
    // Switching the mode switches programs from one render to the next.
    a->Data()->vr_mode = 0;
    Image a360 = rig.Render(a, 16, 8);
    a->Data()->vr_mode = 4;
    Image a180 = rig.Render(a, 16, 8);
    EXPECT_NE(a360.rgba, a180.rgba);
    rig.Delete(a);
    EXPECT_NE(krgfxw::shader_cache::peek("equi_origin_180"), nullptr);
    EXPECT_NE(krgfxw::shader_cache::peek("equi_origin_360"), nullptr);
    rig.Delete(b);
    EXPECT_EQ(krgfxw::shader_cache::peek("equi_origin_180"), nullptr);
    EXPECT_EQ(krgfxw::shader_cache::peek("equi_origin_360"), nullptr);
}

}  // namespace
