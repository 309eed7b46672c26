// The 2D-to-equirectangular plug-in on the headless context: where the flat
// element lands in the equirectangular frame, the filter, the scale link,
// the viewer handle and the program's life in the cache.
#include <gtest/gtest.h>

#include <cmath>

#include "mat3.h"
#include "rig.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Right-handed rotation by `degrees` about a unit axis.
Mat3 rotation(double degrees, double x, double y, double z) {
    double a = degrees * kPi / 180, c = std::cos(a), s = std::sin(a), k = 1 - c;
    return Mat3{{{x * x * k + c, x * y * k - z * s, x * z * k + y * s},
                 {y * x * k + z * s, y * y * k + c, y * z * k - x * s},
                 {z * x * k - y * s, z * y * k + x * s, z * z * k + c}}};
}

// The orientation: yaw about +y, then pitch about +x, then roll about -z.
Mat3 orientation(double yaw, double pitch, double roll) {
    return multiply(multiply(rotation(yaw, 0, 1, 0), rotation(pitch, 1, 0, 0)), rotation(roll, 0, 0, -1));
}

struct Params {
    double yaw = 0, pitch = 0, roll = 0, dist = 1, offs_x = 0, offs_y = 0, rotation = 0, scale_x = 1, scale_y = 1;
    bool full = true;  // 360 degrees
};

// The direction an output texture coordinate stands for.
void direction(const Params& p, double u, double v, double* d) {
    double theta = v * kPi;
    double phi = p.full ? (2 * u - 0.5) * kPi : u * kPi;
    d[0] = -std::sin(theta) * std::cos(phi);
    d[1] = -std::cos(theta);
    d[2] = -std::sin(theta) * std::sin(phi);
}

// Where the output pixel at (u, v) samples the input, or false when its
// direction does not meet the plane.
bool plane_point(const Params& p, int in_w, int in_h, int out_h, double u, double v, double* s, double* t) {
    double d0[3], d[3] = {0, 0, 0};
    direction(p, u, v, d0);
    Mat3 m = orientation(p.yaw, p.pitch, p.roll);
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) d[i] += m.a[i][k] * d0[k];
    if (d[2] >= 0) return false;
    double px = p.dist * d[0] / -d[2] - p.offs_x, py = p.dist * d[1] / -d[2] - p.offs_y;
    double r = p.rotation * kPi / 180;
    double qx = std::cos(r) * px + std::sin(r) * py, qy = -std::sin(r) * px + std::cos(r) * py;
    double ts_y = double(out_h) / in_h, ts_x = double(in_h) / in_w * ts_y;
    *s = 0.5 + 0.5 * ts_x * qx / p.scale_x;
    *t = 0.5 + 0.5 * ts_y * qy / p.scale_y;
    return true;
}

void apply(Rig& rig, KpxFXNode* node, const Params& p) {
    rig.Set(node, "Yaw", std::to_string(p.yaw));
    rig.Set(node, "Pitch", std::to_string(p.pitch));
    rig.Set(node, "Roll", std::to_string(p.roll));
    rig.Set(node, "Dist", std::to_string(p.dist));
    rig.Set(node, "OffsX", std::to_string(p.offs_x));
    rig.Set(node, "OffsY", std::to_string(p.offs_y));
    rig.Set(node, "Rotation", std::to_string(p.rotation));
    rig.Set(node, "LinkS", "false");
    rig.Set(node, "ScaleX", std::to_string(p.scale_x));
    rig.Set(node, "ScaleY", std::to_string(p.scale_y));
    rig.Set(node, "vrMode", p.full ? "360 degrees" : "180 degrees");
}

class Equirect : public testing::Test {
protected:
    Rig rig{"KpxEquirectangular.kpx"};
    void SetUp() override { ASSERT_TRUE(rig.Ok()) << rig.Error(); }
};

TEST_F(Equirect, ElementCentreLandsWhereTheOrientationPointsIt) {
    // Literal expectations: yaw turns the element along the horizon (a
    // quarter turn is a quarter of the frame), pitch moves it in latitude.
    struct Case {
        double yaw, pitch;
        bool full;
        double u, v;
    } cases[] = {
        {0, 0, true, 0.5, 0.5},        {90, 0, true, 0.75, 0.5},     {-90, 0, true, 0.25, 0.5},
        {0, 30, true, 0.5, 1.0 / 3},   {0, -45, true, 0.5, 0.75},    {0, 0, false, 0.5, 0.5},
        {45, 0, false, 0.75, 0.5},     {-45, 0, false, 0.25, 0.5},
    };
    const Image input = uv_image(64, 64);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "yaw " << c.yaw << " pitch " << c.pitch << (c.full ? " 360" : " 180"));
        KpxFXNode* node = rig.NewEffect(&input);
        ASSERT_NE(node, nullptr);
        Params p;
        p.yaw = c.yaw, p.pitch = c.pitch, p.full = c.full;
        apply(rig, node, p);
        const int W = 256, H = 128;
        Image out = rig.Render(node, W, H);
        ASSERT_EQ(out.width, W);
        const float* centre = out.pixel(int(c.u * W), int(c.v * H));
        EXPECT_NEAR(centre[0], 0.5, 0.02);
        EXPECT_NEAR(centre[1], 0.5, 0.02);
        EXPECT_NEAR(centre[3], 1.0, 1e-4);
        // The opposite direction lies behind the viewer: transparent black.
        if (c.full) {
            const float* back = out.pixel(int(std::fmod(c.u + 0.5, 1.0) * W), int((1 - c.v) * H));
            for (int k = 0; k < 4; ++k) EXPECT_EQ(back[k], 0.0f);
        }
        rig.Delete(node);
    }
}

TEST_F(Equirect, EveryPixelSamplesThePlaneAsTheGeometrySays) {
    const Image input = uv_image(48, 32);
    struct Case {
        const char* what;
        Params p;
    } cases[4];
    cases[0] = {"turned and moved", {}};
    cases[0].p.yaw = 20, cases[0].p.pitch = -15, cases[0].p.roll = 10, cases[0].p.dist = 1.5;
    cases[0].p.offs_x = 0.2, cases[0].p.offs_y = -0.1;
    cases[1] = {"rotated and scaled", {}};
    cases[1].p.rotation = 30, cases[1].p.scale_x = 2, cases[1].p.scale_y = 0.75;
    cases[2] = {"180 degrees", {}};
    cases[2].p.full = false, cases[2].p.yaw = -10, cases[2].p.dist = 0.8;
    cases[3] = {"mirrored by a negative scale", {}};
    cases[3].p.scale_x = -1.5, cases[3].p.scale_y = 1.5, cases[3].p.pitch = 5;
    const int W = 160, H = 80;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KpxFXNode* node = rig.NewEffect(&input);
        ASSERT_NE(node, nullptr);
        apply(rig, node, c.p);
        Image out = rig.Render(node, W, H);
        ASSERT_EQ(out.width, W);
        int inside = 0, outside = 0;
        for (int y = 0; y < H; y += 3)
            for (int x = 0; x < W; x += 3) {
                const float* px = out.pixel(x, y);
                double s, t;
                bool hit = plane_point(c.p, input.width, input.height, H, (x + 0.5) / W, (y + 0.5) / H, &s, &t);
                // Away from the element's edge (where the border fades in) the
                // sample tells where it was taken.
                const double mx = 1.5 / input.width, my = 1.5 / input.height;
                if (hit && s > mx && s < 1 - mx && t > my && t < 1 - my) {
                    ++inside;
                    EXPECT_NEAR(px[0], s, 3e-3) << x << "," << y;
                    EXPECT_NEAR(px[1], t, 3e-3) << x << "," << y;
                    EXPECT_NEAR(px[3], 1.0, 1e-4);
                } else if (!hit || s < -mx || s > 1 + mx || t < -my || t > 1 + my) {
                    ++outside;
                    EXPECT_EQ(px[3], 0.0f) << x << "," << y;
                }
            }
        EXPECT_GT(inside, 20);
        EXPECT_GT(outside, 20);
        rig.Delete(node);
    }
}

TEST_F(Equirect, FilterTapsAverageAndAZeroScaleSamplesTheMiddle) {
    // A checkerboard of single texels averages to its mean under the widest
    // filter; one tap (Size 1) keeps the texels apart.
    const Image checker = make_image(32, 32, [](int x, int y) {
        float v = ((x + y) % 2) ? 1.0f : 0.0f;
        return std::array<float, 4>{v, v, v, 1.0f};
    });
    KpxFXNode* node = rig.NewEffect(&checker);
    ASSERT_NE(node, nullptr);
    rig.Set(node, "SampleS", "6");
    Image wide = rig.Render(node, 128, 64);
    ASSERT_EQ(wide.width, 128);
    EXPECT_NEAR(wide.pixel(64, 32)[0], 0.5, 0.05);
    EXPECT_NEAR(wide.pixel(64, 32)[3], 1.0, 1e-3);  // the weights sum to 1

    // A Scale X of 0 makes every pixel that meets the plane read the
    // input's middle column.
    const Image input = uv_image(40, 40);
    KpxFXNode* flat = rig.NewEffect(&input);
    rig.Set(flat, "LinkS", "false");
    rig.Set(flat, "ScaleX", "0");
    Image out = rig.Render(flat, 128, 64);
    ASSERT_EQ(out.width, 128);
    for (int x : {50, 60, 64, 70, 78}) EXPECT_NEAR(out.pixel(x, 32)[0], 0.5, 1e-3) << x;
    rig.Delete(flat);
    rig.Delete(node);
}

TEST_F(Equirect, LinkedScalesKeepTheirRatio) {
    KpxFXNode* node = rig.NewEffect();
    ASSERT_NE(node, nullptr);
    // Equal pair: the other slider takes the same value.
    rig.Set(node, "ScaleX", "2");
    EXPECT_DOUBLE_EQ(value(node, "ScaleY"), 2);
    // The pair is remembered when the link is switched on: (2, 3).
    rig.Set(node, "LinkS", "false");
    rig.Set(node, "ScaleY", "3");
    EXPECT_DOUBLE_EQ(value(node, "ScaleX"), 2);
    rig.Set(node, "LinkS", "true");
    rig.Set(node, "ScaleX", "4");
    EXPECT_DOUBLE_EQ(value(node, "ScaleY"), 6);
    rig.Set(node, "ScaleY", "1.5");
    EXPECT_DOUBLE_EQ(value(node, "ScaleX"), 1);
    rig.Delete(node);
}

// The marker the plug-in draws, in frame pixels (the host's viewer units are
// frame pixels).
bool marker(KpxFXNode* node, float* x, float* y, bool* lit) {
    std::vector<KpxOverlayShape> shapes;
    if (!node->DrawOverlay(&shapes) || shapes.size() != 1 || shapes[0].kind != KpxOverlayShape::MARKER) return false;
    *x = shapes[0].x, *y = shapes[0].y, *lit = shapes[0].highlighted;
    return true;
}

TEST_F(Equirect, HandleFollowsTheAnglesAndDraggingTurnsTheElement) {
    const Image input = uv_image(32, 32);
    KpxFXNode* node = rig.NewEffect(&input);
    ASSERT_NE(node, nullptr);
    const int W = 400, H = 200;
    ASSERT_EQ(rig.Render(node, W, H).width, W);  // the frame size comes with a render
    float x, y;
    bool lit;
    ASSERT_TRUE(marker(node, &x, &y, &lit));
    EXPECT_NEAR(x, 200, 1e-3);
    EXPECT_NEAR(y, 100, 1e-3);
    EXPECT_FALSE(lit);

    rig.Set(node, "Yaw", "90");
    ASSERT_TRUE(marker(node, &x, &y, &lit));
    EXPECT_NEAR(x, 300, 0.05);

    // A press farther than 32 pixels away does not grab the handle.
    KpxMouse far{300 + 33, 100};
    EXPECT_TRUE(rig.Action(node, KPX_ACTION_MOUSE_DOWN, &far));
    KpxMouse to{100, 100};
    EXPECT_TRUE(rig.Action(node, KPX_ACTION_MOUSE_DRAG, &to));
    EXPECT_NEAR(value(node, "Yaw"), 90, 1e-4);
    rig.Action(node, KPX_ACTION_MOUSE_UP, &to);

    // Grab it and drag it to other places: the element's centre follows.
    KpxMouse press{310, 90};
    EXPECT_TRUE(rig.Action(node, KPX_ACTION_MOUSE_DOWN, &press));
    ASSERT_TRUE(marker(node, &x, &y, &lit));
    EXPECT_TRUE(lit);
    for (KpxMouse m : {KpxMouse{100, 100}, KpxMouse{250, 140}, KpxMouse{330, 60}}) {
        SCOPED_TRACE(testing::Message() << m.x << "," << m.y);
        EXPECT_TRUE(rig.Action(node, KPX_ACTION_MOUSE_DRAG, &m));
        ASSERT_TRUE(marker(node, &x, &y, &lit));
        EXPECT_NEAR(x, m.x, 0.5);
        EXPECT_NEAR(y, m.y, 0.5);
        Image out = rig.Render(node, W, H);
        const float* at = out.pixel(int(m.x), int(m.y));
        EXPECT_NEAR(at[0], 0.5, 0.03);
        EXPECT_NEAR(at[1], 0.5, 0.03);
    }
    rig.Action(node, KPX_ACTION_MOUSE_UP, &press);
    ASSERT_TRUE(marker(node, &x, &y, &lit));
    EXPECT_FALSE(lit);
    rig.Delete(node);
}

TEST_F(Equirect, TheLastInstanceReleasesTheProgram) {
    const Image input = uv_image(16, 16);
    KpxFXNode* a = rig.NewEffect(&input);
    KpxFXNode* b = rig.NewEffect(&input);
    ASSERT_NE(rig.Render(a, 32, 16).width, 0);
    ASSERT_NE(rig.Render(b, 32, 16).width, 0);
    EXPECT_NE(krgfxw::shader_cache::peek("trans_2d_to_equi"), nullptr);
    rig.Delete(a);
    EXPECT_NE(krgfxw::shader_cache::peek("trans_2d_to_equi"), nullptr);
    rig.Delete(b);
    EXPECT_EQ(krgfxw::shader_cache::peek("trans_2d_to_equi"), nullptr);

    // A program the cache drops by itself (as at close-down) is fetched again
    // at the next render.
    KpxFXNode* c = rig.NewEffect(&input);
    ASSERT_NE(rig.Render(c, 32, 16).width, 0);
    krgfxw::shader_cache::release_all();
    EXPECT_EQ(krgfxw::shader_cache::peek("trans_2d_to_equi"), nullptr);
    Image again = rig.Render(c, 32, 16);
    ASSERT_EQ(again.width, 32);
    EXPECT_NEAR(again.pixel(16, 8)[0], 0.5, 0.05);
    rig.Delete(c);
    EXPECT_EQ(krgfxw::shader_cache::peek("trans_2d_to_equi"), nullptr);
}

TEST_F(Equirect, StackedEyesEachMapOntoTheirHalfOfTheInput) {
    const Image input = uv_image(64, 64);
    KpxFXNode* node = rig.NewEffect(&input);
    ASSERT_NE(node, nullptr);
    node->Data()->layout_mode = 3;
    const int W = 256, H = 256;
    Image out = rig.Render(node, W, H);
    ASSERT_EQ(out.width, W);
    // The element's centre sits in the middle of each eye's half, and reads
    // the middle of the matching half of the input.
    // (The mean of the four pixels around a point reads at the point.)
    for (int eye = 0; eye < 2; ++eye) {
        const int cx = W / 2, cy = H / 4 + eye * H / 2;
        double r = 0, g = 0;
        for (int dy = -1; dy <= 0; ++dy)
            for (int dx = -1; dx <= 0; ++dx) {
                r += out.pixel(cx + dx, cy + dy)[0] / 4;
                g += out.pixel(cx + dx, cy + dy)[1] / 4;
            }
        EXPECT_NEAR(r, 0.5, 0.005) << eye;
        EXPECT_NEAR(g, 0.25 + 0.5 * eye, 0.005) << eye;
    }
    rig.Delete(node);
}

TEST_F(Equirect, NoInputFailsTheRender) {
    KpxFXNode* node = rig.NewEffect();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(rig.Render(node, 32, 16).width, 0);
    rig.Delete(node);
}

}  // namespace
