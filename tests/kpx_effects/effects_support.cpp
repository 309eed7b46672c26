/*
 * CPU references that the effect tests compare rendered images against: uniform images,
 * edge-clamped texel reads, a separable blur with S-curve tap weights, a soft highlight threshold,
 * and a largest-difference measure. blur_pass reads every tap through texel, so taps past an edge
 * repeat the border pixel. blur applies the vertical pass first and then the horizontal pass. All
 * arithmetic is done in double and narrowed to float only when a pixel is stored.
 */
#include "effects_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

// Each pixel gets the same four channel values.
Image solid(int w, int h, float r, float g, float b, float a) {
    return make_image(w, h, [&](int, int) { return std::array<float, 4>{r, g, b, a}; });
}

// Coordinates outside the image read the nearest edge pixel. On a width of 8, x = -2 reads column
// 0 and x = 9 reads column 7.
std::array<double, 4> texel(const Image& image, int x, int y) {
    x = std::clamp(x, 0, image.width - 1);
    y = std::clamp(y, 0, image.height - 1);
    const float* p = image.pixel(x, y);
    return {p[0], p[1], p[2], p[3]};
}

namespace {
// Maps 0..1 onto 0..1 with zero slope at both ends and slope 2 in the middle: s(0) = 0, s(0.5) =
// 0.5, s(1) = 1.
double s_curve(double x) {
    double y = 2.0 * x - 1.0;
    return y - 0.5 * y * std::fabs(y) + 0.5;
}
}  // namespace

// Taps run from -radius in steps of 1 and are rounded to whole offsets. For radius 2 the offsets
// are -2..2 with weights 0, 0.5, 1, 0.5, 0, which total 2. For radius 1.5, k = -1.5, -0.5, 0.5,
// 1.5 rounds away from zero to offsets -2, -1, 1, 2.
Image blur_pass(const Image& image, double radius, bool vertical) {
    if (radius < 1.0) return image;
    return make_image(image.width, image.height, [&](int x, int y) {
        double sum[3] = {0, 0, 0}, total = 0;
        for (double k = -radius; k <= radius; k += 1.0) {
            int step = static_cast<int>(std::lround(k));
            std::array<double, 4> t = vertical ? texel(image, x, y + step) : texel(image, x + step, y);
            // The outermost taps always weigh 0. For any radius of at least 1, a tap inside them
            // has positive weight, so total is never zero.
            double w = s_curve(1.0 - std::fabs(k) / radius);
            for (int c = 0; c < 3; ++c) sum[c] += t[size_t(c)] * w;
            total += w;
        }
        // Alpha is set to 1 whatever the input's alpha was.
        return std::array<float, 4>{float(sum[0] / total), float(sum[1] / total), float(sum[2] / total), 1.0f};
    });
}

Image blur(const Image& image, double radius) { return blur_pass(blur_pass(image, radius, true), radius, false); }

// Smoothstep of the rgb mean between threshold - 0.5 and threshold + 0.5. With threshold 0.6 and
// mean 0.6, t = 0.5 and the ramp is 0.5, so the colour is halved. A mean of 0.1 or less gives
// black.
std::array<double, 3> highlight(const std::array<double, 4>& p, double threshold) {
    double e0 = threshold - 0.5, e1 = threshold + 0.5;
    double mean = (p[0] + p[1] + p[2]) / 3.0;
    double t = std::clamp((mean - e0) / (e1 - e0), 0.0, 1.0);
    double ramp = t * t * (3.0 - 2.0 * t);
    return {p[0] * ramp, p[1] * ramp, p[2] * ramp};
}

// Images of different sizes give INFINITY, so any tolerance check fails. With rgb_only, every
// fourth float, the alpha of each interleaved pixel, is skipped.
double max_difference(const Image& a, const Image& b, bool rgb_only) {
    if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size()) return INFINITY;
    double worst = 0;
    for (size_t i = 0; i < a.rgba.size(); ++i) {
        if (rgb_only && i % 4 == 3) continue;
        worst = std::max(worst, std::fabs(double(a.rgba[i]) - double(b.rgba[i])));
    }
    return worst;
}
