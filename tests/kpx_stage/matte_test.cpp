// The stage matte: walls seen from the shot camera, inverted, as the
// foreground's alpha, composited plainly and with the multi-band blender,
// expanded, and following stage changes.
#include <gtest/gtest.h>

#include <cmath>

#include "stage_support.h"

namespace {

constexpr int W = 64, H = 48;

// Whether the ray through pixel (x, y) of a camera at `camera` looking down
// -z with a vertical field of view `fov` meets the flat wall: 1 clearly
// inside, 0 clearly outside, -1 near its edge.
int flat_wall_seen(int x, int y, const Vec3& camera, double fov, double wall_z = -5) {
    const double e = std::tan(fov * 3.14159265358979323846 / 360.0), aspect = double(W) / H;
    const double nx = (x + 0.5) / W * 2 - 1, ny = (y + 0.5) / H * 2 - 1;
    const Vec3 d{nx * aspect * e, ny * e, -1};
    const double t = (wall_z - camera[2]) / d[2];
    const double px = camera[0] + t * d[0], py = camera[1] + t * d[1];
    const double margin = 0.12;
    if (px > -2 + margin && px < 2 - margin && py > margin && py < 3 - margin) return 1;
    if (px < -2 - margin || px > 2 + margin || py < -margin || py > 3 + margin) return 0;
    return -1;
}

class Matte : public FlatWallStage {
protected:
    void SetUp() override {
        FlatWallStage::SetUp();
        SetShotCamera(0.3, 1.5, 0.5, 60);
    }
    // Checks every 3rd pixel: inside pixels must be `in`, outside `out`
    // (rgba; a negative channel is not checked).
    void Expect(const Frame& f, const float in[4], const float out[4], double tolerance = 1e-5) {
        int counted[2] = {0, 0};
        for (int y = 1; y < H; y += 3)
            for (int x = 1; x < W; x += 3) {
                const int seen = flat_wall_seen(x, y, {0.3, 1.5, 0.5}, 60);
                if (seen < 0) continue;
                ++counted[seen];
                const float* want = seen ? in : out;
                for (int c = 0; c < 4; ++c) {
                    if (want[c] < 0) continue;
                    EXPECT_NEAR(f.at(x, y)[c], want[c], tolerance) << x << "," << y << " channel " << c;
                }
            }
        EXPECT_GT(counted[0], 10);
        EXPECT_GT(counted[1], 10);
    }
};

TEST_F(Matte, WallsFromTheShotCameraAndInverted) {
    KpxFXNode* node = bench.Node("KpxStageMatte.kpx");
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->Data()->camera_linked);
    EXPECT_EQ(node->Control(0)->label, "Test Stage");
    Frame f;
    uint8_t flag = 0;
    RBTextureRef* target = node->Render(0, W, H, &flag);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(flag, 1);
    target->Release();
    ASSERT_TRUE(bench.Render(node, W, H, f));
    const float white[4] = {1, 1, 1, 1}, clear[4] = {0, 0, 0, 0};
    Expect(f, white, clear);
    bench.Set(node, "Invert", "true");
    ASSERT_TRUE(bench.Render(node, W, H, f));
    Expect(f, clear, white);
}

TEST_F(Matte, NoStageNoCameraAndAWallWithoutModel) {
    KpxFXNode* node = bench.Node("KpxStageMatte.kpx");
    // A first wall without a model is left out; the flat wall after it keeps
    // its own placement.
    auto* with_gap = new StageConfig("Gap");
    with_gap->AddWall("Empty");
    LedWall* flat = with_gap->AddWall("Flat");
    KrMeshObj* mesh = KrMeshObj::Create();
    ASSERT_TRUE(mesh->LoadObjText(flat_wall_obj(), "flat"));
    flat->SetModel(mesh);
    StageManager::GetInstance()->SetActiveStage(with_gap);
    EXPECT_EQ(node->Control(0)->label, "Gap");
    Frame f;
    ASSERT_TRUE(bench.Render(node, W, H, f));
    const float white[4] = {1, 1, 1, 1}, clear[4] = {0, 0, 0, 0};
    Expect(f, white, clear);

    // Without a stage the matte is the clear colour only.
    StageManager::GetInstance()->SetActiveStage(nullptr);
    EXPECT_EQ(node->Control(0)->label, "");
    for (const char* invert : {"false", "true"}) {
        bench.Set(node, "Invert", invert);
        ASSERT_TRUE(bench.Render(node, W, H, f));
        const float want = invert[0] == 't' ? 1.0f : 0.0f;
        for (size_t i = 0; i < f.rgba.size(); ++i) ASSERT_EQ(f.rgba[i], want) << i;
    }
}

TEST_F(Matte, DefaultCameraWithoutShotData) {
    CameraRenderStack::SetShotCamera(nullptr);
    // From the origin with 30 degrees the wall at z = -5 (0 to 3 high) fills
    // the upper half of the view's middle: the centre row is its bottom edge.
    KpxFXNode* node = bench.Node("KpxStageMatte.kpx");
    Frame f;
    ASSERT_TRUE(bench.Render(node, W, H, f));
    EXPECT_EQ(f.at(W / 2, H / 2 + 4)[3], 1.0f);
    EXPECT_EQ(f.at(W / 2, H / 2 - 4)[3], 0.0f);
    EXPECT_EQ(f.at(W / 2, H - 2)[3], 1.0f);  // 3 m at 5 m subtends more than 15 degrees
}

TEST_F(Matte, ForegroundAlphaAndPlainComposite) {
    KpxFXNode* node = bench.Node("KpxStageMatte.kpx");
    node->SetInputNode(0, bench.Solid(W, H, 0.9f, 0.6f, 0.3f, 1.0f));
    Frame f;
    ASSERT_TRUE(bench.Render(node, W, H, f));
    const float fg_in[4] = {0.9f, 0.6f, 0.3f, 1}, fg_out[4] = {0.9f, 0.6f, 0.3f, 0};
    Expect(f, fg_in, fg_out);

    node->SetInputNode(1, bench.Solid(W, H, 0.1f, 0.2f, 0.7f, 1.0f));
    ASSERT_TRUE(bench.Render(node, W, H, f));
    const float bg_out[4] = {0.1f, 0.2f, 0.7f, 0};
    Expect(f, fg_in, bg_out);

    // Only a background: the matte alone.
    node->SetInputNode(0, nullptr);
    ASSERT_TRUE(bench.Render(node, W, H, f));
    const float white[4] = {1, 1, 1, 1}, clear[4] = {0, 0, 0, 0};
    Expect(f, white, clear);
}

TEST_F(Matte, MultiBandBlendKeepsColoursAwayFromTheEdge) {
    KpxFXNode* node = bench.Node("KpxStageMatte.kpx");
    node->SetInputNode(0, bench.Solid(W, H, 0.9f, 0.6f, 0.3f, 1.0f));
    node->SetInputNode(1, bench.Solid(W, H, 0.1f, 0.2f, 0.7f, 1.0f));
    bench.Set(node, "Blend", "true");
    bench.Set(node, "Feather", "1");  // one or less: the plain blend
    Frame plain;
    ASSERT_TRUE(bench.Render(node, W, H, plain));
    const float fg[4] = {0.9f, 0.6f, 0.3f, -1}, bg[4] = {0.1f, 0.2f, 0.7f, -1};
    Expect(plain, fg, bg, 0.02);

    bench.Set(node, "Feather", "4");  // two bands beyond the full size
    Frame blended;
    ASSERT_TRUE(bench.Render(node, W, H, blended));
    // Deep inside and far outside the colours hold; along the edge they mix.
    EXPECT_NEAR(blended.at(30, 24)[0], 0.9f, 0.03f);
    EXPECT_NEAR(blended.at(2, 2)[2], 0.7f, 0.03f);
    EXPECT_NEAR(blended.at(2, 2)[3], 1.0f, 1e-5);
    bool mixed = false;
    for (int x = 0; x < W; ++x) {
        const float r = blended.at(x, 24)[0];
        if (r > 0.2f && r < 0.8f) mixed = true;
    }
    EXPECT_TRUE(mixed);
}

TEST_F(Matte, ExpandGrowsTheMatte) {
    KpxFXNode* node = bench.Node("KpxStageMatte.kpx");
    Frame before, after;
    ASSERT_TRUE(bench.Render(node, W, H, before));
    bench.Set(node, "Expand", "3");
    ASSERT_TRUE(bench.Render(node, W, H, after));
    int grown = 0;
    for (size_t i = 3; i < before.rgba.size(); i += 4) {
        EXPECT_GE(after.rgba[i], before.rgba[i]);
        if (before.rgba[i] == 0 && after.rgba[i] == 1) ++grown;
    }
    EXPECT_GT(grown, 30);
    bench.Set(node, "Expand", "0");
    bench.Set(node, "Feather", "6");
    ASSERT_TRUE(bench.Render(node, W, H, after));
    int soft = 0;
    for (size_t i = 3; i < after.rgba.size(); i += 4)
        if (after.rgba[i] > 0.05f && after.rgba[i] < 0.95f) ++soft;
    EXPECT_GT(soft, 30);
}

TEST_F(Matte, StageChangeReachesThePlugInAndRedraws) {
    KpxFXNode* node = bench.Node("KpxStageMatte.kpx");
    Frame f;
    ASSERT_TRUE(bench.Render(node, W, H, f));
    EXPECT_EQ(f.at(32, 30)[3], 1.0f);
    const int invalidations = node->Data()->invalidations;
    // The flat wall moved 3 m to the right: the old middle is now empty.
    stage->GetWall(0)->SetPosition(3, 0, 0);
    StageManager::GetInstance()->NotifyClients(0);
    EXPECT_GT(node->Data()->invalidations, invalidations);
    ASSERT_TRUE(bench.Render(node, W, H, f));
    EXPECT_EQ(f.at(20, 30)[3], 0.0f);
    EXPECT_EQ(f.at(60, 30)[3], 1.0f);
}

}  // namespace
