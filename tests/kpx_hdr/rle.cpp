/*
 * Builds Radiance test files in memory: a text header, new-style run-length scanlines encoded from
 * flat RGBE bytes, and seeded pseudo-random pixels to feed them. rle_pixels hands each row to
 * rle_scanline, which writes scanline_start and then the four components as separate byte streams.
 */
#include "rle.h"

#include <random>

namespace hdrtest {

std::string plain_header(int width, int height) {
    return "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y " + std::to_string(height) + " +X " + std::to_string(width) +
           "\n";
}

std::string scanline_start(int width) {
    std::string out;
    out += char(2);
    out += char(2);
    // Width 300 gives the bytes 1 then 44.
    out += char(width >> 8);
    out += char(width & 255);
    return out;
}

std::string rle_scanline(const uint8_t* rgbe, int width, bool literals_only) {
    std::string out = scanline_start(width);
    for (int c = 0; c < 4; ++c) {
        std::vector<uint8_t> bytes(static_cast<size_t>(width));
        // Gathers component c of each pixel; c = 3 takes the exponent bytes at offsets 3, 7, 11
        // and so on.
        for (int x = 0; x < width; ++x) bytes[size_t(x)] = rgbe[size_t(x) * 4 + size_t(c)];
        size_t i = 0;
        std::string literal;
        // 200 pending literal bytes leave as a packet counted 128, then one counted 72.
        auto flush = [&] {
            while (!literal.empty()) {
                size_t n = literal.size() < 128 ? literal.size() : 128;
                out += char(n);
                out += literal.substr(0, n);
                literal.erase(0, n);
            }
        };
        while (i < bytes.size()) {
            // The cap of 127 keeps 128 + run within one byte, at most 255.
            size_t run = 1;
            while (!literals_only && i + run < bytes.size() && bytes[i + run] == bytes[i] && run < 127) ++run;
            // Pairs stay literal: bytes 5 5 5 7 encode as 131 5, then 1 7 at the flush.
            if (run >= 3) {
                flush();
                out += char(128 + run);
                out += char(bytes[i]);
                i += run;
            } else {
                literal += char(bytes[i]);
                ++i;
            }
        }
        flush();
    }
    return out;
}

std::string rle_pixels(const std::vector<uint8_t>& rgbe, int width, int height, bool literals_only) {
    std::string out;
    for (int y = 0; y < height; ++y) out += rle_scanline(&rgbe[size_t(y) * size_t(width) * 4], width, literals_only);
    return out;
}

std::vector<uint8_t> varied_pixels(int width, int height, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4);
    for (size_t i = 0; i < pixels.size(); i += 4) {
        // Some runs of equal pixels among random ones.
        if (i >= 4 && rng() % 3 == 0) {
            // Repeats the previous pixel, making equal runs in every component.
            for (int c = 0; c < 4; ++c) pixels[i + size_t(c)] = pixels[i - 4 + size_t(c)];
            continue;
        }
        pixels[i] = uint8_t(rng());
        pixels[i + 1] = uint8_t(rng());
        pixels[i + 2] = uint8_t(rng());
        // The exponent is 0 one time in eight, else 10 to 249.
        pixels[i + 3] = uint8_t(rng() % 8 == 0 ? 0 : 10 + rng() % 240);
    }
    return pixels;
}

}  // namespace hdrtest
