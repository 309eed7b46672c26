// The projections in pixels: each plug-in renders a wall of a small stage
// (one flat and one curved wall) from a ramp input whose red and green give
// the texture coordinate sampled; sample pixels are compared with the
// coordinates computed here from the geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>
#include <functional>
#include <optional>

#include "stage_support.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

using Expect = std::function<std::optional<std::array<double, 2>>(const Vec3& world)>;
using WallPoint = Vec3 (*)(double, double);

struct Placement {
    double scale = 1;
    Vec3 position{0, 0, 0}, rotation{0, 0, 0};
};

// Compares every 4th pixel: where the expected coordinate lies clearly inside
// the input, red and green must be it; where it lies clearly outside (or the
// ray misses), the pixel must be untouched.  Returns the number of pixels
// compared inside, so that a case cannot pass by seeing nothing.
int check(const Frame& f, WallPoint point, const Placement& at, const Expect& expect, double tolerance = 2e-3) {
    int inside = 0;
    for (int y = 1; y < f.height; y += 4)
        for (int x = 1; x < f.width; x += 4) {
            const Vec3 world = place(point((x + 0.5) / f.width, (y + 0.5) / f.height), at.scale, at.position,
                                     at.rotation);
            const auto st = expect(world);
            const float* p = f.at(x, y);
            if (st && (*st)[0] > 0.02 && (*st)[0] < 0.98 && (*st)[1] > 0.02 && (*st)[1] < 0.98) {
                ++inside;
                EXPECT_NEAR(p[0], (*st)[0], tolerance) << "red at " << x << "," << y;
                EXPECT_NEAR(p[1], (*st)[1], tolerance) << "green at " << x << "," << y;
                EXPECT_FLOAT_EQ(p[3], 1.0f) << "alpha at " << x << "," << y;
            } else if (!st || (*st)[0] < -0.05 || (*st)[0] > 1.05 || (*st)[1] < -0.05 || (*st)[1] > 1.05) {
                EXPECT_FLOAT_EQ(p[3], 0.0f) << "outside at " << x << "," << y;
            }
        }
    return inside;
}

Vec3 axis(const Vec3& rotation, int i) {
    Vec3 unit{0, 0, 0};
    unit[size_t(i)] = 1;
    return place(unit, 1, {0, 0, 0}, rotation);
}

Expect plane(const Vec3& camera, const Vec3& centre, const Vec3& rotation, double width, double height) {
    return [=](const Vec3& world) -> std::optional<std::array<double, 2>> {
        const Vec3 d = sub(world, camera), n = axis(rotation, 2);
        const double dn = dot(d, n);
        if (std::fabs(dn) < 1e-12) return std::nullopt;
        const double t = dot(sub(centre, camera), n) / dn;
        if (t <= 0) return std::nullopt;
        const Vec3 h = sub({camera[0] + t * d[0], camera[1] + t * d[1], camera[2] + t * d[2]}, centre);
        return std::array<double, 2>{dot(h, axis(rotation, 0)) / width + 0.5, dot(h, axis(rotation, 1)) / height + 0.5};
    };
}

// A stage direction seen in the frame of a panorama turned by (tilt about x,
// pan about y, roll about z): the inverse of the placement rotation.
Vec3 into_panorama(const Vec3& v, const Vec3& tilt_pan_roll) {
    return {dot(v, axis(tilt_pan_roll, 0)), dot(v, axis(tilt_pan_roll, 1)), dot(v, axis(tilt_pan_roll, 2))};
}

Expect cylinder(const Vec3& camera, const Vec3& centre, double radius, double height, double texture_scale,
                const Vec3& tilt_pan_roll = {0, 0, 0}) {
    return [=](const Vec3& world) -> std::optional<std::array<double, 2>> {
        const Vec3 d = into_panorama(sub(world, camera), tilt_pan_roll);
        const Vec3 o = into_panorama(sub(camera, centre), tilt_pan_roll);
        const double a = d[0] * d[0] + d[2] * d[2], b = 2 * (o[0] * d[0] + o[2] * d[2]);
        const double c = o[0] * o[0] + o[2] * o[2] - radius * radius, disc = b * b - 4 * a * c;
        if (a < 1e-20 || disc < 0) return std::nullopt;
        const double t = (-b + std::sqrt(disc)) / (2 * a);
        const Vec3 h = {o[0] + t * d[0], o[1] + t * d[1], o[2] + t * d[2]};
        return std::array<double, 2>{0.5 + std::atan2(h[0], -h[2]) / (2 * kPi) / texture_scale, h[1] / height + 0.5};
    };
}

std::array<double, 2> equi(const Vec3& d) {
    const double len = std::sqrt(dot(d, d));
    return {0.5 + std::atan2(d[0], -d[2]) / (2 * kPi), 0.5 + std::asin(d[1] / len) / kPi};
}

class Projection : public testing::Test {
protected:
    void SetUp() override { StageManager::GetInstance()->SetActiveStage(make_stage(dir)); }
    // A node of the plug-in on the ramp, linked to the stage wall `wall`.
    KpxFXNode* Linked(const char* plugin_file, const char* wall, int ramp_w = 128, int ramp_h = 96) {
        KpxFXNode* node = bench.Node(plugin_file);
        EXPECT_NE(node, nullptr);
        node->SetInputNode(0, bench.Ramp(ramp_w, ramp_h));
        node->LumethAction(node->GetInformation(), KPX_ACTION_INPUTS_CHANGED, nullptr);
        bench.Set(node, "WallLnk", "true");
        bench.Set(node, "WallLst", wall);
        return node;
    }
    // The cylindrical projection on the curved wall, fed by a 360 x 90 ramp,
    // its cylinder unlocked from the stage and these controls set in turn.
    KpxFXNode* Cylinder(std::initializer_list<std::pair<const char*, std::string>> settings) {
        KpxFXNode* node = Linked("KpxCylindricalToWall.kpx", "Curved", 360, 90);
        bench.Set(node, "CylLock", "false");
        SetAll(node, settings);
        return node;
    }
    // Sets the controls from text in turn.
    void SetAll(KpxFXNode* node, std::initializer_list<std::pair<const char*, std::string>> settings) {
        for (const auto& [key, value] : settings) bench.Set(node, key, value.c_str());
    }
    TempDir dir;
    Bench bench;
};

TEST_F(Projection, PlaneOnFlatAndCurvedWalls) {
    struct Case {
        const char* wall;
        WallPoint point;
        int w, h;
    } cases[] = {{"Flat", flat_wall_point, kFlatW, kFlatH}, {"Curved", curved_wall_point, kCurvedW, kCurvedH}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wall);
        KpxFXNode* node = Linked("KpxPlaneToWall.kpx", c.wall);
        for (auto [k, v] : {std::pair{"CamX", "0.5"}, {"CamY", "1.2"}, {"CamZ", "1"}, {"ImgX", "0.3"},
                            {"ImgY", "1.4"}, {"ImgZ", "-9"}, {"ImgRy", "10"}, {"ImgRx", "-5"}, {"ImgHeight", "5"}})
            bench.Set(node, k, v);
        // The ramp is 128 x 96: the width follows the height at 4:3.
        EXPECT_NEAR(node->Control(node->FindControl("ImgWidth"))->value, 5 * 128.0 / 96.0, 1e-9);
        Frame f;
        ASSERT_TRUE(bench.Render(node, c.w, c.h, f));
        EXPECT_GT(check(f, c.point, {},
                        plane({0.5, 1.2, 1}, {0.3, 1.4, -9}, {-5, 10, 0}, 5 * 128.0 / 96.0, 5)),
                  20);
    }
}

TEST_F(Projection, PlaneWithManualWallFromModelFile) {
    KpxFXNode* node = bench.Node("KpxPlaneToWall.kpx");
    node->SetInputNode(0, bench.Ramp(128, 96));
    ASSERT_TRUE(node->ChooseFile(dir.Write("manual.obj", flat_wall_obj()).c_str()));
    for (auto [k, v] : {std::pair{"CamY", "1.5"}, {"WallX", "0.5"}, {"WallZ", "1"}, {"WallRy", "20"},
                        {"WallRz", "5"}, {"WallScale", "1.5"}, {"ImgY", "1.5"}, {"ImgZ", "-12"},
                        {"ImgHeight", "9"}, {"ImgWidth", "12"}})
        bench.Set(node, k, v);
    Frame f;
    ASSERT_TRUE(bench.Render(node, kFlatW, kFlatH, f));
    Placement at{1.5, {0.5, 0, 1}, {0, 20, 5}};
    const double width = node->Control(node->FindControl("ImgWidth"))->value;
    const double height = node->Control(node->FindControl("ImgHeight"))->value;
    EXPECT_GT(check(f, flat_wall_point, at, plane({0, 1.5, 0}, {0, 1.5, -12}, {0, 0, 0}, width, height)), 20);
}

TEST_F(Projection, PlaneBackgroundShowsWhereThePlaneDoesNot) {
    KpxFXNode* node = Linked("KpxPlaneToWall.kpx", "Flat");
    node->SetInputNode(1, bench.Solid(16, 12, 0.8f, 0.4f, 0.2f, 1.0f));
    for (auto [k, v] : {std::pair{"CamY", "1.5"}, {"ImgY", "1.5"}, {"ImgZ", "-10"}, {"ImgHeight", "2"},
                        {"ShowBg", "true"}, {"ExtGain", "0.5"}})
        bench.Set(node, k, v);
    Frame f;
    ASSERT_TRUE(bench.Render(node, kFlatW, kFlatH, f));
    // The plane covers the middle of the wall; the corners show the
    // background at the gain.
    const float* corner = f.at(1, 1);
    EXPECT_NEAR(corner[0], 0.4f, 1e-5);
    EXPECT_NEAR(corner[1], 0.2f, 1e-5);
    EXPECT_NEAR(corner[2], 0.1f, 1e-5);
    // Pixel (32, 24) is the wall point (0.03125, 1.53125, -5); the ray meets
    // the plane (2.667 x 2 at z = -10) at (0.0625, 1.5625).
    const float* middle = f.at(kFlatW / 2, kFlatH / 2);
    EXPECT_NEAR(middle[0], 0.0625 / (2 * 128.0 / 96.0) + 0.5, 1e-3);
    EXPECT_NEAR(middle[1], 0.0625 / 2 + 0.5, 1e-3);
    EXPECT_FLOAT_EQ(middle[3], 1.0f);
}

TEST_F(Projection, CylinderFixedAndOnTheCamera) {
    KpxFXNode* node = Cylinder({{"CamX", "0.3"}, {"CamY", "1.5"}, {"CamZ", "0.5"}, {"PrjType", "1"}, {"CylX", "0"},
                                {"CylY", "1.5"}, {"CylZ", "0"}, {"CylR", "10"}, {"CylH", "8"}, {"CylOv", "40"}});
    Frame f;
    ASSERT_TRUE(bench.Render(node, kCurvedW, kCurvedH, f));
    // 360 pixels with 40 of overlap: the panorama spans 405 degrees.
    EXPECT_GT(check(f, curved_wall_point, {}, cylinder({0.3, 1.5, 0.5}, {0, 1.5, 0}, 10, 8, 360.0 / 320.0)), 20);

    bench.Set(node, "PrjType", "0");  // centred on the camera
    ASSERT_TRUE(bench.Render(node, kCurvedW, kCurvedH, f));
    EXPECT_GT(check(f, curved_wall_point, {}, cylinder({0.3, 1.5, 0.5}, {0.3, 1.5, 0.5}, 10, 8, 360.0 / 320.0)), 20);
}

TEST_F(Projection, SphereAroundTheCameraAndDome) {
    KpxFXNode* node = Linked("KpxEquiToWall.kpx", "Flat", 256, 128);
    for (auto [k, v] : {std::pair{"CamX", "0.2"}, {"CamY", "1.4"}, {"CamZ", "0.3"}}) bench.Set(node, k, v);
    Frame f;
    ASSERT_TRUE(bench.Render(node, kFlatW, kFlatH, f));
    const Vec3 camera{0.2, 1.4, 0.3};
    EXPECT_GT(check(f, flat_wall_point, {},
                    [&](const Vec3& w) -> std::optional<std::array<double, 2>> { return equi(sub(w, camera)); }),
              20);

    // Dome of radius 6 about (0, 1.5, 0) with its floor at 0.5: rays that
    // go down meet the floor first while it lies inside the dome.
    for (auto [k, v] : {std::pair{"PrjType", "1"}, {"DomeX", "0"}, {"DomeY", "1.5"}, {"DomeZ", "0"}, {"DomeR", "6"},
                        {"DomeF", "0.5"}})
        bench.Set(node, k, v);
    ASSERT_TRUE(bench.Render(node, kFlatW, kFlatH, f));
    const Vec3 centre{0, 1.5, 0};
    int floor_hits = 0;
    EXPECT_GT(check(f, flat_wall_point, {},
                    [&](const Vec3& w) -> std::optional<std::array<double, 2>> {
                        const Vec3 d = sub(w, camera);
                        if (d[1] < 0) {
                            const double t = (0.5 - camera[1]) / d[1];
                            const Vec3 p{camera[0] + t * d[0], 0.5, camera[2] + t * d[2]};
                            if (std::hypot(p[0] - centre[0], p[2] - centre[2]) <= 6) {
                                ++floor_hits;
                                return equi(sub(p, centre));
                            }
                        }
                        const Vec3 o = sub(camera, centre);
                        const double a = dot(d, d), b = 2 * dot(o, d), c = dot(o, o) - 36;
                        const double t = (-b + std::sqrt(b * b - 4 * a * c)) / (2 * a);
                        return equi(sub({camera[0] + t * d[0], camera[1] + t * d[1], camera[2] + t * d[2]}, centre));
                    }),
              20);
    EXPECT_GT(floor_hits, 0);
}

TEST_F(Projection, HalfSizeInputHalvesTheTextureCoordinates) {
    KpxFXNode* node = Linked("KpxEquiToWall.kpx", "Flat", 256, 128);
    bench.Set(node, "CamY", "1.5");
    node->GetInput(0)->Data()->format_mode = 4;
    Frame f;
    ASSERT_TRUE(bench.Render(node, kFlatW, kFlatH, f));
    EXPECT_GT(check(f, flat_wall_point, {},
                    [&](const Vec3& w) -> std::optional<std::array<double, 2>> {
                        auto uv = equi(sub(w, {0, 1.5, 0}));
                        return std::array<double, 2>{uv[0] * 0.5, uv[1] * 0.5};
                    }),
              20);
}

TEST_F(Projection, ShotCameraReplacesTheSliders) {
    KpxFXNode* node = Linked("KpxEquiToWall.kpx", "Curved", 256, 128);
    bench.Set(node, "CamY", "9");  // ignored while linked
    bench.Set(node, "CamLnk", "true");
    CameraData camera{};
    camera.values[0] = -0.4, camera.values[1] = 1.1, camera.values[2] = 0.2;
    CameraRenderStack::SetShotCamera(&camera);
    Frame f;
    ASSERT_TRUE(bench.Render(node, kCurvedW, kCurvedH, f));
    EXPECT_GT(check(f, curved_wall_point, {},
                    [&](const Vec3& w) -> std::optional<std::array<double, 2>> {
                        return equi(sub(w, {-0.4, 1.1, 0.2}));
                    }),
              20);
    // Without shot-camera data the sliders count again.
    CameraRenderStack::SetShotCamera(nullptr);
    ASSERT_TRUE(bench.Render(node, kCurvedW, kCurvedH, f));
    EXPECT_GT(check(f, curved_wall_point, {},
                    [&](const Vec3& w) -> std::optional<std::array<double, 2>> { return equi(sub(w, {0, 9, 0})); }),
              20);
}

// "Pan" turns the panorama about the vertical axis (the longitude sampled
// moves), "Tilt" about the horizontal axis (the latitude moves), "Roll" about
// the view axis.
TEST_F(Projection, SpherePanTiltAndRollTurnThePanorama) {
    KpxFXNode* node = Linked("KpxEquiToWall.kpx", "Flat", 256, 128);
    bench.Set(node, "CamY", "1.5");
    const Vec3 camera{0, 1.5, 0};
    // The wall's middle pixel looks (nearly) straight ahead.
    const Vec3 ahead = sub(place(flat_wall_point((kFlatW / 2 + 0.5) / kFlatW, (kFlatH / 2 + 0.5) / kFlatH), 1,
                                 {0, 0, 0}, {0, 0, 0}),
                           camera);
    const auto straight = equi(ahead);
    struct Case {
        double pan, tilt, roll;
        double d_lon, d_lat;  // degrees the middle pixel's sample moves by
    } cases[] = {{30, 0, 0, 30, 0}, {-45, 0, 0, -45, 0}, {0, 20, 0, 0, -20}, {0, 0, 15, 0, 0}, {30, 20, 15, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pan " << c.pan << " tilt " << c.tilt << " roll " << c.roll);
        SetAll(node, {{"InpYaw", std::to_string(c.pan)},
                      {"InpPitch", std::to_string(c.tilt)},
                      {"InpRoll", std::to_string(c.roll)}});
        Frame f;
        ASSERT_TRUE(bench.Render(node, kFlatW, kFlatH, f));
        const Vec3 turn{c.tilt, c.pan, c.roll};
        EXPECT_GT(check(f, flat_wall_point, {},
                        [&](const Vec3& w) -> std::optional<std::array<double, 2>> {
                            return equi(into_panorama(sub(w, camera), turn));
                        }),
                  20);
        if (c.d_lon != 0 || c.d_lat != 0 || (c.tilt == 0 && c.roll == 0)) {
            const float* middle = f.at(kFlatW / 2, kFlatH / 2);
            EXPECT_NEAR(middle[0], straight[0] + c.d_lon / 360.0, 2e-3);
            EXPECT_NEAR(middle[1], straight[1] + c.d_lat / 180.0, 2e-3);
        }
    }
}

TEST_F(Projection, CylinderPanAndTiltTurnThePanorama) {
    KpxFXNode* node = Cylinder({{"CamY", "1.5"}, {"PrjType", "1"}, {"CylY", "1.5"}, {"CylR", "10"}, {"CylH", "8"}});
    struct Case {
        double pan, tilt;
    } cases[] = {{40, 0}, {0, 10}, {-25, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pan " << c.pan << " tilt " << c.tilt);
        SetAll(node, {{"InpYaw", std::to_string(c.pan)}, {"InpPitch", std::to_string(c.tilt)}});
        Frame f;
        ASSERT_TRUE(bench.Render(node, kCurvedW, kCurvedH, f));
        EXPECT_GT(check(f, curved_wall_point, {}, cylinder({0, 1.5, 0}, {0, 1.5, 0}, 10, 8, 1.0, {c.tilt, c.pan, 0})),
                  20);
    }
    // Pan alone moves only the longitude: the middle of the wall (straight
    // ahead) samples 40 degrees further round.
    bench.Set(node, "InpYaw", "40");
    bench.Set(node, "InpPitch", "0");
    Frame f;
    ASSERT_TRUE(bench.Render(node, kCurvedW, kCurvedH, f));
    const float* middle = f.at(kCurvedW / 2, kCurvedH / 2);
    const Vec3 w = curved_wall_point((kCurvedW / 2 + 0.5) / kCurvedW, (kCurvedH / 2 + 0.5) / kCurvedH);
    EXPECT_NEAR(middle[0], 0.5 + (std::atan2(w[0], -w[2]) / kPi * 180.0 + 40.0) / 360.0, 2e-3);
}

// A panorama with a gap (negative overlap) covers less than the whole circle:
// where the wall looks into the gap nothing is drawn.  Walls looking wholly,
// partly and not at all into the gap, at seeded random turns.
TEST_F(Projection, CylinderGapIsLeftEmpty) {
    KpxFXNode* node = Cylinder({{"CamY", "1.5"}, {"PrjType", "0"}, {"CylR", "12"}, {"CylH", "8"}});
    std::srand(288);
    struct Case {
        int overlap;
        double pan;
    };
    std::vector<Case> cases = {{-90, 180}, {-120, 150}, {-200, 180}, {-40, 170}};
    for (int i = 0; i < 4; ++i) cases.push_back({-(10 + std::rand() % 300), double(std::rand() % 360)});
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "overlap " << c.overlap << " pan " << c.pan);
        SetAll(node, {{"CylOv", std::to_string(c.overlap)}, {"InpYaw", std::to_string(c.pan)}});
        Frame f;
        ASSERT_TRUE(bench.Render(node, kCurvedW, kCurvedH, f));
        const double texture_scale = 360.0 / (360.0 - c.overlap);
        const Expect expect = cylinder({0, 1.5, 0}, {0, 1.5, 0}, 12, 8, texture_scale, {0, c.pan, 0});
        check(f, curved_wall_point, {}, expect);
        // Every pixel the panorama does not reach stays empty.
        int in_gap = 0;
        for (int y = 0; y < f.height; ++y)
            for (int x = 0; x < f.width; ++x) {
                const auto st = expect(curved_wall_point((x + 0.5) / f.width, (y + 0.5) / f.height));
                if (!st || (*st)[1] < 0 || (*st)[1] > 1) continue;
                if ((*st)[0] < -0.01 || (*st)[0] > 1.01) {
                    ++in_gap;
                    EXPECT_EQ(f.at(x, y)[3], 0.0f) << "drawn in the gap at " << x << "," << y;
                }
            }
        if (c.pan == 180) {
            EXPECT_GT(in_gap, 100) << "the wall looks into the gap";
        }
    }
}

}  // namespace
