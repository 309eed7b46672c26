/*
 * Builds a test image whose pixels hold their own texture coordinates, looks controls up by key
 * (null for the control and NaN for its value when the key or node is missing), and samples an
 * image bilinearly with its edges clamped.
 */
#include "rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

Image uv_image(int w, int h) {
    return make_image(w, h, [w, h](int x, int y) {
        return std::array<float, 4>{(x + 0.5f) / float(w), (y + 0.5f) / float(h), 1.0f, 1.0f};
    });
}

const KpxControl* control(KpxFXNode* node, const char* key) {
    int id = node ? node->FindControl(key) : -1;
    return id < 0 ? nullptr : node->Control(id);
}

double value(KpxFXNode* node, const char* key) {
    const KpxControl* c = control(node, key);
    return c ? c->value : std::nan("");
}

std::array<double, 4> sample(const Image& image, double u, double v) {
    // Subtracting 0.5 puts pixel centres at whole coordinates: u = 0.5 on a 4-wide image gives x =
    // 1.5, so x0 = 1, fx = 0.5, and pixels 1 and 2 are mixed equally.
    double x = u * image.width - 0.5, y = v * image.height - 0.5;
    int x0 = int(std::floor(x)), y0 = int(std::floor(y));
    double fx = x - x0, fy = y - y0;
    auto at = [&](int px, int py) {
        // Clamped neighbours repeat the edge pixels: u = 0 gives x = -0.5, x0 = -1, and both
        // neighbours read pixel 0, so pixel 0 comes back in full.
        px = std::clamp(px, 0, image.width - 1);
        py = std::clamp(py, 0, image.height - 1);
        return image.pixel(px, py);
    };
    std::array<double, 4> out{};
    for (int c = 0; c < 4; ++c)
        out[size_t(c)] = (1 - fy) * ((1 - fx) * at(x0, y0)[c] + fx * at(x0 + 1, y0)[c]) +
                         fy * ((1 - fx) * at(x0, y0 + 1)[c] + fx * at(x0 + 1, y0 + 1)[c]);
    return out;
}
