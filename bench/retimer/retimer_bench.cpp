// Retimer bench: PSNR of Motion Estimated and Rolling Mix against the true
// in-between frame of each moving-texture case, and the time of one
// 1920x1080 in-between frame in each mode (Rolling Mix is the floor: the
// same frames through the same host, no estimation).
//
//   bench_retimer [runs] [members] [family]   (run from the build's bin
//       folder or with KORV_BIN_DIR set; runs of the 1920x1080 frames, none
//       with 0; members of each family, 4 unless given; one family only when
//       named)
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "kpx/korvservices.h"
#include "kpxhost.h"
#include "motion_clips.h"

namespace {

std::string bin_dir(const char* argv0) {
    if (const char* env = std::getenv("KORV_BIN_DIR")) return env;
    std::string self = argv0;
    const size_t slash = self.rfind('/');
    return slash == std::string::npos ? "." : self.substr(0, slash);
}

struct Rig {
    KpxFXNode* clip = nullptr;
    KpxFXNode* node = nullptr;
    ~Rig() {
        if (node && node->HasInstance()) node->Destroy();
        delete node;
        delete clip;
    }
};

bool make_rig_frames(const kpxhost::Plugin& plugin, int w, int h, const std::vector<float>* frames[2], Rig& rig);

// A retimer at 48 fps over the case's two frames at 24 fps (output time 1
// is source time 0.5).
bool make_rig(const kpxhost::Plugin& plugin, const motion_clips::Case& c, Rig& rig) {
    std::vector<float> first = motion_clips::frame(c.texture, c.width, c.height, c.vx, c.vy, 0);
    std::vector<float> second = motion_clips::frame(c.texture, c.width, c.height, c.vx, c.vy, 1);
    const std::vector<float>* frames[2] = {&first, &second};
    return make_rig_frames(plugin, c.width, c.height, frames, rig);
}

// A retimer at 48 fps over two given frames at 24 fps.
bool make_rig_frames(const kpxhost::Plugin& plugin, int w, int h, const std::vector<float>* frames[2], Rig& rig) {
    rig.clip = KpxFXNode::NewImageNode(w, h);
    for (int k = 0; k < 2; ++k) {
        TextureRef* texture = TextureRef::FromPixels(w, h, 4, IMAGE_DEPTH_FLOAT, frames[k]->data());
        if (!texture) return false;
        rig.clip->AddFrame(texture);
    }
    rig.clip->SetFrameRate(24.0);
    rig.node = KpxFXNode::NewPluginNode(plugin.Info(), plugin.Entry());
    if (!rig.node->Create()) return false;
    rig.node->SetInputNode(0, rig.clip);
    rig.node->SetFrameRange(0, 10);
    rig.node->LumethAction(rig.node->GetInformation(), KPX_ACTION_INPUTS_CHANGED, nullptr);
    return rig.node->SetControlFromText("FPS", "48");
}

// The pixels of a render at source time t in a mode, or empty.
std::vector<float> render_at(Rig& rig, int w, int h, const char* mode, double t) {
    if (!rig.node->SetControlFromText("MODE", mode)) return {};
    RBTextureRef* target = rig.node->Render(2.0 * t, w, h);
    if (!target) return {};
    std::vector<float> pixels(size_t(w) * size_t(h) * 4);
    const bool ok = target->ReadPixels(pixels.data());
    target->Release();
    return ok ? pixels : std::vector<float>{};
}

// Families of shots with random parameters (seeded): each member gives the
// picture at any time between its two frames (0 and 1).
using motion_clips::Rng;

// A random texture of sinusoids with wavelengths between lo and hi pixels.
struct Texture {
    std::vector<motion_clips::Wave> waves;
    Texture(Rng& r, double lo, double hi, int n = 16) {
        for (int i = 0; i < n; ++i) {
            const double angle = r.in(0, 6.283185307179586), wavelength = r.in(lo, hi);
            waves.push_back({std::cos(angle) * 6.283185307179586 / wavelength,
                             std::sin(angle) * 6.283185307179586 / wavelength, r.in(0, 6.3), 0.45 / n * r.in(1, 2)});
        }
    }
    double at(double x, double y) const { return motion_clips::value(waves, x, y); }
};

// Every edge is drawn band-limited, as a camera's pixels integrate light
// (see motion_clips::soft_inside): a hard edge sampled without smoothing
// has a place inside its pixel that no estimator can tell.
using motion_clips::soft_inside;

// Grain at a pixel: about unit spread, the same for the same seed and pixel.
double grain(uint32_t seed, int x, int y) {
    double sum = 0;
    uint32_t h = seed ^ (uint32_t(x) * 73856093u) ^ (uint32_t(y) * 19349663u);
    for (int i = 0; i < 4; ++i) {
        h ^= h >> 16, h *= 0x7feb352du, h ^= h >> 15, h *= 0x846ca68bu, h ^= h >> 16;
        sum += double(h) / 4294967295.0 - 0.5;
    }
    return sum * 1.7320508;  // four uniforms of spread 1/sqrt(12) each
}

// Grain between pixels: the grain of the four nearest points, blended.
double smooth_grain(uint32_t seed, double x, double y) {
    const double fx = std::floor(x), fy = std::floor(y), ax = x - fx, ay = y - fy;
    const int ix = int(fx), iy = int(fy);
    return (1 - ay) * ((1 - ax) * grain(seed, ix, iy) + ax * grain(seed, ix + 1, iy)) +
           ay * ((1 - ax) * grain(seed, ix, iy + 1) + ax * grain(seed, ix + 1, iy + 1));
}

constexpr int kFW = 320, kFH = 192;

struct Shot {
    // Luma-like value at (x, y) and time t; colour is made from it.
    std::function<double(double, double, double)> at;
    int width = kFW, height = kFH;
    std::string what;  // the member's parameters, where the family says them
};

std::vector<float> picture(const Shot& shot, double t) {
    return motion_clips::picture(shot.width, shot.height, [&](int x, int y) { return shot.at(x, y, t); });
}

// The frame sizes the newer families draw from.
const int kSizes[][2] = {{128, 96}, {320, 192}, {640, 360}};

Shot make_shot(const std::string& family, Rng& r) {
    const double angle = r.in(0, 6.283185307179586);
    auto texture = std::make_shared<Texture>(r, 8, 60);
    auto other = std::make_shared<Texture>(r, 8, 60);
    const double speed = r.in(2, 8), vx = std::cos(angle) * speed, vy = std::sin(angle) * speed;
    if (family == "still fade") {
        const double g = r.in(0.85, 0.97);
        return {[=](double x, double y, double t) { return (1 + t * (g - 1)) * texture->at(x, y); }};
    }
    if (family == "still dissolve") {
        const double a0 = r.in(0, 0.5), step = r.in(0.1, 0.5);
        return {[=](double x, double y, double t) {
            const double a = a0 + step * t;
            return (1 - a) * texture->at(x, y) + a * other->at(x, y);
        }};
    }
    if (family == "motion with gain") {
        const double g = r.in(0.85, 0.95);
        return {[=](double x, double y, double t) { return (1 + t * (g - 1)) * texture->at(x - t * vx, y - t * vy); }};
    }
    if (family == "motion with offset") {
        const double o = (r.next() < 0.5 ? -1 : 1) * r.in(0.02, 0.05);
        return {[=](double x, double y, double t) { return t * o + texture->at(x - t * vx, y - t * vy); }};
    }
    if (family == "grating" || family == "fence") {
        const double period = r.in(6, 64), dir = r.in(0, 6.283185307179586), m = r.in(0, 0.45) * period;
        const double nx = std::cos(dir), ny = std::sin(dir), mx = std::cos(angle) * m, my = std::sin(angle) * m;
        const bool fence = family == "fence";
        return {[=](double x, double y, double t) {
            const double phase = ((x - t * mx) * nx + (y - t * my) * ny) / period;
            if (!fence) return 0.5 + 0.35 * std::sin(6.283185307179586 * phase);
            // Bars a third of the period wide, edges a pixel and a half soft.
            const double f = phase - std::floor(phase);
            const double e = 1.5 / period;
            const double up = std::clamp((f - 0.0) / e, 0.0, 1.0), down = std::clamp((1.0 / 3.0 - f) / e + 1, 0.0, 1.0);
            return 0.2 + 0.6 * std::min(up, down);
        }};
    }
    if (family == "occlusion") {
        const double cx = r.in(100, 220), cy = r.in(60, 130), radius = r.in(20, 40);
        const double ox = -vx * r.in(0.5, 1.5), oy = vy * r.in(0.5, 1.5);
        return {[=](double x, double y, double t) {
            const double dx = x - cx - t * ox, dy = y - cy - t * oy;
            const double ground = texture->at(x - t * vx, y - t * vy);
            return ground + soft_inside(radius - std::hypot(dx, dy)) * (other->at(dx, dy) - ground);
        }};
    }
    if (family == "partial light" || family == "periodic" || family == "sliding lines") {
        // Drawn at a random size, from the smallest frame to 640x360.
        const auto& size = kSizes[std::min(2, int(r.next() * 3))];
        const int w = size[0], h = size[1];
        std::string what;
        motion_clips::Shot at = family == "partial light" ? motion_clips::partial_light(r, w, h, what)
                                : family == "periodic"    ? motion_clips::periodic(r, what)
                                                          : motion_clips::sliding_lines(r, w, h, what);
        return {at, w, h, std::to_string(w) + "x" + std::to_string(h) + " " + what};
    }
    if (family == "rotation") {
        const double turn = r.in(1, 4) * (r.next() < 0.5 ? -1 : 1) * 3.141592653589793 / 180;
        return {[=](double x, double y, double t) {
            const double c = std::cos(t * turn), sn = std::sin(t * turn), dx = x - kFW / 2.0, dy = y - kFH / 2.0;
            return texture->at(c * dx + sn * dy, -sn * dx + c * dy);
        }};
    }
    if (family == "zoom") {
        const double scale = r.in(1.02, 1.06);
        return {[=](double x, double y, double t) {
            const double k = std::pow(scale, -t);
            return texture->at((x - kFW / 2.0) * k, (y - kFH / 2.0) * k);
        }};
    }
    if (family == "large motion") {
        const double big = r.in(30, 46), bx = std::cos(angle) * big, by = std::sin(angle) * big;
        return {[=](double x, double y, double t) { return texture->at(x - t * bx, y - t * by); }};
    }
    if (family == "flat areas") {
        // A textured block on a flat ground, its edges a pixel and a half
        // soft as a lens draws them.
        const double cx = r.in(80, 240), cy = r.in(50, 140), half = r.in(10, 30), level = r.in(0.2, 0.8);
        return {[=](double x, double y, double t) {
            const double dx = x - cx - t * vx, dy = y - cy - t * vy;
            const double inside = soft_inside(half - std::max(std::fabs(dx), std::fabs(dy)));
            return level + inside * (texture->at(dx, dy) - level);
        }};
    }
    if (family == "crossing" || family == "crossing, slow ground") {
        // Two textured discs passing each other over a textured ground: they
        // come closest at a random time between the frames, at a random part
        // of their radii apart (from one over the other, centre on centre,
        // to just touching), the first one in front.  The ground moves as in
        // the other families (across the first disc's path), or drifts by
        // at most a pixel and a half, where the cross-fade is close to exact
        // on all but the discs.
        double bx = r.in(-1.5, 1.5), by = r.in(-1.5, 1.5);
        if (family == "crossing") bx = -std::sin(angle) * speed, by = std::cos(angle) * speed;
        const double meet_x = r.in(110, 210), meet_y = r.in(70, 120);
        const double ra = r.in(16, 32), rb = r.in(16, 32), sa = r.in(3, 8), sb = r.in(3, 8);
        const double turn = r.in(1.2, 5.1);  // the second disc's direction against the first's
        const double ax = std::cos(angle) * sa, ay = std::sin(angle) * sa;
        const double cx2 = std::cos(angle + turn) * sb, cy2 = std::sin(angle + turn) * sb;
        const double meet_t = r.in(0, 1), apart = r.in(0, 1) * (ra + rb);
        // The gap between the centres at the meeting, across their
        // relative motion.
        const double rx = ax - cx2, ry = ay - cy2, rl = std::max(std::hypot(rx, ry), 1e-9);
        const double gx = -ry / rl * apart * 0.5, gy = rx / rl * apart * 0.5;
        auto third = std::make_shared<Texture>(r, 8, 60);
        return {[=](double x, double y, double t) {
            const double s = t - meet_t;
            const double adx = x - meet_x - gx - s * ax, ady = y - meet_y - gy - s * ay;
            const double bdx = x - meet_x + gx - s * cx2, bdy = y - meet_y + gy - s * cy2;
            const double ina = soft_inside(ra - std::hypot(adx, ady)), inb = soft_inside(rb - std::hypot(bdx, bdy));
            double v = texture->at(x - t * bx, y - t * by);
            v += inb * (other->at(bdx, bdy) - v);
            return v + ina * (third->at(adx + 40, ady) - v);
        }};
    }
    if (family == "thin lines") {
        // Lines one to three pixels wide at random angles, on a ground of
        // low contrast, all moving with the picture.
        struct Line {
            double nx, ny, offset, width, level;
        };
        auto lines = std::make_shared<std::vector<Line>>();
        const int n = 3 + int(r.next() * 5);
        for (int i = 0; i < n; ++i) {
            const double dir = r.in(0, 3.141592653589793);
            lines->push_back({std::cos(dir), std::sin(dir), r.in(-150, 150), r.in(1, 3), r.next() < 0.5 ? 0.1 : 0.9});
        }
        const double contrast = r.in(0.1, 0.4);
        return {[=](double x, double y, double t) {
            const double px = x - t * vx - kFW / 2.0, py = y - t * vy - kFH / 2.0;
            double v = 0.5 + contrast * (texture->at(px, py) - 0.5);
            for (const Line& l : *lines) {
                const double d = std::fabs(px * l.nx + py * l.ny - l.offset);
                v += soft_inside(l.width / 2 - d) * (l.level - v);
            }
            return v;
        }};
    }
    if (family == "grain") {
        // A moving picture with fine grain in it, moving with it.
        const double sigma = r.in(0.02, 0.05), size = r.in(1, 2);
        const uint32_t seed = uint32_t(r.next() * 4294967295.0);
        return {[=](double x, double y, double t) {
            const double px = x - t * vx, py = y - t * vy;
            return texture->at(px, py) + sigma * smooth_grain(seed, px / size, py / size);
        }};
    }
    if (family == "noise") {
        // A moving picture under noise of its own on each of the two frames;
        // the true in-between frame is the picture without noise.
        const double sigma = r.in(0.01, 0.03);
        const uint32_t seed = uint32_t(r.next() * 4294967295.0);
        return {[=](double x, double y, double t) {
            const double clean = texture->at(x - t * vx, y - t * vy);
            if (t != 0 && t != 1) return clean;
            return clean + sigma * grain(seed + uint32_t(t) * 7919u, int(x), int(y));
        }};
    }
    // A cut between unrelated pictures half way: the frame nearer in time
    // (the first at exactly half way, as Nearest Frame takes it).  The
    // pictures' detail runs from fine to smooth (shortest wavelengths 4 to
    // 40 pixels, longest two to four times that).
    const double lo = r.in(4, 40);
    auto before = std::make_shared<Texture>(r, lo, lo * r.in(2, 4));
    auto after = std::make_shared<Texture>(r, lo, lo * r.in(2, 4));
    return {[=](double x, double y, double t) { return t <= 0.5 ? before->at(x, y) : after->at(x + 7, y - 3); }};
}

double capped(double db) { return std::min(db, 60.0); }

// Renders source time 0.5 in a mode; the pixels when asked.  Seconds, or a
// negative number on failure.
double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double render(int w, int h, Rig& rig, const char* mode, std::vector<float>* pixels, double* cpu = nullptr) {
    if (!rig.node->SetControlFromText("MODE", mode)) return -1;
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    RBTextureRef* target = rig.node->Render(1.0, w, h);
    if (!target) return -1;
    bool ok = true;
    if (pixels) {
        pixels->assign(size_t(w) * size_t(h) * 4, 0.0f);
        ok = target->ReadPixels(pixels->data());
    } else {
        // Finish the drawing inside the time, as a read back would.
        float corner[4];
        std::vector<float> all(size_t(w) * size_t(h) * 4);
        ok = target->ReadPixels(all.data());
        corner[0] = all[0];
        (void)corner;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (cpu) *cpu = process_cpu_seconds() - cpu_start;
    target->Release();
    return ok ? seconds : -1;
}

// The first figure of /proc/loadavg, or "?".
std::string load_average() {
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (!f) return "?";
    char text[32] = "?";
    if (std::fscanf(f, "%31s", text) != 1) text[0] = '?', text[1] = 0;
    std::fclose(f);
    return text;
}

// Debugging aid, off unless BENCH_RETIMER_DUMP names a folder: the true
// picture and Motion Estimated's error (red channel, 20x, mid grey none) of
// every member and fraction as PGM files (BENCH_RETIMER_EACH prints their
// PSNR).
void dump(const std::string& family, int member, double t, int w, int h, const std::vector<float>& want,
          const std::vector<float>& got) {
    const char* dir = std::getenv("BENCH_RETIMER_DUMP");
    if (!dir) return;
    std::string name = family;
    std::replace(name.begin(), name.end(), ' ', '_');
    name = std::string(dir) + "/" + name + "_" + std::to_string(member) + "_" + std::to_string(int(t * 100));
    auto write = [&](const std::string& path, auto value) {
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!f) return;
        std::fprintf(f, "P5\n%d %d\n255\n", w, h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const size_t i = (size_t(y) * size_t(w) + size_t(x)) * 4;
                std::fputc(int(std::clamp(value(i) * 255.0 + 0.5, 0.0, 255.0)), f);
            }
        std::fclose(f);
    };
    write(name + "_want.pgm", [&](size_t i) { return double(want[i]); });
    write(name + "_err.pgm", [&](size_t i) { return 0.5 + 20.0 * (double(got[i]) - double(want[i])); });
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(0, std::atoi(argv[1])) : 5;
    const int members = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
    if (!krgfxw::Context::CreateHeadless()) {
        std::fprintf(stderr, "bench_retimer: no headless OpenGL context\n");
        return 1;
    }
    std::string error;
    std::unique_ptr<kpxhost::Plugin> plugin = kpxhost::Plugin::Load(bin_dir(argv[0]) + "/KpxRetimer.kpx", error);
    if (!plugin) {
        std::fprintf(stderr, "bench_retimer: %s\n", error.c_str());
        return 1;
    }

    std::printf("PSNR against the true frame half way between two frames (dB)\n");
    std::printf("%-42s %12s %12s %8s\n", "case", "Rolling Mix", "Motion Est.", "gain");
    bool failed = false;
    for (const motion_clips::Case& c : motion_clips::cases()) {
        Rig rig;
        std::vector<float> mix, motion;
        if (!make_rig(*plugin, c, rig) || render(c.width, c.height, rig, "Rolling Mix", &mix) < 0 ||
            render(c.width, c.height, rig, "Motion Estimated", &motion) < 0) {
            std::fprintf(stderr, "bench_retimer: %s: render failed\n", c.name);
            failed = true;
            continue;
        }
        const std::vector<float> want = motion_clips::frame(c.texture, c.width, c.height, c.vx, c.vy, 0.5);
        const double pm = motion_clips::psnr(mix, want), pe = motion_clips::psnr(motion, want);
        std::printf("%-42s %12.2f %12.2f %8.2f\n", c.name, pm, pe, pe - pm);
    }

    // The families: for every member and fraction the PSNR of each mode
    // (60 dB and above count as 60: no difference to see), Motion
    // Estimated against the better of the other two.
    std::printf("\nFamilies: %d random members each, fractions 0.25, 0.5, 0.75; PSNR (dB, capped at 60),\n", members);
    std::printf("mean over members and fractions; margin = ME - max(Nearest, Rolling Mix), its worst and mean\n");
    std::printf("goal: worst margin at least -0.5 dB, mean margin at least 0; where the motion is clean (*), ME also\n");
    std::printf("10 dB over Rolling Mix on average over the family.  Every edge is drawn band-limited, as a camera's\n");
    std::printf("pixels integrate light (soft over a pixel and a half).\n");
    std::printf("%-23s %9s %9s %9s %13s %12s %12s %12s %6s\n", "family", "Nearest", "Rolling", "Motion", "worst margin",
                "mean margin", "worst ME-RM", "mean ME-RM", "goal");
    const char* families[] = {"still fade", "still dissolve", "motion with gain", "motion with offset", "grating",
                              "fence",      "occlusion",      "rotation",         "zoom",               "large motion",
                              "flat areas", "crossing",       "crossing, slow ground", "thin lines",    "grain",
                              "noise",      "scene cut",      "partial light",    "periodic",          "sliding lines"};
    // Families whose motion is clean: one motion per object, no change of
    // light, nothing periodic.  Discs crossing over a ground that barely
    // moves are held to the margin alone: the cross-fade is close to exact
    // on all but the discs, so what is left to gain lies in their rims,
    // where a pixel holds both surfaces and one frame may show only one of
    // them.
    const char* clean_families[] = {"occlusion", "rotation",   "zoom",       "large motion",
                                    "flat areas", "crossing", "thin lines", "grain"};
    // BENCH_RETIMER_EACH=1 prints every member and fraction as it is judged.
    const char* each_env = std::getenv("BENCH_RETIMER_EACH");
    const bool each = each_env && std::string(each_env) == "1";
    // BENCH_RETIMER_ONLY=<member> renders that member of each family alone
    // (the others are still drawn from the seed, so it is the same shot).
    const char* only_env = std::getenv("BENCH_RETIMER_ONLY");
    const int only = only_env ? std::atoi(only_env) : -1;
    std::string misses;  // the members and fractions below the goal
    for (const char* family : families) {
        if (argc > 3 && std::string(argv[3]) != family) continue;
        Rng r{uint32_t(std::hash<std::string>{}(family) & 0xffffffu) ^ 0x5eedu};
        double sn = 0, sm = 0, se = 0, margin = 0, worst = INFINITY, worst_gain = INFINITY;
        int count = 0;
        for (int member = 0; member < members; ++member) {
            const Shot shot = make_shot(family, r);
            if (only >= 0 && member != only) continue;
            const std::vector<float> f0 = picture(shot, 0), f1 = picture(shot, 1);
            const std::vector<float>* frames[2] = {&f0, &f1};
            Rig rig;
            const int w = shot.width, h = shot.height;
            if (!make_rig_frames(*plugin, w, h, frames, rig)) {
                failed = true;
                continue;
            }
            for (double t : {0.25, 0.5, 0.75}) {
                const std::vector<float> want = picture(shot, t);
                const std::vector<float> n = render_at(rig, w, h, "Nearest Frame", t);
                const std::vector<float> m = render_at(rig, w, h, "Rolling Mix", t);
                const std::vector<float> e = render_at(rig, w, h, "Motion Estimated", t);
                if (n.empty() || m.empty() || e.empty()) {
                    failed = true;
                    continue;
                }
                const double pn = capped(motion_clips::psnr(n, want)), pm = capped(motion_clips::psnr(m, want));
                const double pe = capped(motion_clips::psnr(e, want));
                dump(family, member, t, w, h, want, e);
                sn += pn, sm += pm, se += pe, ++count;
                if (each)
                    std::printf("  %s member %d t %.2f: Nearest %.2f, Rolling Mix %.2f, Motion Estimated %.2f\n", family,
                                member, t, pn, pm, pe);
                worst = std::min(worst, pe - std::max(pn, pm));
                margin += pe - std::max(pn, pm);
                if (pe < std::max(pn, pm) - 0.5)
                    misses += "  " + std::string(family) + " member " + std::to_string(member) + " t " +
                              std::to_string(t).substr(0, 4) + ": Nearest " + std::to_string(pn).substr(0, 5) +
                              ", Rolling Mix " + std::to_string(pm).substr(0, 5) + ", Motion Estimated " +
                              std::to_string(pe).substr(0, 5) + (shot.what.empty() ? "" : " (" + shot.what + ")") +
                              "\n";
                worst_gain = std::min(worst_gain, pe - pm);
            }
        }
        if (!count) continue;
        const bool clean = std::find(std::begin(clean_families), std::end(clean_families), std::string(family)) !=
                           std::end(clean_families);
        const double mean_gain = (se - sm) / count;
        const bool met = worst >= -0.5 && margin >= 0 && (!clean || mean_gain >= 10);
        std::printf("%-23s %9.2f %9.2f %9.2f %13.2f %12.2f %12.2f %12.2f %6s\n",
                    (family + std::string(clean ? " *" : "")).c_str(), sn / count, sm / count, se / count, worst,
                    margin / count, worst_gain, mean_gain, met ? "met" : "MISSED");
    }

    if (!misses.empty()) std::printf("Below the goal:\n%s", misses.c_str());

    // Two 1920x1080 frames: the ordinary one (a smooth texture) and one
    // full of detail that runs one way (a sine grating of period 16 px at 20
    // degrees, moving a few pixels), timed in turn.
    const motion_clips::Case hd{"1920x1080 smooth texture moving (8,4)", motion_clips::Texture::kSmooth, 1920, 1080,
                                8, 4};
    const Shot one_way{[](double x, double y, double t) {
                           const double p = (x - 3.3 * t) * std::cos(0.35) + (y - 1.6 * t) * std::sin(0.35);
                           return 0.5 + 0.35 * std::sin(6.283185307179586 * p / 16);
                       },
                       1920, 1080};
    Rig rigs[2];
    const std::vector<float> f0 = picture(one_way, 0), f1 = picture(one_way, 1);
    const std::vector<float>* one_way_frames[2] = {&f0, &f1};
    if (runs > 0 && (!make_rig(*plugin, hd, rigs[0]) || !make_rig_frames(*plugin, 1920, 1080, one_way_frames, rigs[1]))) {
        std::fprintf(stderr, "bench_retimer: 1920x1080 set-up failed\n");
        return 1;
    }
    std::vector<double> mix_times[2], motion_times[2], motion_cpu[2];
    for (int i = 0; i < runs; ++i)
        for (int k = 0; k < 2; ++k) {
            double cpu = 0;
            const double m = render(1920, 1080, rigs[k], "Rolling Mix", nullptr);
            const double e = render(1920, 1080, rigs[k], "Motion Estimated", nullptr, &cpu);
            if (m < 0 || e < 0) {
                std::fprintf(stderr, "bench_retimer: 1920x1080 render failed\n");
                return 1;
            }
            motion_cpu[k].push_back(cpu);
            mix_times[k].push_back(m);
            motion_times[k].push_back(e);
        }
    const char* names[2] = {"ordinary (smooth texture moving (8,4))", "full of one-way detail (grating)"};
    for (int k = 0; k < 2 && runs > 0; ++k) {
        const double mix_s = median(mix_times[k]), motion_s = median(motion_times[k]);
        std::printf("\nOne 1920x1080 in-between frame, %s, median of %d (seconds)\n", names[k], runs);
        std::printf("  Rolling Mix (floor)   %8.3f\n", mix_s);
        std::printf("  Motion Estimated      %8.3f   (%.1fx the floor; goal under 1 s)\n", motion_s,
                    mix_s > 0 ? motion_s / mix_s : 0.0);
        std::printf("  Motion Estimated CPU  %8.3f   (all threads; the machine's load now: %s)\n",
                    median(motion_cpu[k]), load_average().c_str());
    }
    std::vector<float> mix, motion;
    if (runs > 0 && render(1920, 1080, rigs[0], "Rolling Mix", &mix) >= 0 &&
        render(1920, 1080, rigs[0], "Motion Estimated", &motion) >= 0) {
        const std::vector<float> want = motion_clips::frame(hd.texture, hd.width, hd.height, hd.vx, hd.vy, 0.5);
        std::printf("  PSNR of the ordinary frame: Rolling Mix %.2f dB, Motion Estimated %.2f dB\n",
                    motion_clips::psnr(mix, want), motion_clips::psnr(motion, want));
    }
    return failed ? 1 : 0;
}
