/*
 * Builds a kpxhost::Image by calling fn once for each pixel, row by row, and copying its four
 * floats into that pixel.
 */
#include "kpx_image.h"

#include <algorithm>

kpxhost::Image make_image(int w, int h, const std::function<std::array<float, 4>(int x, int y)>& fn) {
    kpxhost::Image image;
    image.width = w;
    image.height = h;
    image.rgba.resize(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::array<float, 4> p = fn(x, y);
            std::copy(p.begin(), p.end(), image.pixel(x, y));
        }
    return image;
}
