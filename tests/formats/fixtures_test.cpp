// Hand-made fixtures (tests/formats/fixtures, written by make_fixtures.py):
// every variant decodes to the picture stored next to it, and where an
// outside reader reads the variant, it sees the same picture.
#include "decoded.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

using namespace fmt_test;

namespace {

std::vector<std::string> fixtures() {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(fixtures_dir())) {
        auto ext = e.path().extension().string();
        if (ext == ".tga" || ext == ".sgi" || ext == ".bmp" || ext == ".p") names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

TEST(Fixtures, EveryVariantDecodesToItsPicture) {
    auto names = fixtures();
    ASSERT_GT(names.size(), 50u);
    for (auto& name : names) {
        std::string path = fixtures_dir() + "/" + name;
        std::string stem = path.substr(0, path.rfind('.'));
        EXPECT_EQ(compare(read_ours(path), read_pam(stem + ".pam")), "equal") << name;
    }
}

// 5-bit channels: OpenImageIO widens them by bit replication
// ((v << 3) | (v >> 2)), we by rounding v * 255 / 31.  Both come from the
// same 5-bit value, which is what must agree.
Picture oiio_5bit_as_ours(Picture p) {
    static const uint8_t e5[32] = {0,   8,   16,  25,  33,  41,  49,  58,  66,  74,  82,  90,  99,  107, 115, 123,
                                   132, 140, 148, 156, 165, 173, 181, 189, 197, 206, 214, 222, 230, 239, 247, 255};
    for (auto& v : p.samples) v = e5[v >> 3];
    return p;
}

TEST(Fixtures, OutsideReadersSeeTheSamePicture) {
    // Which outside reader reads each variant.  ImageMagick 6 turns
    // bottom-origin TGA files upside down and misreads 15/16-bit ones, so
    // TGA is checked with OpenImageIO; neither reads little-endian SGI,
    // the 64-byte BMP palette header or .p thumbnails: those have their
    // pictures from the fixture script alone.
    int checked = 0;
    for (auto& name : fixtures()) {
        std::string path = fixtures_dir() + "/" + name;
        Picture want = read_pam(path.substr(0, path.rfind('.')) + ".pam");
        Picture ours = read_ours(path);
        int bits = want.maxval > 255 ? 16 : 8;
        auto starts = [&](const char* p) { return name.rfind(p, 0) == 0; };
        auto ends = [&](const char* p) { return name.size() >= strlen(p) && name.compare(name.size() - strlen(p), strlen(p), p) == 0; };
        if (starts("tga_15") || starts("tga_16")) {
            EXPECT_EQ(compare(ours, oiio_5bit_as_ours(read_oiio(path))), "equal") << name;
        } else if (starts("tga_")) {
            EXPECT_EQ(compare(ours, read_oiio(path)), "equal") << name;
        } else if (starts("bmp_12") || starts("bmp_40")) {
            EXPECT_EQ(compare(ours, read_oiio(path)), "equal") << name;
            EXPECT_EQ(compare(ours.first_channels(3), read_magick(path).first_channels(3)), "equal") << name;
        } else if (name == "bmp_64_24.bmp" || name == "bmp_64_32.bmp") {
            EXPECT_EQ(compare(ours.first_channels(3), read_magick(path).first_channels(3)), "equal") << name;
        } else if (starts("sgi_") && !ends("_le.sgi")) {
            EXPECT_EQ(compare(ours, read_oiio(path, bits)), "equal") << name;
            // ImageMagick gives grey SGI files as RGB.
            if (want.channels >= 3) {
                EXPECT_EQ(compare(ours, read_magick(path, bits)), "equal") << name;
            }
        } else {
            continue;
        }
        ++checked;
    }
    EXPECT_GT(checked, 40);
}
