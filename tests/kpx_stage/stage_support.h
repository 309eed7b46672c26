// Shared pieces of the stage tests: the graphics context, plug-ins, nodes fed
// with images, frames read back, a small stage with one flat and one curved
// wall written as OBJ files, and the geometry the projections should follow,
// computed here independently of the host's shaders.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvcore/korvcore.h"
#include "kpx/korvservices.h"
#include "kpx/stage.h"
#include "kpx/node_data.h"
#include "kpxhost.h"
#include "kpx_test_support.h"
#include "node_bench.h"
#include "wall_meshes.h"

using Frame = FloatFrame;

// Owns the nodes of one test and resets the stage and shot camera after it.
class Bench : public NodeBench {
public:
    ~Bench();
    KpxFXNode* Node(const std::string& plugin_file);
    // An image node whose red grows along x and green along y as
    // (x + 0.5) / width and (y + 0.5) / height, blue 0.5, alpha 1.
    KpxFXNode* Ramp(int width, int height);
    KpxFXNode* Solid(int width, int height, float r, float g, float b, float a);
    const KpxControl* Control(KpxFXNode* node, const char* key);
};

// A scratch folder removed with the object.
struct TempDir {
    TempDir();
    ~TempDir();
    std::string Write(const std::string& name, const std::string& text) const;
    std::string path;
};

using Vec3 = std::array<double, 3>;

constexpr int kFlatW = 64, kFlatH = 48, kCurvedW = 96, kCurvedH = 48;
// Where a point (u, v) of a wall's picture lies before placement.
Vec3 flat_wall_point(double u, double v);
Vec3 curved_wall_point(double u, double v);
// Placement as the host documents it: position + Ry * Rx * Rz * (scale * p).
Vec3 place(const Vec3& p, double scale, const Vec3& position, const Vec3& rotation_degrees);
// The stage with both walls ("Flat" and "Curved"); `flat_z` moves the flat wall.
StageConfig* make_stage(const TempDir& dir, double flat_z = 0.0);

Vec3 sub(const Vec3& a, const Vec3& b);
double dot(const Vec3& a, const Vec3& b);

// A fixture whose active stage is the flat wall alone; the shot camera is
// the test's to set.
class FlatWallStage : public testing::Test {
protected:
    void SetUp() override {
        stage = make_stage(dir);
        stage->RemoveWall(1);  // the flat wall only
        StageManager::GetInstance()->SetActiveStage(stage);
    }
    // A shot camera at (x, y, z) looking down -z with a vertical field of
    // view of `fov` degrees.
    static void SetShotCamera(double x, double y, double z, double fov) {
        CameraData data{};
        data.values[0] = x, data.values[1] = y, data.values[2] = z, data.values[6] = fov;
        CameraRenderStack::SetShotCamera(&data);
    }
    TempDir dir;
    StageConfig* stage = nullptr;
    Bench bench;
};
