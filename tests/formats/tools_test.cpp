// Files written by outside tools (ImageMagick's convert, OpenImageIO's
// oiiotool) decode to the pixels an outside reader sees in them.
#include "decoded.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace fmt_test;

namespace {

enum class Ref { Oiio, Magick };

struct ToolCase {
    const char* name;
    int channels;   // of the source picture
    int maxval;     // 255 or 65535
    const char* command;  // {src} is the source (.pam for convert, .tif for oiiotool), {out} the file
    const char* out;      // output file name
    Ref ref;              // the outside reader to compare with
    bool lossless;        // the file holds the source picture exactly
};

// ImageMagick 6 writes TGA rows top first under a bottom-first header (and
// reads them back the same way), so its TGA files are compared with
// OpenImageIO, not with the source.  Its palette BMP files need
// -compress None (it codes them RLE8 otherwise, which the reader refuses).
const ToolCase kCases[] = {
    {"magick_tga_raw_24", 3, 255, "convert {src} -compress None {out}", "a.tga", Ref::Oiio, false},
    {"magick_tga_rle_24", 3, 255, "convert {src} -compress RLE {out}", "a.tga", Ref::Oiio, false},
    {"magick_tga_rle_32", 4, 255, "convert {src} -compress RLE {out}", "a.tga", Ref::Oiio, false},
    {"magick_tga_rle_grey", 1, 255, "convert {src} -compress RLE {out}", "a.tga", Ref::Oiio, false},
    {"magick_tga_mapped_raw", 3, 255, "convert {src} -colors 50 -type Palette -compress None {out}", "a.tga", Ref::Oiio, false},
    {"magick_tga_mapped_rle", 3, 255, "convert {src} -colors 50 -type Palette -compress RLE {out}", "a.tga", Ref::Oiio, false},
    {"oiio_tga_raw_24", 3, 255, "oiiotool {src} -o {out}", "a.tga", Ref::Oiio, true},
    {"oiio_tga_rle_24", 3, 255, "oiiotool {src} --compression rle -o {out}", "a.tga", Ref::Oiio, true},
    {"oiio_tga_raw_32", 4, 255, "oiiotool --iconfig oiio:UnassociatedAlpha 1 {src} -o {out}", "a.tga", Ref::Oiio, true},
    {"oiio_tga_rle_32", 4, 255, "oiiotool --iconfig oiio:UnassociatedAlpha 1 {src} --compression rle -o {out}", "a.tga", Ref::Oiio, true},
    {"oiio_tga_grey", 1, 255, "oiiotool {src} -o {out}", "a.tga", Ref::Oiio, true},
    {"magick_sgi_rle_8", 3, 255, "convert {src} {out}", "a.sgi", Ref::Oiio, true},
    {"magick_sgi_raw_8", 3, 255, "convert {src} -compress None {out}", "a.sgi", Ref::Oiio, true},
    {"magick_sgi_rle_16_rgba", 4, 65535, "convert {src} -depth 16 {out}", "a.sgi", Ref::Oiio, true},
    {"magick_sgi_raw_16", 3, 65535, "convert {src} -depth 16 -compress None {out}", "a.sgi", Ref::Oiio, true},
    {"magick_sgi_rle_grey", 1, 255, "convert {src} {out}", "a.sgi", Ref::Oiio, true},
    {"magick_sgi_rle_grey_16", 1, 65535, "convert {src} -depth 16 {out}", "a.sgi", Ref::Oiio, true},
    {"oiio_sgi_8", 3, 255, "oiiotool {src} -o {out}", "a.sgi", Ref::Magick, true},
    {"oiio_sgi_16", 3, 65535, "oiiotool {src} -o {out}", "a.sgi", Ref::Magick, true},
    {"oiio_sgi_rgba", 4, 255, "oiiotool --iconfig oiio:UnassociatedAlpha 1 {src} -o {out}", "a.sgi", Ref::Magick, true},
    {"oiio_sgi_grey", 1, 255, "oiiotool {src} -o {out}", "a.sgi", Ref::Oiio, true},
    {"magick_bmp3_24", 3, 255, "convert {src} BMP3:{out}", "a.bmp", Ref::Oiio, true},
    {"magick_bmp3_8", 3, 255, "convert {src} -colors 50 -type Palette -compress None BMP3:{out}", "a.bmp", Ref::Oiio, false},
    {"magick_bmp2_24", 3, 255, "convert {src} BMP2:{out}", "a.bmp", Ref::Oiio, true},
    {"magick_bmp2_8", 3, 255, "convert {src} -colors 50 -type Palette BMP2:{out}", "a.bmp", Ref::Oiio, false},
    {"oiio_bmp_24", 3, 255, "oiiotool {src} -o {out}", "a.bmp", Ref::Magick, true},
    {"oiio_bmp_32", 4, 255, "oiiotool --iconfig oiio:UnassociatedAlpha 1 {src} -o {out}", "a.bmp", Ref::Oiio, true},
    {"oiio_bmp_grey", 1, 255, "oiiotool {src} -o {out}", "a.bmp", Ref::Magick, false},
};

std::string replace(std::string s, const std::string& key, const std::string& value) {
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    return s;
}

}  // namespace

class ToolWritten : public ::testing::TestWithParam<ToolCase> {};

TEST_P(ToolWritten, DecodesLikeTheOutsideReader) {
    const ToolCase& c = GetParam();
    std::string dir = temp_dir(c.name);
    Picture src = make_picture(37, 19, c.channels, c.maxval);
    std::string pam = dir + "/src.pam", tif = dir + "/src.tif", out = dir + "/" + c.out;
    ASSERT_TRUE(write_pam(src, pam));
    ASSERT_TRUE(run("convert " + pam + (c.maxval > 255 ? " -depth 16 " : " -depth 8 ") + tif));
    bool oiio = std::string(c.command).rfind("oiiotool", 0) == 0;
    ASSERT_TRUE(run(replace(replace(c.command, "{src}", oiio ? tif : pam), "{out}", out))) << c.command;

    int bits = c.maxval > 255 ? 16 : 8;
    Picture ours = read_ours(out);
    Picture ref = c.ref == Ref::Oiio ? read_oiio(out, bits) : read_magick(out, bits);
    ASSERT_TRUE(ours.ok()) << ours.error;
    // ImageMagick widens grey to RGB and leaves out a BMP's fourth byte.
    if (c.ref == Ref::Magick && ref.channels > ours.channels && ours.channels == 1) ref = ref.first_channels(1);
    if (c.ref == Ref::Magick && ours.channels == 4 && ref.channels == 3) ours = ours.first_channels(3);
    EXPECT_EQ(compare(ours, ref), "equal");
    if (c.lossless) {
        EXPECT_EQ(compare(read_ours(out), src), "equal");
    }
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Formats, ToolWritten, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });
