// Pictures as the format tests compare them: top row first, samples widened
// to 16 bits, whatever reader produced them.
#pragma once

#include "format_registry.h"

#include <cstdint>
#include <string>
#include <vector>

namespace fmt_test {

struct Picture {
    int width = 0, height = 0, channels = 0;
    int maxval = 0;                // 255 or 65535
    std::vector<uint16_t> samples;  // top row first
    std::string error;             // why it could not be read
    bool ok() const { return error.empty(); }
    // Only the first `n` channels.
    Picture first_channels(int n) const;
    uint16_t at(int x, int y, int c) const { return samples[(size_t(y) * width + x) * channels + c]; }
};

// "equal" or the first difference, for test messages.
std::string compare(const Picture& a, const Picture& b);

std::string bin_dir();
std::string source_dir();
std::string fixtures_dir();
// A fresh folder for one test's files.
std::string temp_dir(const std::string& name);

// An 18-byte TGA header: image type, bits per pixel and sides (no ID, no
// colour map), with `data` zero bytes after it.
std::string tga_header(int type, int bits, int width, int height, size_t data = 0);

// The plug-ins of the build, loaded once.
pixio::FormatRegistry& registry();
ImageFormat* format_for(const std::string& path);

// Our reader; `code` gets the plug-in's error code.
Picture read_ours(const std::string& path, int* code = nullptr, int* flags = nullptr);
// An image record as a picture (rows in the order its flags say).
Picture from_image(const _image_str* image);
// A PAM or PNM file.
Picture read_pam(const std::string& path);
// ImageMagick's reader (convert ... pam:-), samples at `bits` bits.
Picture read_magick(const std::string& path, int bits = 8);
// OpenImageIO's library, alpha left unassociated; samples at `bits` bits.
Picture read_oiio(const std::string& path, int bits = 8);

// Runs a shell command; true when it exits 0.
bool run(const std::string& command);
// Writes a picture as PAM.
bool write_pam(const Picture& p, const std::string& path);
// A test picture with gradients and runs of equal pixels.
Picture make_picture(int width, int height, int channels, int maxval);

}  // namespace fmt_test
