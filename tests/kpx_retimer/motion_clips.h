// Clips of a texture moving at a constant velocity, with the true frame at
// any time between, for judging motion-estimated retiming (tests and the
// retimer bench share them).  Frames are RGBA floats, rows bottom first;
// frame k shows the texture moved by k * (vx, vy) pixels.
#pragma once

#include <cmath>
#include <cstdint>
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

}  // namespace motion_clips
