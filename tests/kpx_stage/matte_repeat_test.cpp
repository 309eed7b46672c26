// The stage matte renders the same pixels every time: seeded random settings
// (Blend, Feather, Expand, Invert, inputs, odd and even frame sizes) rendered
// twice in one process and twice by kpxhost in two processes, and each
// render checked against the matte the walls must give where a pixel lies
// clearly inside or outside the softened edge.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "stage_support.h"

namespace {

// The shot camera looks straight down -z, so the flat wall (x -2..2, y 0..3
// at z = -5) is an axis-aligned rectangle in the frame.
struct Camera {
    double x, y, z, fov;
};

struct Case {
    int width, height;
    bool blend, invert;
    double feather, expand;
    int inputs;  // 0 none, 1 foreground, 2 foreground and background
    float fg[4], bg[4];
    Camera camera;
};

std::string describe(const Case& c) {
    std::ostringstream out;
    out << c.width << "x" << c.height << " Blend=" << c.blend << " Invert=" << c.invert << " Feather=" << c.feather
        << " Expand=" << c.expand << " inputs=" << c.inputs << " camera=" << c.camera.x << "," << c.camera.y << ","
        << c.camera.z << " fov " << c.camera.fov;
    return out.str();
}

std::vector<Case> random_cases(unsigned seed, int count) {
    std::mt19937 rng(seed);
    auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    static const int kSides[] = {1, 7, 17, 31, 48, 64, 77, 101, 128, 133};
    std::vector<Case> cases;
    for (int i = 0; i < count; ++i) {
        Case c{};
        c.width = kSides[pick(10)];
        c.height = kSides[pick(10)];
        if (i % 3 == 0) c.width = 40 + pick(120), c.height = 30 + pick(90);
        c.blend = pick(4) != 0;
        c.invert = pick(2) != 0;
        switch (pick(5)) {
        case 0: c.feather = 0; break;
        case 1: c.feather = uniform(-1, 1); break;
        case 2: c.feather = uniform(1, 16); break;
        case 3: c.feather = -uniform(1, 40); break;
        default: c.feather = pick(3) == 0 ? 2048 : uniform(16, 300); break;
        }
        c.expand = pick(3) == 0 ? 0 : uniform(-6, 6);
        c.inputs = pick(5) < 3 ? 2 : pick(2);
        for (int k = 0; k < 3; ++k) {
            c.fg[k] = float(std::round(uniform(0, 1) * 256) / 256);
            c.bg[k] = float(std::round(uniform(0, 1) * 256) / 256);
        }
        c.fg[3] = c.bg[3] = 1;
        c.camera = {uniform(-1, 1), uniform(0.5, 2.5), uniform(-1, 2), uniform(40, 80)};
        cases.push_back(c);
    }
    return cases;
}

// Signed distance in pixels from the centre of pixel (x, y) to the edge of
// the wall's rectangle (positive inside).  Outside, the largest distance
// along one axis: the true distance is never smaller.
double wall_distance(const Case& c, int x, int y) {
    const double e = std::tan(c.camera.fov * 3.14159265358979323846 / 360.0);
    const double a = double(c.width) / double(c.height) * e, depth = 5 + c.camera.z;
    const double left = ((-2 - c.camera.x) / depth / a + 1) * c.width / 2;
    const double right = ((2 - c.camera.x) / depth / a + 1) * c.width / 2;
    const double bottom = ((0 - c.camera.y) / depth / e + 1) * c.height / 2;
    const double top = ((3 - c.camera.y) / depth / e + 1) * c.height / 2;
    const double px = x + 0.5, py = y + 0.5;
    const double in = std::min({px - left, right - px, py - bottom, top - py});
    if (in >= 0) return in;
    return -std::max({left - px, px - right, bottom - py, py - top});
}

// 1 where the matte must be fully set, 0 where fully clear, -1 near its
// edge.  The drawn matte is the walls (or all but the walls with Invert);
// its alpha is then expanded and feathered, its colour is not.
int matte_at(const Case& c, int x, int y, bool extended) {
    const double soft = extended ? std::fabs(c.feather) : 0, expand = extended ? c.expand : 0, margin = 1.5;
    const double d = c.invert ? -wall_distance(c, x, y) : wall_distance(c, x, y);
    if (d >= soft / 2 - expand + margin) return 1;
    if (d <= -soft / 2 - expand - margin) return 0;
    return -1;
}

int levels_of(const Case& c) {
    const double f = std::fabs(c.feather);
    return f > 1 ? int(std::ceil(std::log2(f))) : 0;
}

// What the Part's compositions give: checked pixel by pixel.
void check_against_matte(const Case& c, const Frame& f) {
    const bool multi_band = c.inputs == 2 && c.blend && levels_of(c) > 0;
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
            const float* p = f.at(x, y);
            const int m = matte_at(c, x, y, true), drawn = matte_at(c, x, y, false);
            SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
            if (multi_band) {
                // Solid inputs: every band but the coarsest is empty, so the
                // colour lies between the two and the weights sum to one.
                for (int k = 0; k < 3; ++k) {
                    ASSERT_GE(p[k], std::min(c.fg[k], c.bg[k]) - 1e-4f) << k;
                    ASSERT_LE(p[k], std::max(c.fg[k], c.bg[k]) + 1e-4f) << k;
                }
                ASSERT_NEAR(p[3], 1.0f, 1e-5f);
                continue;
            }
            const float alpha = p[3];
            if (m >= 0) {
                ASSERT_EQ(alpha, float(m));
            }
            ASSERT_GE(alpha, 0.0f);
            ASSERT_LE(alpha, 1.0f);
            if (c.inputs == 1) {
                for (int k = 0; k < 3; ++k) ASSERT_NEAR(p[k], c.fg[k], 1e-6f) << k;
            } else if (c.inputs == 2) {
                // Foreground where the matte is set, background elsewhere.
                for (int k = 0; k < 3; ++k) ASSERT_NEAR(p[k], alpha * c.fg[k] + (1 - alpha) * c.bg[k], 1e-5f) << k;
            } else if (drawn >= 0) {
                // White on clear black: the colour is the matte as drawn.
                for (int k = 0; k < 3; ++k) ASSERT_EQ(p[k], float(drawn)) << k;
            }
        }
}

class MatteRepeat : public FlatWallStage {
protected:
    static void SetCamera(const Camera& camera) { SetShotCamera(camera.x, camera.y, camera.z, camera.fov); }
    KpxFXNode* MatteNode(const Case& c) {
        KpxFXNode* node = bench.Node("KpxStageMatte.kpx");
        if (!node) return nullptr;
        if (c.inputs >= 1) node->SetInputNode(0, bench.Solid(c.width, c.height, c.fg[0], c.fg[1], c.fg[2], c.fg[3]));
        if (c.inputs >= 2) node->SetInputNode(1, bench.Solid(c.width, c.height, c.bg[0], c.bg[1], c.bg[2], c.bg[3]));
        char text[64];
        bench.Set(node, "Blend", c.blend ? "true" : "false");
        bench.Set(node, "Invert", c.invert ? "true" : "false");
        std::snprintf(text, sizeof text, "%.17g", c.feather);
        bench.Set(node, "Feather", text);
        std::snprintf(text, sizeof text, "%.17g", c.expand);
        bench.Set(node, "Expand", text);
        return node;
    }
};

bool same_bytes(const Frame& a, const Frame& b) {
    return a.width == b.width && a.height == b.height && a.rgba.size() == b.rgba.size() &&
           std::memcmp(a.rgba.data(), b.rgba.data(), a.rgba.size() * sizeof(float)) == 0;
}

std::string first_difference(const Frame& a, const Frame& b) {
    size_t count = 0;
    double largest = 0;
    for (size_t i = 0; i < std::min(a.rgba.size(), b.rgba.size()); ++i) {
        const double d = std::fabs(double(a.rgba[i]) - double(b.rgba[i]));
        if (d > 0 || a.rgba[i] != b.rgba[i]) ++count;
        largest = std::max(largest, d);
    }
    return std::to_string(count) + " values differ, by up to " + std::to_string(largest);
}

TEST_F(MatteRepeat, SameSettingsGiveTheSamePixelsInOneProcess) {
    for (const Case& c : random_cases(0x5eed01, 40)) {
        SCOPED_TRACE(describe(c));
        SetCamera(c.camera);
        KpxFXNode* node = MatteNode(c);
        ASSERT_NE(node, nullptr);
        Frame first, second, fresh, other_frame;
        ASSERT_TRUE(bench.Render(node, c.width, c.height, first));
        {
            // Other pixels in between, so that storage the host or driver
            // hands out again holds something else than this render.
            Case busy = c;
            busy.invert = !c.invert;
            busy.blend = !c.blend;
            busy.feather = c.feather + 3;
            busy.inputs = 2;
            for (int k = 0; k < 4; ++k) busy.fg[k] = 1 - c.fg[k] + 0.25f, busy.bg[k] = 0.5f + c.bg[k];
            KpxFXNode* polluter = MatteNode(busy);
            ASSERT_NE(polluter, nullptr);
            ASSERT_TRUE(bench.Render(polluter, c.width, c.height, other_frame));
            bench.Destroy(polluter);
        }
        ASSERT_TRUE(bench.Render(node, c.width, c.height, second));
        // A new instance on a host that has rendered before.
        KpxFXNode* other = MatteNode(c);
        ASSERT_NE(other, nullptr);
        ASSERT_TRUE(bench.Render(other, c.width, c.height, fresh));
        EXPECT_TRUE(same_bytes(first, second)) << first_difference(first, second);
        EXPECT_TRUE(same_bytes(first, fresh)) << first_difference(first, fresh);
        check_against_matte(c, first);
        bench.Destroy(other);
        bench.Destroy(node);
    }
}

// kpxhost writes the frame's colour as PFM: the same command twice gives the
// same file, and that file holds the colours rendered in this process.
TEST_F(MatteRepeat, SameCommandGivesTheSameFileInTwoProcesses) {
    dir.Write("flat.obj", flat_wall_obj());
    const std::string stage_file =
        dir.Write("stage.json", R"({"label": "Repeat", "walls": [{"label": "Flat", "model": "flat.obj"}]})");
    auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    for (const Case& c : random_cases(0x5eed02, 8)) {
        SCOPED_TRACE(describe(c));
        std::ostringstream command;
        command.precision(17);
        command << "'" << bin_path("kpxhost") << "' '" << bin_path("KpxStageMatte.kpx") << "' --stage '"
                << stage_file << "' --shot-camera " << c.camera.x << "," << c.camera.y << "," << c.camera.z
                << ",0,0,0," << c.camera.fov << " --size " << c.width << "x" << c.height << " --set Blend="
                << (c.blend ? "true" : "false") << " --set Invert=" << (c.invert ? "true" : "false")
                << " --set Feather=" << c.feather << " --set Expand=" << c.expand;
        command.precision(9);
        if (c.inputs >= 1)
            command << " --input 0=gen:" << c.width << "x" << c.height << ":" << c.fg[0] << "," << c.fg[1] << ","
                    << c.fg[2] << "," << c.fg[3];
        if (c.inputs >= 2)
            command << " --input 1=gen:" << c.width << "x" << c.height << ":" << c.bg[0] << "," << c.bg[1] << ","
                    << c.bg[2] << "," << c.bg[3];
        std::string files[2];
        for (int run = 0; run < 2; ++run) {
            files[run] = dir.path + "/run" + std::to_string(run) + ".pfm";
            const std::string line = command.str() + " --out '" + files[run] + "' >/dev/null 2>&1";
            ASSERT_EQ(std::system(line.c_str()), 0) << line;
        }
        const std::string a = read(files[0]), b = read(files[1]);
        ASSERT_FALSE(a.empty());
        EXPECT_TRUE(a == b) << "the two runs wrote different files";

        kpxhost::Image image;
        std::string error;
        ASSERT_TRUE(kpxhost::read_image(files[0], image, error)) << error;
        SetCamera(c.camera);
        KpxFXNode* node = MatteNode(c);
        ASSERT_NE(node, nullptr);
        Frame here;
        ASSERT_TRUE(bench.Render(node, c.width, c.height, here));
        bench.Destroy(node);
        ASSERT_EQ(image.width, c.width);
        ASSERT_EQ(image.height, c.height);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                for (int k = 0; k < 3; ++k)
                    ASSERT_EQ(image.pixel(x, y)[k], here.at(x, y)[k]) << x << "," << y << " channel " << k;
    }
}

}  // namespace
