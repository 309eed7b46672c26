// Writing small Radiance files for the tests: a header, and pixels flat or
// as new-style run-length scanlines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hdrtest {

// "#?RADIANCE", FORMAT=32-bit_rle_rgbe, an empty line, "-Y h +X w".
std::string plain_header(int width, int height);

// What starts a run-length scanline: 2, 2, then the width in two bytes, high
// byte first.
std::string scanline_start(int width);

// One scanline in run-length form: 2, 2, width, then the four components,
// each as runs (3 or more equal bytes) and literal packets.  With
// `literals_only` every byte goes into literal packets (the largest form).
std::string rle_scanline(const uint8_t* rgbe, int width, bool literals_only = false);
std::string rle_pixels(const std::vector<uint8_t>& rgbe, int width, int height, bool literals_only = false);

// Pixels with varied mantissas and exponents (no exponent below 10, so that
// every value is a normal float).
std::vector<uint8_t> varied_pixels(int width, int height, unsigned seed);

}  // namespace hdrtest
