// Our writers: every written file reads back to the same picture through our
// reader and through an outside reader, has the header the format asks for,
// and images a writer cannot represent are refused before anything is
// written.
#include "decoded.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace fmt_test;

namespace {

// An image record holding the picture (rows bottom first, or top first with
// IMAGE_FLAG_TOP_FIRST).
_image_str* to_image(const Picture& p, bool top_first) {
    // Samples above 255 need 16-bit storage.
    int depth = p.maxval > 255 ? IMAGE_DEPTH_16 : IMAGE_DEPTH_8;
    _image_str* image = mem_alloc_image(p.width, p.height, p.channels, depth, MEM_HEAP_ID);
    if (!image) return nullptr;
    size_t row = size_t(p.width) * p.channels;
    for (int r = 0; r < p.height; ++r) {
        // Picture row r is row r from the top. Without the flag it lands at y = height - 1 - r, so
        // with height 13 row 0 goes to y 12.
        size_t y = top_first ? size_t(r) : size_t(p.height - 1 - r);
        for (size_t i = 0; i < row; ++i) {
            // 16-bit images take samples whole. 8-bit ones take the low byte, which holds the
            // whole value when maxval is 255.
            if (depth == IMAGE_DEPTH_16)
                static_cast<uint16_t*>(image->data)[y * row + i] = p.samples[r * row + i];
            else
                static_cast<uint8_t*>(image->data)[y * row + i] = uint8_t(p.samples[r * row + i]);
        }
    }
    // Marks the row order, so the writer knows row 0 is the top.
    if (top_first) image->flags |= IMAGE_FLAG_TOP_FIRST;
    return image;
}

// The whole file as a byte string, for the header checks below.
std::string bytes_of(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

struct WriteCase {
    const char* name;
    const char* file;
    int channels, maxval;
    bool top_first;
    int answer;          // the host's answer to GetOutputChannels
    int channels_kept;   // channels the file holds
    bool magick;         // ImageMagick reads it back too
};

const WriteCase kWrites[] = {
    {"tga_grey", "o.tga", 1, 255, false, 4, 1, false},
    {"tga_rgb", "o.tga", 3, 255, false, 4, 3, false},
    {"tga_rgba", "o.tga", 4, 255, false, 4, 4, false},
    {"tga_rgba_host_wants_3", "o.tga", 4, 255, false, 3, 3, false},
    {"tga_top_first", "o.tga", 3, 255, true, 4, 3, true},
    {"sgi_grey", "o.sgi", 1, 255, false, 4, 1, false},
    {"sgi_grey_alpha", "o.sgi", 2, 255, false, 4, 2, false},
    {"sgi_rgb", "o.sgi", 3, 255, false, 4, 3, true},
    {"sgi_rgba", "o.sgi", 4, 255, false, 4, 4, true},
    {"sgi_rgba_host_wants_3", "o.sgi", 4, 255, false, 3, 3, true},
    {"sgi_grey_16", "o.sgi", 1, 65535, false, 4, 1, false},
    {"sgi_rgb_16", "o.sgi", 3, 65535, false, 4, 3, true},
    {"sgi_rgba_16", "o.sgi", 4, 65535, false, 4, 4, true},
    {"sgi_top_first_16", "o.sgi", 3, 65535, true, 4, 3, true},
    {"bmp_rgb", "o.bmp", 3, 255, false, 4, 3, true},
    {"bmp_rgb_odd_width", "o.bmp", 3, 255, false, 4, 3, true},
    {"bmp_rgba_drops_alpha", "o.bmp", 4, 255, false, 4, 3, true},
    {"bmp_top_first", "o.bmp", 3, 255, true, 4, 3, true},
};

}  // namespace

class Writes : public ::testing::TestWithParam<WriteCase> {};

TEST_P(Writes, ReadBackIdentically) {
    const WriteCase& c = GetParam();
    std::string dir = temp_dir(c.name);
    std::string out = dir + "/" + c.file;
    // A name with "odd" gives width 5: 15 bytes a row at 3 channels, padded to 16 in BMP. Other
    // cases use 41, giving 123 padded to 124.
    int width = std::strstr(c.name, "odd") ? 5 : 41;
    Picture src = make_picture(width, 13, c.channels, c.maxval);
    _image_str* image = to_image(src, c.top_first);
    ASSERT_NE(image, nullptr);
    // The host answers GetOutputChannels with c.answer, which can make a writer keep fewer
    // channels.
    pixio::Host host(c.answer);
    ASSERT_TRUE(pixio::write_image(format_for(out), host, out, image)) << host.error();
    mem_free_image(image);

    // What the file should hold: the source cut to its first channels_kept channels. For example,
    // RGBA written with a host answering 3 keeps RGB.
    Picture want = src.first_channels(c.channels_kept);
    int flags = 0;
    // flags receives the image flags our reader sets.
    EXPECT_EQ(compare(read_ours(out, nullptr, &flags), want), "equal");
    EXPECT_EQ(flags & IMAGE_FLAG_TOP_FIRST, 0);  // readers always give bottom-first rows
    int bits = c.maxval > 255 ? 16 : 8;
    // OpenImageIO checks every case; ImageMagick checks only those marked magick.
    EXPECT_EQ(compare(read_oiio(out, bits), want), "equal");
    if (c.magick) {
        EXPECT_EQ(compare(read_magick(out, bits), want), "equal");
    }

    std::string b = bytes_of(out);
    // At least the 18-byte TGA header, so the first header bytes can be indexed.
    ASSERT_GE(b.size(), 18u);
    auto u8 = [&](size_t at) { return unsigned(uint8_t(b[at])); };
    std::string ext = std::filesystem::path(out).extension().string();
    if (ext == ".tga") {
        // TGA image type 3 is uncompressed grey and 2 is uncompressed true colour. It follows the
        // source channel count.
        EXPECT_EQ(u8(2), c.channels == 1 ? 3u : 2u);
        // Pixel depth in bits, e.g. 24 when RGBA is cut to RGB.
        EXPECT_EQ(u8(16), unsigned(8 * c.channels_kept));
        // The whole descriptor byte is compared: 0x20 (first row at the top) for top-first images,
        // else 0, and no alpha bits set.
        EXPECT_EQ(u8(17), c.top_first ? 0x20u : 0u);
        // No id, colour map, compression or footer, so tga_rgb gives 18 + 41 * 13 * 3 = 1617
        // bytes.
        EXPECT_EQ(b.size(), 18u + size_t(width) * 13 * c.channels_kept);
    } else if (ext == ".sgi") {
        // Big-endian header: magic 474, storage 0, bpc, dimension 3, sizes, maximum.
        int bpc = bits / 8;
        // Each field is a big-endian 16-bit value. Sizes under 256 fit in the low byte, so the
        // high bytes are 0.
        const unsigned char head[] = {0x01, 0xDA, 0, uint8_t(bpc), 0, 3, 0, uint8_t(width), 0, 13, 0,
                                      uint8_t(c.channels_kept)};
        EXPECT_EQ(std::memcmp(b.data(), head, sizeof head), 0);
        // Bytes 16-19 hold the maximum sample as a big-endian 32-bit value.
        EXPECT_EQ(u8(16) << 24 | u8(17) << 16 | u8(18) << 8 | u8(19), bpc == 1 ? 255u : 65535u);
        // A 512-byte header, then the uncompressed planes: sgi_rgb_16 gives 512 + 41 * 13 * 3 * 2
        // = 3710 bytes.
        EXPECT_EQ(b.size(), 512u + size_t(width) * 13 * c.channels_kept * bpc);
    } else {
        // Rows of 3 bytes a pixel, rounded up to a multiple of 4: width 41 gives 124.
        size_t row = (size_t(width) * 3 + 3) & ~size_t(3);
        EXPECT_EQ(u8(10), 56u);  // data offset: two zero bytes after the 40-byte header
        // A 40-byte info header and 24 bits a pixel: no alpha is written, even for RGBA sources.
        EXPECT_EQ(u8(14), 40u);
        EXPECT_EQ(u8(28), 24u);
        // For bmp_rgb this is 56 + 124 * 13 = 1668 bytes.
        EXPECT_EQ(b.size(), 56 + row * 13);
        // The file size field, read little-endian from its low three bytes. The fourth byte is not
        // checked.
        EXPECT_EQ(u8(2) | u8(3) << 8 | u8(4) << 16, b.size());
    }
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(Formats, Writes, ::testing::ValuesIn(kWrites),
                         [](const auto& info) { return std::string(info.param.name); });

// Images a writer cannot represent: refused with code 1, nothing written.
TEST(Writes, RefusedImagesLeaveNoFile) {
    // A file type with a channel count and sample depth that its writer cannot hold.
    struct Refusal {
        const char* file;
        int channels, depth;
    };
    const Refusal cases[] = {
        {"r.tga", 2, IMAGE_DEPTH_8}, {"r.tga", 3, IMAGE_DEPTH_16}, {"r.tga", 1, IMAGE_DEPTH_FLOAT},
        {"r.sgi", 3, IMAGE_DEPTH_FLOAT}, {"r.sgi", 5, IMAGE_DEPTH_8},
        {"r.bmp", 1, IMAGE_DEPTH_8}, {"r.bmp", 2, IMAGE_DEPTH_8}, {"r.bmp", 3, IMAGE_DEPTH_16},
    };
    std::string dir = temp_dir("refused");
    for (auto& r : cases) {
        std::string out = dir + "/" + r.file;
        _image_str* image = mem_alloc_image(4, 3, r.channels, r.depth, MEM_HEAP_ID);
        ASSERT_NE(image, nullptr);
        // Fills the whole buffer: 4 x 3 pixels x channels x bytes a sample.
        std::memset(image->data, 0x55, size_t(4 * 3 * r.channels * image_depth_bytes(r.depth)));
        pixio::Host host;
        EXPECT_FALSE(pixio::write_image(format_for(out), host, out, image)) << r.file << " " << r.channels;
        EXPECT_EQ(host.error(), IMAGE_ERROR_BAD_FILE) << r.file << " " << r.channels;
        // The refusal comes before the file is created.
        EXPECT_FALSE(std::filesystem::exists(out)) << r.file;
        mem_free_image(image);
    }
    // Sides beyond the 16-bit fields of TGA and SGI headers.
    for (const char* file : {"wide.tga", "wide.sgi"}) {
        std::string out = dir + "/" + file;
        // Width 65536 is one more than a 16-bit header field holds.
        _image_str* image = mem_alloc_image(65536, 1, 1, IMAGE_DEPTH_8, MEM_HEAP_ID);
        ASSERT_NE(image, nullptr);
        std::memset(image->data, 0, 65536);
        pixio::Host host;
        EXPECT_FALSE(pixio::write_image(format_for(out), host, out, image)) << file;
        EXPECT_EQ(host.error(), IMAGE_ERROR_BAD_FILE) << file;
        EXPECT_FALSE(std::filesystem::exists(out)) << file;
        mem_free_image(image);
    }
    std::filesystem::remove_all(dir);
}

TEST(Writes, ThumbnailsAreReadOnly) {
    std::string dir = temp_dir("thumb");
    _image_str* image = mem_alloc_image(4, 3, 3, IMAGE_DEPTH_8, MEM_HEAP_ID);
    std::memset(image->data, 0, 36);
    pixio::Host host;
    // The .p format only reads: the write fails and no file appears.
    EXPECT_FALSE(pixio::write_image(format_for("x.p"), host, dir + "/x.p", image));
    EXPECT_FALSE(std::filesystem::exists(dir + "/x.p"));
    mem_free_image(image);
    std::filesystem::remove_all(dir);
}

// A file that cannot be created: the writer fails and leaves nothing.
TEST(Writes, UnwritablePathFails) {
    // One image is reused for all three writes and freed once after the loop.
    _image_str* image = mem_alloc_image(4, 3, 3, IMAGE_DEPTH_8, MEM_HEAP_ID);
    std::memset(image->data, 0, 36);
    // The parent folder is missing, so creating the file fails for each format.
    for (const char* file : {"/nonexistent-folder/x.tga", "/nonexistent-folder/x.sgi", "/nonexistent-folder/x.bmp"}) {
        pixio::Host host;
        EXPECT_FALSE(pixio::write_image(format_for(file), host, file, image)) << file;
    }
    mem_free_image(image);
}
