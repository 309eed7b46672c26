// Clips of a texture moving at a constant velocity, with the true frame at
// any time between, for judging motion-estimated retiming (tests and the
// retimer bench share them).  Frames are RGBA floats, rows bottom first;
// frame k shows the texture moved by k * (vx, vy) pixels.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace motion_clips {

enum class Texture {
    kGrating,  // two crossed sine gratings: periodic, wavelengths 24 to 40 px
    kSmooth,   // a smooth random texture: 16 sinusoids of 20 to 80 px
};

// Seeded random numbers for the parameters of generated shots: the same
// seed gives the same shots on every machine.
struct Rng {
    uint32_t s;
    double next() {
        s = s * 1664525u + 1013904223u;
        return double(s >> 8) / double(1u << 24);
    }
    double in(double a, double b) { return a + (b - a) * next(); }
};

struct Wave {
    double kx, ky, phase, amplitude;
};

inline std::vector<Wave> waves(Texture texture) {
    constexpr double kTau = 6.283185307179586;
    if (texture == Texture::kGrating)
        return {{kTau / 24.0, kTau / 40.0, 0.3, 0.25}, {-kTau / 30.0, kTau / 20.0, 1.0, 0.2}};
    std::vector<Wave> out;
    uint32_t seed = 12345u;
    auto next = [&]() {
        seed = seed * 1664525u + 1013904223u;
        return double(seed >> 8) / double(1u << 24);
    };
    for (int i = 0; i < 16; ++i) {
        const double angle = next() * kTau, wavelength = 20.0 + 60.0 * next();
        out.push_back({std::cos(angle) * kTau / wavelength, std::sin(angle) * kTau / wavelength, next() * kTau,
                       0.45 / 16.0 * (1.0 + next())});
    }
    return out;
}

// The texture's luma-like value at a point, about 0.05 to 0.95.
inline double value(const std::vector<Wave>& ws, double x, double y) {
    double s = 0.5;
    for (const Wave& w : ws) s += w.amplitude * std::sin(w.kx * x + w.ky * y + w.phase);
    return s;
}

// A picture whose every pixel is coloured from one value at it, `value(x, y)`
// in 0..1: red the value, green a fifth of the way from it to mid grey, blue its
// opposite, so all three channels carry the motion.
template <class Value>
std::vector<float> picture(int width, int height, Value value) {
    std::vector<float> rgba(size_t(width) * size_t(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double v = value(x, y);
            float* p = &rgba[(size_t(y) * size_t(width) + size_t(x)) * 4];
            p[0] = float(v);
            p[1] = float(0.8 * v + 0.1);
            p[2] = float(1.0 - v);
            p[3] = 1.0f;
        }
    return rgba;
}

// The frame at time t (frames apart): the texture moved by t * (vx, vy).
inline std::vector<float> frame(Texture texture, int width, int height, double vx, double vy, double t) {
    const std::vector<Wave> ws = waves(texture);
    return picture(width, height, [&](int x, int y) { return value(ws, x - t * vx, y - t * vy); });
}

// Peak signal-to-noise ratio of the colour channels, peak 1.
inline double psnr(const std::vector<float>& got, const std::vector<float>& want) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
        if (i % 4 == 3) continue;
        const double e = double(got[i]) - double(want[i]);
        sum += e * e;
        ++n;
    }
    const double mse = n ? sum / double(n) : 1.0;
    return mse <= 0 ? INFINITY : 10.0 * std::log10(1.0 / mse);
}

inline double max_error(const std::vector<float>& got, const std::vector<float>& want) {
    double worst = got.size() == want.size() ? 0.0 : INFINITY;
    for (size_t i = 0; i < got.size() && i < want.size(); ++i)
        worst = std::max(worst, std::fabs(double(got[i]) - double(want[i])));
    return worst;
}

// The cases motion estimation is judged on.
struct Case {
    const char* name;
    Texture texture;
    int width, height;
    double vx, vy;
};

inline const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"a: sine grating 128x96 moving (4,2)", Texture::kGrating, 128, 96, 4, 2},
        {"b: smooth texture 512x288 moving (8,4)", Texture::kSmooth, 512, 288, 8, 4},
        {"c: smooth texture 512x288 moving (2,0)", Texture::kSmooth, 512, 288, 2, 0},
    };
    return all;
}


// Families of shots drawn from seeded parameters, shared by the tests and
// the retimer bench.  A shot gives the luma-like value at (x, y) and time t
// (frames apart); its pictures are made by `picture`.
using Shot = std::function<double(double, double, double)>;

constexpr double kTau = 6.283185307179586;

// A random texture of 16 sinusoids, wavelengths lo to hi px.
inline std::vector<Wave> random_waves(Rng& r, double lo, double hi) {
    std::vector<Wave> out;
    for (int i = 0; i < 16; ++i) {
        const double angle = r.in(0, kTau), wavelength = r.in(lo, hi);
        out.push_back({std::cos(angle) * kTau / wavelength, std::sin(angle) * kTau / wavelength, r.in(0, kTau),
                       0.45 / 16 * r.in(1, 2)});
    }
    return out;
}

// How much of a pixel lies inside an edge at signed distance d from its
// centre (inside positive).  Edges are drawn as a camera draws them: the
// lens spreads a point over about a pixel and the pixel integrates the
// light over its area, so an edge rises over a pixel and a half instead of
// jumping between two pixels (a jump's place inside its pixel could not be
// told from the pixels).
inline double soft_inside(double d) { return std::clamp(d / 1.5 + 0.5, 0.0, 1.0); }

inline std::string vec(double x, double y) {
    char text[48];
    std::snprintf(text, sizeof text, "(%.2f, %.2f)", x, y);
    return text;
}

// Light that changes over part of the picture only, over a texture that is
// still (a quarter of the members) or moves 1 to 8 px: either a soft-edged
// patch whose light changes by a gain of 0.5 to 0.9 or 1.1 to 1.35 between
// the frames (fixed in the frame or moving with the texture), or a band of
// light or shadow 8 to 40 px wide sweeping 4 to 30 px across the picture.
inline Shot partial_light(Rng& r, int w, int h, std::string& what) {
    const auto texture = random_waves(r, 8, 60);
    const double angle = r.in(0, kTau), speed = r.next() < 0.25 ? 0.0 : r.in(1, 8);
    const double vx = std::cos(angle) * speed, vy = std::sin(angle) * speed;
    auto base = [=](double x, double y, double t) {
        return 0.15 + 0.6 * value(texture, x - t * vx, y - t * vy);
    };
    if (r.next() < 0.5) {
        const double cx = r.in(0.25, 0.75) * w, cy = r.in(0.25, 0.75) * h;
        const double rx = r.in(0.15, 0.35) * w, ry = r.in(0.15, 0.35) * h, soft = r.in(2, 20);
        const double gain = r.next() < 0.5 ? r.in(0.5, 0.9) : r.in(1.1, 1.35);
        const bool carried = r.next() < 0.5;
        what = "patch gain " + std::to_string(gain) + (carried ? " carried" : " fixed") + ", texture moving " +
               vec(vx, vy);
        return [=](double x, double y, double t) {
            const double px = carried ? x - t * vx : x, py = carried ? y - t * vy : y;
            const double e = std::hypot((px - cx) / rx, (py - cy) / ry);
            const double s = std::clamp(0.5 + (1 - e) * std::min(rx, ry) / soft, 0.0, 1.0);
            return base(x, y, t) * (1 + (gain - 1) * t * s * s * (3 - 2 * s));
        };
    }
    const double dir = r.in(0, kTau), width = r.in(8, 40), sweep = r.in(4, 30);
    const double strength = r.next() < 0.5 ? r.in(0.15, 0.35) : -r.in(0.15, 0.4);
    const double nx = std::cos(dir), ny = std::sin(dir);
    const double start = (w / 2.0) * nx + (h / 2.0) * ny - sweep / 2 + r.in(-0.3, 0.3) * std::min(w, h);
    what = "band " + std::to_string(strength) + " sweeping " + std::to_string(sweep) + " px, texture moving " +
           vec(vx, vy);
    return [=](double x, double y, double t) {
        const double s = (x * nx + y * ny - start - t * sweep) / width;
        return base(x, y, t) * (1 + strength * std::exp(-s * s));
    };
}

// Periodic pictures of a period of 6 to 64 px across bars in any
// direction, moving in any direction by under half a period: sine
// gratings, fences (bars 2 px to two fifths of the period wide), bars
// (half the period) and lattices (two fences crossing at 30 degrees or
// more, each of its own period; the motion under half of the shorter, or
// along the second fence's bars and under half the first one's period
// across its bars; either way nearer no motion than any shift that leaves
// the lattice as it is), of random levels.
// `only` asks for one kind (0 to 3 in that order) instead of a random one,
// the motion is `lo` to `hi` of the (shorter) period, and the (first)
// period `shortest` to `longest` px.
inline Shot periodic(Rng& r, std::string& what, int only = -1, double lo_share = 0.05, double hi_share = 0.45,
                     double shortest = 6, double longest = 64) {
    const int drawn = std::min(3, int(r.next() * 4)), kind = only >= 0 ? only : drawn;
    const double period = r.in(shortest, longest), dir = r.in(0, kTau), angle = r.in(0, kTau);
    const double period2 = r.in(6, 64), dir2 = dir + r.in(0.52, 2.62);
    // Half the lattices move along the second fence's bars (a fence of
    // posts and rails moving along its rails), by under half the posts'
    // period across them.
    const bool along = kind == 3 && r.next() < 0.5;
    const double run = along ? dir2 + kTau / 4 : angle;
    const double across = along ? std::fabs(std::cos(run - dir)) : 1.0;
    double reach = kind != 3 ? period : along ? period / std::max(across, 0.3) : std::min(period, period2);
    if (kind == 3) {
        // A lattice looks the same after any shift l that moves each fence
        // by whole periods (n1.l = period i, n2.l = period2 j), so two frames
        // show the motion only up to such a shift: the motion must lie nearer
        // no motion than any of them (its share m u.l / l.l of each, at most
        // hi_share), or a shorter motion explains the frames just as well.
        // Along the second fence's bars a shift of that fence by whole periods
        // may be shorter than the motion; it caps the reach.
        const double ux = std::cos(run), uy = std::sin(run);
        const double det = std::cos(dir) * std::sin(dir2) - std::sin(dir) * std::cos(dir2);
        for (int i = -4; i <= 4; ++i)
            for (int j = -4; j <= 4; ++j) {
                if (i == 0 && j == 0) continue;
                const double a = period * i, b = period2 * j;
                const double lx = (a * std::sin(dir2) - std::sin(dir) * b) / det;
                const double ly = (std::cos(dir) * b - std::cos(dir2) * a) / det;
                const double along_l = ux * lx + uy * ly;
                if (along_l > 0) reach = std::min(reach, (lx * lx + ly * ly) / along_l);
            }
    }
    const double m = r.in(lo_share, hi_share) * reach;
    const double nx = std::cos(dir), ny = std::sin(dir), mx = std::cos(run) * m, my = std::sin(run) * m;
    const double n2x = std::cos(dir2), n2y = std::sin(dir2);
    const double lo = r.in(0.05, 0.45), hi = r.in(0.55, 0.95);
    const double bar = kind == 0 || kind == 2 ? 0.5 * period : std::max(2.0, r.in(0.1, 0.4) * period);
    const double bar2 = std::max(2.0, r.in(0.1, 0.4) * period2);
    const char* names[4] = {"grating", "fence", "bars", "lattice"};
    what = std::string(names[kind]) + " period " + std::to_string(period) + " bar " + std::to_string(bar) +
           (kind == 3 ? " by period " + std::to_string(period2) + " bar " + std::to_string(bar2) : std::string()) +
           " moving " + vec(mx, my);
    // How much of the pixel at p across a set of bars lies on a bar.
    auto on_bar = [](double p, double period, double bar) {
        const double f = p - period * std::floor(p / period + 0.5);  // from the nearest bar's middle
        return soft_inside(bar / 2 - std::fabs(f));
    };
    return [=](double x, double y, double t) {
        const double px = x - t * mx, py = y - t * my, p = px * nx + py * ny;
        if (kind == 0) return lo + (hi - lo) * (0.5 + 0.5 * std::sin(kTau * p / period));
        double c = on_bar(p, period, bar);
        if (kind == 3) c = std::max(c, on_bar(px * n2x + py * n2y, period2, bar2));
        return lo + (hi - lo) * c;
    };
}

// Thin parallel lines (0.7 to 3 px wide, one to six of them, dark or
// bright) over a flat ground or one of faint texture, sliding 0.5 to 8 px
// along themselves while moving 0.05 to 0.5 px across.
inline Shot sliding_lines(Rng& r, int w, int h, std::string& what) {
    const auto texture = random_waves(r, 8, 60);
    const double dir = r.in(0, kTau), nx = std::cos(dir), ny = std::sin(dir);
    const double across = r.in(0.05, 0.5), along = (r.next() < 0.5 ? -1 : 1) * r.in(0.5, 8);
    const double mx = across * nx - along * ny, my = across * ny + along * nx;
    const double contrast = r.next() < 0.5 ? 0.0 : r.in(0.02, 0.1), ground = r.in(0.3, 0.7);
    struct Line {
        double offset, width, level;
    };
    std::vector<Line> lines(size_t(1 + std::min(5, int(r.next() * 6))));
    const double reach = 0.4 * std::min(w, h);
    for (Line& l : lines)
        l = {r.in(-reach, reach), r.in(0.7, 3), r.next() < 0.5 ? r.in(0.05, 0.2) : r.in(0.8, 0.95)};
    what = std::to_string(lines.size()) + " lines moving " + vec(mx, my) + " (across " + std::to_string(across) +
           "), ground contrast " + std::to_string(contrast);
    return [=](double x, double y, double t) {
        const double px = x - t * mx - w / 2.0, py = y - t * my - h / 2.0;
        double v = ground + contrast * (value(texture, px, py) - 0.5);
        for (const Line& l : lines) {
            const double dist = std::fabs(px * nx + py * ny - l.offset);
            v += soft_inside(l.width / 2 - dist) * (l.level - v);
        }
        return v;
    };
}

}  // namespace motion_clips
