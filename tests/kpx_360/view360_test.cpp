// The equirectangular view plug-in on the headless context: what part of a
// known panorama each view shows, stacked stereo input, the link to the shot
// camera and the control states.
#include <gtest/gtest.h>

#include <cmath>

#include "kpx/stage.h"
#include "rig.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Where in the panorama the view pixel (px, py) of a W x H output looks, as
// texture coordinates: a camera turned right by `yaw` and up by `pitch`
// (degrees) with a vertical field of view `fov`.  Panorama longitude grows
// to the right from the middle column, latitude upwards from the middle row.
void panorama_uv(double yaw, double pitch, double fov, int W, int H, double px, double py, double* u, double* v) {
    const double L = yaw * kPi / 180, B = pitch * kPi / 180, t = std::tan(fov * kPi / 360), a = double(W) / H;
    const double xn = (2 * (px + 0.5) / W - 1) * t * a, yn = (2 * (py + 0.5) / H - 1) * t;
    const double forward[3] = {std::cos(B) * std::sin(L), std::sin(B), std::cos(B) * std::cos(L)};
    const double right[3] = {std::cos(L), 0, -std::sin(L)};
    const double up[3] = {-std::sin(B) * std::sin(L), std::cos(B), -std::sin(B) * std::cos(L)};
    double d[3];
    for (int i = 0; i < 3; ++i) d[i] = forward[i] + xn * right[i] + yn * up[i];
    const double lon = std::atan2(d[0], d[2]), lat = std::atan2(d[1], std::hypot(d[0], d[2]));
    *u = 0.5 + lon / (2 * kPi);
    *v = 0.5 + lat / kPi;
}

class View360 : public testing::Test {
protected:
    Rig rig{"KpxView360.kpx"};
    void SetUp() override { ASSERT_TRUE(rig.Ok()) << rig.Error(); }
    void TearDown() override { CameraRenderStack::SetShotCamera(nullptr); }
};

TEST_F(View360, EachViewShowsItsRegionOfThePanorama) {
    const Image pano = uv_image(256, 128);
    struct Case {
        double yaw, pitch, fov;
    } cases[] = {{0, 0, 90}, {90, 0, 90}, {180, 0, 90}, {-90, 0, 60}, {0, 30, 90}, {45, -20, 70}};
    const int W = 48, H = 32;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "yaw " << c.yaw << " pitch " << c.pitch << " fov " << c.fov);
        KpxFXNode* node = rig.NewEffect(&pano);
        ASSERT_NE(node, nullptr);
        rig.Set(node, "Yaw", std::to_string(c.yaw));
        rig.Set(node, "Pitch", std::to_string(c.pitch));
        rig.Set(node, "FOV", std::to_string(c.fov));
        Image out = rig.Render(node, W, H);
        ASSERT_EQ(out.width, W);
        int checked = 0;
        for (int y = 1; y < H; y += 5)
            for (int x = 1; x < W; x += 5) {
                double u, v;
                panorama_uv(c.yaw, c.pitch, c.fov, W, H, x, y, &u, &v);
                // Texels next to the longitude seam blend both of its sides.
                if (u < 0.02 || u > 0.98) continue;
                const float* p = out.pixel(x, y);
                // The sphere is drawn from flat triangles: a pixel's place is
                // exact, and what it reads is within a texel or two.
                EXPECT_NEAR(p[0], u, 0.01) << x << "," << y;
                EXPECT_NEAR(p[1], v, 0.02) << x << "," << y;
                ++checked;
            }
        EXPECT_GT(checked, 30);
        rig.Delete(node);
    }
}

TEST_F(View360, StackedStereoInputShowsOneEye) {
    // Upper half red (the eye on top), lower half blue.
    const Image stacked = make_image(128, 128, [](int, int y) {
        return y >= 64 ? std::array<float, 4>{1, 0, 0, 1} : std::array<float, 4>{0, 0, 1, 1};
    });
    KpxFXNode* source = rig.NewSource(stacked);
    ASSERT_NE(source, nullptr);
    source->Data()->layout_mode = 3;
    KpxFXNode* node = rig.NewEffect();
    node->SetInputNode(0, source);
    rig.Set(node, "Pitch", "60");
    for (int i = 0; i < 2; ++i) {
        Image out = rig.Render(node, 32, 32);
        ASSERT_EQ(out.width, 32);
        for (int y = 2; y < 32; y += 7)
            for (int x = 2; x < 32; x += 7) {
                EXPECT_NEAR(out.pixel(x, y)[0], 1.0, 1e-3) << x << "," << y;
                EXPECT_NEAR(out.pixel(x, y)[2], 0.0, 1e-3) << x << "," << y;
            }
        rig.Set(node, "Pitch", "-60");
    }
    rig.Delete(node);
}

bool same(const Image& a, const Image& b, double tolerance = 1e-4) {
    if (a.width != b.width || a.height != b.height || a.width == 0) return false;
    for (size_t i = 0; i < a.rgba.size(); ++i)
        if (std::fabs(a.rgba[i] - b.rgba[i]) > tolerance) return false;
    return true;
}

TEST_F(View360, LinkedViewsFollowTheShotCamera) {
    const Image pano = uv_image(256, 128);
    KpxFXNode* reference = rig.NewEffect(&pano);
    KpxFXNode* linked = rig.NewEffect(&pano);
    ASSERT_TRUE(reference && linked);
    rig.Set(linked, "LnkCam", "true");
    EXPECT_TRUE(linked->Data()->camera_linked);

    // No shot camera: the sliders and FOV count as without the link.
    Image plain = rig.Render(reference, 40, 30);
    EXPECT_TRUE(same(rig.Render(linked, 40, 30), plain));

    // The camera's angles and field of view apply; its position only with
    // "Incl. Position", divided by the scale.
    CameraData camera{};
    camera.values[0] = 0.4;   // x
    camera.values[4] = 90;    // angle about y
    camera.values[6] = 60;    // field of view
    CameraRenderStack::SetShotCamera(&camera);
    rig.Set(reference, "Yaw", "90");
    rig.Set(reference, "FOV", "60");
    EXPECT_TRUE(same(rig.Render(linked, 40, 30), rig.Render(reference, 40, 30)));
    rig.Set(linked, "FOV", "120");  // greyed out and ignored while linked
    EXPECT_TRUE(same(rig.Render(linked, 40, 30), rig.Render(reference, 40, 30)));

    const Image unmoved = rig.Render(reference, 40, 30);
    rig.Set(linked, "LnkPos", "true");
    rig.Set(linked, "LnkScl", "2");
    rig.Set(reference, "PX", "0.2");
    const Image moved = rig.Render(reference, 40, 30);
    EXPECT_FALSE(same(moved, unmoved));
    EXPECT_TRUE(same(rig.Render(linked, 40, 30), moved));
    rig.Delete(linked);
    rig.Delete(reference);
}

TEST_F(View360, ControlStatesFollowTheLink) {
    KpxFXNode* node = rig.NewEffect();
    ASSERT_NE(node, nullptr);
    const KpxControl* pos = control(node, "LnkPos");
    const KpxControl* scale = control(node, "LnkScl");
    const KpxControl* fov = control(node, "FOV");
    ASSERT_TRUE(pos && scale && fov);
    EXPECT_FALSE(pos->shown);
    EXPECT_FALSE(scale->shown);
    EXPECT_FALSE(node->Data()->node_option);
    EXPECT_EQ(control(node, "LnkCam")->tooltip, "Link to the virtual camera of the shot for position and rotation");
    auto label = [node](int index) {
        int seen = 0;
        for (int id = 0; id < node->ControlCount(); ++id)
            if (node->Control(id)->kind == KPX_CONTROL_LABEL && seen++ == index) return node->Control(id)->label;
        return std::string();
    };
    EXPECT_EQ(label(0), "Orientation");

    rig.Set(node, "LnkCam", "true");
    EXPECT_FALSE(fov->enabled);
    EXPECT_TRUE(pos->shown);
    EXPECT_FALSE(scale->shown);
    EXPECT_EQ(label(0), "Orientation (offset)");
    EXPECT_EQ(label(1), "Position (offset)");
    rig.Set(node, "LnkPos", "true");
    EXPECT_TRUE(scale->shown);

    rig.Set(node, "LnkCam", "false");
    EXPECT_TRUE(fov->enabled);
    EXPECT_FALSE(pos->shown);
    EXPECT_FALSE(scale->shown);
    EXPECT_EQ(label(1), "Position");
    EXPECT_FALSE(node->Data()->camera_linked);
    rig.Delete(node);
}

TEST_F(View360, ANewInstanceAfterTheLastDrawsAgain) {
    const Image pano = uv_image(64, 32);
    KpxFXNode* a = rig.NewEffect(&pano);
    Image first = rig.Render(a, 16, 16);
    rig.Delete(a);
    KpxFXNode* b = rig.NewEffect(&pano);
    EXPECT_TRUE(same(rig.Render(b, 16, 16), first));
    rig.Delete(b);
    // Without an input nothing is drawn, and the render is not refused.
    KpxFXNode* empty = rig.NewEffect();
    KpxRenderData record{};
    record.width = 8, record.height = 8;
    EXPECT_TRUE(rig.Action(empty, KPX_ACTION_RENDER, &record));
    rig.Delete(empty);
}

}  // namespace
