/*
 * Builds the pieces the stage tests share. Bench adds ramp and solid image nodes and resets the
 * global stage and shot camera when it dies. TempDir writes files into a folder made by mkdtemp.
 * make_stage writes both wall meshes there and loads them into a two-wall StageConfig. The
 * geometry helpers give where a wall's picture point lands in the world. curved_wall_point repeats
 * the segment layout of curved_wall_obj, so the two must change together.
 */
#include "stage_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {
constexpr double kPi = 3.14159265358979323846;
}  // namespace

Bench::~Bench() {
    // Nodes are cleared before both globals go back to null; ~NodeBench then runs Clear again on
    // the empty list, which does nothing.
    Clear();
    StageManager::GetInstance()->SetActiveStage(nullptr);
    CameraRenderStack::SetShotCamera(nullptr);
}

KpxFXNode* Bench::Node(const std::string& plugin_file) { return PluginNode(plugin(plugin_file)); }

KpxFXNode* Bench::Ramp(int width, int height) {
    std::vector<float> rgba(size_t(width) * size_t(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            float* p = &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4];
            // Pixel centres are used: for width 4, x = 0 gives red 0.125 and x = 3 gives 0.875, so
            // red never reaches 0 or 1.
            p[0] = (float(x) + 0.5f) / float(width);
            p[1] = (float(y) + 0.5f) / float(height);
            p[2] = 0.5f;
            p[3] = 1.0f;
        }
    KpxFXNode* node = ImageNode(width, height, rgba);
    // ImageNode keeps nothing itself, so the node is kept here, at the front of nodes_, ahead of
    // nodes kept earlier.
    if (node) nodes_.insert(nodes_.begin(), node);
    return node;
}

KpxFXNode* Bench::Solid(int width, int height, float r, float g, float b, float a) {
    std::vector<float> rgba(size_t(width) * size_t(height) * 4);
    for (size_t i = 0; i < rgba.size(); i += 4) rgba[i] = r, rgba[i + 1] = g, rgba[i + 2] = b, rgba[i + 3] = a;
    KpxFXNode* node = ImageNode(width, height, rgba);
    if (node) nodes_.insert(nodes_.begin(), node);
    return node;
}

const KpxControl* Bench::Control(KpxFXNode* node, const char* key) {
    int id = node->FindControl(key);
    EXPECT_GE(id, 0) << key;
    // A missing key fails the test with the key named but still returns null, so callers must
    // check it.
    return id >= 0 ? node->Control(id) : nullptr;
}

TempDir::TempDir() {
    char pattern[] = "/tmp/kpx_stage_XXXXXX";
    // mkdtemp rewrites the X's in place; if it fails, path stays empty, the expectation fails, and
    // the destructor removes nothing.
    if (mkdtemp(pattern)) path = pattern;
    EXPECT_FALSE(path.empty());
}

TempDir::~TempDir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
}

std::string TempDir::Write(const std::string& name, const std::string& text) const {
    std::string file = path + "/" + name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(file, std::ios::binary) << text;
    return file;
}

// u from 0 to 1 runs x from -2 to 2, and v runs y from 0 to 3, all at z = -5, the corners of
// flat_wall_obj.
Vec3 flat_wall_point(double u, double v) { return {-2 + 4 * u, 3 * v, -5}; }

Vec3 curved_wall_point(double u, double v) {
    // The mesh is flat between its 13 edges: interpolate along the chord.
    const int segments = 12;
    // The min keeps u = 1 in the last segment (i = 11, t = 1) rather than reading edge 13; u = 0.5
    // gives i = 6, t = 0, the point (0, 3v, -5).
    int i = std::min(segments - 1, int(u * segments));
    const double t = u * segments - i;
    auto edge = [](int k) {
        // Edge k lies at -60 + 10k degrees on a radius-5 circle about y, with 0 degrees toward -z.
        const double a = (-60.0 + 120.0 * k / 12) * kPi / 180.0;
        return Vec3{5 * std::sin(a), 0, -5 * std::cos(a)};
    };
    Vec3 p0 = edge(i), p1 = edge(i + 1);
    return {p0[0] + (p1[0] - p0[0]) * t, 3 * v, p0[2] + (p1[2] - p0[2]) * t};
}

// Example: p = (1, 0, 0), scale 2, rotation (0, 90, 0); scaling gives (2, 0, 0), z and x leave it,
// y turns it to (0, 0, -2), then position is added.
Vec3 place(const Vec3& p, double scale, const Vec3& position, const Vec3& rot) {
    const double d = kPi / 180.0;
    const double cx = std::cos(rot[0] * d), sx = std::sin(rot[0] * d);
    const double cy = std::cos(rot[1] * d), sy = std::sin(rot[1] * d);
    const double cz = std::cos(rot[2] * d), sz = std::sin(rot[2] * d);
    Vec3 q = {p[0] * scale, p[1] * scale, p[2] * scale};
    q = {cz * q[0] - sz * q[1], sz * q[0] + cz * q[1], q[2]};   // about z
    q = {q[0], cx * q[1] - sx * q[2], sx * q[1] + cx * q[2]};   // about x
    q = {cy * q[0] + sy * q[2], q[1], -sy * q[0] + cy * q[2]};  // about y
    return {q[0] + position[0], q[1] + position[1], q[2] + position[2]};
}

StageConfig* make_stage(const TempDir& dir, double flat_z) {
    // The meshes load from disk by path, so both files are written first.
    dir.Write("flat.obj", flat_wall_obj());
    dir.Write("curved.obj", curved_wall_obj());
    auto* stage = new StageConfig("Test Stage");
    LedWall* flat = stage->AddWall("Flat");
    KrMeshObj* mesh = KrMeshObj::Create();
    EXPECT_TRUE(mesh->LoadObj((dir.path + "/flat.obj").c_str()));
    flat->SetModel(mesh);
    flat->SetSize(kFlatW, kFlatH);
    flat->SetPosition(0, 0, flat_z);
    // Flat is added first and Curved second, the order FlatWallStage relies on when it removes
    // wall 1; only the flat wall is moved.
    LedWall* curved = stage->AddWall("Curved");
    mesh = KrMeshObj::Create();
    EXPECT_TRUE(mesh->LoadObj((dir.path + "/curved.obj").c_str()));
    curved->SetModel(mesh);
    curved->SetSize(kCurvedW, kCurvedH);
    return stage;
}

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
