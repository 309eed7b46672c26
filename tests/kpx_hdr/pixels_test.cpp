// Pixels: files written by ImageMagick and OpenImageIO decoded on the
// processor and on the graphics processor and compared with what those tools
// read back; hand-made run-length and flat files, broken ones included; the
// 8-bit preview.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "hdr_support.h"
#include "rle.h"

using namespace hdrtest;

namespace {

// Offset of the pixel data behind the header of a file's bytes.
size_t data_start(const std::string& bytes) {
    size_t end = bytes.find("\n\n");
    if (end == std::string::npos) return 0;
    size_t line = bytes.find('\n', end + 2);
    return line == std::string::npos ? 0 : line + 1;
}

bool is_run_length(const std::string& file) {
    std::string bytes = read_file(file);
    size_t at = data_start(bytes);
    return at + 2 < bytes.size() && bytes[at] == 2 && bytes[at + 1] == 2;
}

// Decodes a file both ways and checks them against each other and against
// the reference readers' floats.
void check_against_tools(const std::string& path, bool run_length, bool magick_too) {
    SCOPED_TRACE(path);
    EXPECT_EQ(is_run_length(path), run_length) << "the tool wrote the other form";
    Decoder decoder;
    std::vector<uint8_t> stored;
    ASSERT_TRUE(decoder.ReadPixels(path, stored));
    const int width = decoder.header.file_width, height = decoder.header.file_height;
    EXPECT_EQ(decoder.header.file_format, 0x810) << "both tools write top-first files";
    std::vector<float> ours(size_t(width) * size_t(height) * 3);
    for (size_t i = 0; i < size_t(width) * size_t(height); ++i) rgbe_to_float(&stored[i * 4], &ours[i * 3]);

    std::vector<float> oiio;
    ASSERT_TRUE(oiio_read(path, width, height, oiio));
    for (size_t i = 0; i < ours.size(); ++i)
        ASSERT_NEAR(ours[i], oiio[i], 1e-6 + 1e-6 * std::fabs(oiio[i])) << "sample " << i;

    if (magick_too) {
        // ImageMagick (16-bit, no HDRI) keeps 0..1 in 16-bit steps.
        std::vector<float> magick;
        ASSERT_TRUE(magick_read(path, width, height, magick));
        for (size_t i = 0; i < ours.size(); ++i)
            ASSERT_NEAR(std::min(ours[i], 1.0f), magick[i], 2.0 / 65535) << "sample " << i;
    }

    // The graphics processor gives the same floats, alpha 1; target rows run
    // bottom first, the first row in memory at the bottom.
    std::vector<float> gpu;
    ASSERT_TRUE(decoder.ConvertGpu(stored, gpu));
    for (size_t i = 0; i < size_t(width) * size_t(height); ++i) {
        for (int c = 0; c < 3; ++c) ASSERT_EQ(gpu[i * 4 + size_t(c)], ours[i * 3 + size_t(c)]) << "pixel " << i;
        ASSERT_EQ(gpu[i * 4 + 3], 1.0f) << "pixel " << i;
    }
}

TEST(RadianceHdrTools, OpenImageIoFiles) {
    ASSERT_TRUE(have_tool("oiiotool")) << "oiiotool (scripts/setup) is missing";
    const std::string fill =
        "fill:topleft=0,0,0:topright=4,2,1:bottomleft=0.001,0.5,8:bottomright=3000,0.01,0.25";
    const struct {
        const char* name;
        std::string pattern;
        const char* size;
        bool run_length;
    } cases[] = {
        {"oiio_fill.hdr", fill, "37x23", true},
        {"oiio_noise.hdr", "noise:type=uniform:min=0:max=20", "130x9", true},
        {"oiio_rows.hdr", "fill:top=0.25,0.5,1:bottom=9,5,0.125", "64x12", true},
        {"oiio_narrow.hdr", fill, "5x3", false},
    };
    for (const auto& c : cases) {
        std::string path = scratch(c.name);
        ASSERT_TRUE(run("oiiotool --pattern '" + c.pattern + "' " + c.size + " 3 -o '" + path + "' 2>&1"));
        check_against_tools(path, c.run_length, false);
    }
}

TEST(RadianceHdrTools, ImageMagickFiles) {
    ASSERT_TRUE(have_tool("convert")) << "ImageMagick's convert (scripts/setup) is missing";
    ASSERT_TRUE(have_tool("oiiotool")) << "oiiotool (scripts/setup) is missing";
    const struct {
        const char* name;
        const char* arguments;
        bool run_length;
    } cases[] = {
        {"im_gradient.hdr", "-size 40x7 gradient:red-blue", true},
        {"im_plasma.hdr", "-seed 7 -size 33x17 plasma:fractal", true},
        {"im_narrow.hdr", "-size 6x4 gradient:yellow-navy", false},
    };
    for (const auto& c : cases) {
        std::string path = scratch(c.name);
        ASSERT_TRUE(run(std::string("convert ") + c.arguments + " '" + path + "' 2>&1"));
        check_against_tools(path, c.run_length, true);
    }
}

TEST(RadianceHdrTools, HandMadeFilesReadByOpenImageIo) {
    ASSERT_TRUE(have_tool("oiiotool")) << "oiiotool (scripts/setup) is missing";
    // A flat file of a width that run-length files also have, and the
    // largest run-length form (literal packets only) of an image whose
    // scanline overhead passes a few kilobytes.
    const int w1 = 24, h1 = 5;
    std::vector<uint8_t> flat = varied_pixels(w1, h1, 1);
    std::string flat_path = scratch("flat.hdr");
    write_file(flat_path, plain_header(w1, h1) + std::string(flat.begin(), flat.end()));
    check_against_tools(flat_path, false, false);

    const int w2 = 128, h2 = 600;
    std::vector<uint8_t> noisy = varied_pixels(w2, h2, 2);
    std::string literal_path = scratch("literals.hdr");
    write_file(literal_path, plain_header(w2, h2) + rle_pixels(noisy, w2, h2, true));
    Decoder decoder;
    std::vector<uint8_t> stored;
    ASSERT_TRUE(decoder.ReadPixels(literal_path, stored));
    EXPECT_EQ(stored, noisy) << "the last scanlines lie beyond width x height x 4 + 4096 bytes of file";
}

// Every legal way of packing a scanline decodes, the most wasteful ones
// included: 1-byte literal packets, runs of one byte, and random mixes of
// short packets, at seeded random sizes.  Such files are larger than flat
// pixels by up to twice the data and a few bytes a row.
std::string packed_scanline(const uint8_t* rgbe, int width, int shape, std::mt19937& rng) {
    std::string out = scanline_start(width);
    for (int c = 0; c < 4; ++c) {
        int x = 0;
        while (x < width) {
            const uint8_t byte = rgbe[size_t(x) * 4 + size_t(c)];
            int kind = shape == 2 ? int(rng() % 2) : shape;
            if (kind == 0) {  // a literal packet of 1 byte (of up to 3 in a mix)
                int n = shape == 2 ? 1 + int(rng() % 3) : 1;
                if (n > width - x) n = width - x;
                out += char(n);
                for (int i = 0; i < n; ++i) out += char(rgbe[size_t(x + i) * 4 + size_t(c)]);
                x += n;
            } else {  // a run of as many equal bytes as follow, one when none does
                int n = 1;
                while (x + n < width && n < 127 && rgbe[size_t(x + n) * 4 + size_t(c)] == byte && shape == 2) ++n;
                out += char(128 + n);
                out += char(byte);
                x += n;
            }
        }
    }
    return out;
}

TEST(RadianceHdrPixels, EveryLegalPackingDecodes) {
    std::mt19937 rng(2024);
    const char* shapes[] = {"1-byte literals", "1-byte runs", "mixed short packets"};
    for (int round = 0; round < 12; ++round) {
        const int shape = round % 3;
        const int width = round == 0 ? 16 : 8 + int(rng() % 300);
        const int height = round == 0 ? 4 : 1 + int(rng() % 9);
        SCOPED_TRACE(std::string(shapes[shape]) + " " + std::to_string(width) + "x" + std::to_string(height));
        std::vector<uint8_t> pixels = varied_pixels(width, height, unsigned(round) + 40);
        std::string data;
        for (int y = 0; y < height; ++y)
            data += packed_scanline(&pixels[size_t(y) * size_t(width) * 4], width, shape, rng);
        std::string path = scratch("packed" + std::to_string(round) + ".hdr");
        write_file(path, plain_header(width, height) + data);
        Decoder decoder;
        std::vector<uint8_t> stored;
        MessageCapture log;
        ASSERT_TRUE(decoder.ReadPixels(path, stored)) << (log.lines.empty() ? "" : log.lines[0].second);
        EXPECT_EQ(stored, pixels);
        EXPECT_TRUE(log.lines.empty()) << log.lines[0].second;
        if (round == 0) {
            // The 16x4 file of 1-byte literal packets: 528 bytes of data.
            EXPECT_EQ(data.size(), 528u);
            ASSERT_TRUE(have_tool("oiiotool")) << "oiiotool (scripts/setup) is missing";
            check_against_tools(path, true, false);
        }
    }
}

// Headers of any length and either line end: the pixels start where the
// parsed header ends.  OpenImageIO reads neither kind (it stops after about a
// hundred header lines and misplaces the pixels behind CR LF lines), so each
// file is compared with its twin under a short LF header, read by
// OpenImageIO.
TEST(RadianceHdrPixels, LongAndCrLfHeadersDecodeLikeTheirShortTwin) {
    ASSERT_TRUE(have_tool("oiiotool")) << "oiiotool (scripts/setup) is missing";
    const int w = 12, h = 4;
    const std::vector<uint8_t> pixels = varied_pixels(w, h, 5);
    const std::string flat(pixels.begin(), pixels.end());
    const std::string rle = rle_pixels(pixels, w, h);
    std::string history;
    for (int i = 0; history.size() < 80 * 1024; ++i)
        history += "HISTORY= pass " + std::to_string(i) + " " + std::string(60, 'h') + "\n";
    const std::string res = "-Y " + std::to_string(h) + " +X " + std::to_string(w);
    const std::string long_lf = "#?RADIANCE\n" + history + "FORMAT=32-bit_rle_rgbe\n\n" + res + "\n";
    const std::string crlf = "#?RADIANCE\r\nFORMAT=32-bit_rle_rgbe\r\n\r\n" + res + "\r\n";
    std::string long_crlf = "#?RADIANCE\r\n";
    for (size_t at = 0, next; (next = history.find('\n', at)) != std::string::npos; at = next + 1)
        long_crlf += history.substr(at, next - at) + "\r\n";
    long_crlf += "FORMAT=32-bit_rle_rgbe\r\n\r\n" + res + "\r\n";

    const struct {
        const char* name;
        std::string header;
    } headers[] = {{"long", long_lf}, {"crlf", crlf}, {"long_crlf", long_crlf}};
    const struct {
        const char* name;
        std::string data;
    } bodies[] = {{"flat", flat}, {"rle", rle}};
    for (const auto& b : bodies) {
        const std::string twin = scratch(std::string("twin_") + b.name + ".hdr");
        write_file(twin, plain_header(w, h) + b.data);
        std::vector<float> oiio;
        ASSERT_TRUE(oiio_read(twin, w, h, oiio));
        for (const auto& hd : headers) {
            SCOPED_TRACE(std::string(hd.name) + " " + b.name);
            const std::string path = scratch(std::string(hd.name) + "_" + b.name + ".hdr");
            write_file(path, hd.header + b.data);
            MessageCapture messages;
            Decoder decoder;
            std::vector<uint8_t> stored;
            ASSERT_TRUE(decoder.ReadPixels(path, stored));
            ASSERT_TRUE(stored == pixels) << "pixels differ";
            for (size_t i = 0; i < size_t(w) * size_t(h); ++i) {
                float rgb[3];
                rgbe_to_float(&stored[i * 4], rgb);
                // oiiotool prints nine decimals.
                for (size_t c = 0; c < 3; ++c)
                    ASSERT_NEAR(rgb[c], oiio[i * 3 + c], 1e-6 + 1e-6 * std::fabs(oiio[i * 3 + c])) << "pixel " << i;
            }
            EXPECT_EQ(messages.Count(KR_MSG_ERROR), 0);
        }
    }
}

// A file whose header never ends gives no pixels: nothing is decoded from a
// guessed place.
TEST(RadianceHdrPixels, HeaderWithoutItsEndIsRefused) {
    const std::string good = scratch("good_for_header.hdr");
    write_file(good, plain_header(8, 1) + std::string(32, '\x80'));
    const std::string cases[] = {
        "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n" + std::string(32, '\x80'),
        "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 1 +X 8",
        "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\nHISTORY=" + std::string(200 * 1024, 'h'),
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes.substr(0, 40));
        Decoder decoder;
        ASSERT_TRUE(decoder.ReadHeader(good));
        const std::string path = scratch("endless.hdr");
        write_file(path, bytes);
        std::vector<uint8_t> buffer(32, 0xCD);
        EXPECT_FALSE(decoder.ReadPixelsInto(path, buffer.data(), 32));
        EXPECT_TRUE(buffer == std::vector<uint8_t>(32, 0xCD)) << "the buffer was written";
    }
}

// A run-length file of 10 x 3 pixels, scanline by scanline, to break.
struct SmallFile {
    static constexpr int kWidth = 10, kHeight = 3;
    std::vector<uint8_t> pixels = varied_pixels(kWidth, kHeight, 3);
    std::string Scanline(int y) const { return rle_scanline(&pixels[size_t(y) * kWidth * 4], kWidth); }
    std::string Header() const { return plain_header(kWidth, kHeight); }
};

// Reads a file into a buffer of `size` bytes followed by 64 guard bytes.
bool read_into(const std::string& bytes, int64_t size, std::vector<uint8_t>& buffer, MessageCapture& messages) {
    std::string path = scratch("broken.hdr");
    write_file(path, bytes);
    Decoder decoder;
    if (!decoder.ReadHeader(path)) return false;
    buffer.assign(size_t(size > 0 ? size : 0) + 64, 0xCD);
    (void)messages;
    return decoder.ReadPixelsInto(path, buffer.data(), size);
}

bool guard_intact(const std::vector<uint8_t>& buffer, size_t size) {
    for (size_t i = size; i < buffer.size(); ++i)
        if (buffer[i] != 0xCD) return false;
    return true;
}

TEST(RadianceHdrPixels, BrokenRunLengthDataIsRefused) {
    SmallFile f;
    const std::string whole = f.Header() + f.Scanline(0) + f.Scanline(1) + f.Scanline(2);
    std::string run_past = f.Scanline(0);
    run_past[4] = char(128 + 11);  // a run of 11 in a scanline of 10
    std::string literal_past = f.Scanline(0);
    literal_past[4] = char(11);
    std::string no_start = f.Scanline(1);
    no_start[1] = 3;
    const struct {
        const char* name;
        std::string bytes;
        const char* message;
    } cases[] = {
        {"cut in the last scanline", whole.substr(0, whole.size() - 5), "Radiance HDR: Truncated scanline data at row 2"},
        {"cut after a run code", f.Header() + f.Scanline(0) + std::string("\x02\x02\x00\x0a\x8a", 5),
         "Radiance HDR: Truncated scanline data at row 1"},
        {"scanlines missing", f.Header() + f.Scanline(0), "Radiance HDR: Truncated scanline data at row 1"},
        {"run past the scanline", f.Header() + run_past + f.Scanline(1) + f.Scanline(2),
         "Radiance HDR: Run past the end of scanline 0"},
        {"literal past the scanline", f.Header() + literal_past + f.Scanline(1) + f.Scanline(2),
         "Radiance HDR: Run past the end of scanline 0"},
        {"scanline without its start", f.Header() + f.Scanline(0) + no_start + f.Scanline(2),
         "Radiance HDR: Invalid scanline start at row 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageCapture messages;
        std::vector<uint8_t> buffer;
        const int64_t size = SmallFile::kWidth * SmallFile::kHeight * 4;
        EXPECT_FALSE(read_into(c.bytes, size, buffer, messages));
        EXPECT_TRUE(messages.Contains(c.message));
        EXPECT_TRUE(guard_intact(buffer, size_t(size)));
    }
}

TEST(RadianceHdrPixels, ScanlineWidthsThatDifferFromTheImage) {
    SmallFile f;
    const size_t row = SmallFile::kWidth * 4;
    const int64_t size = int64_t(row) * SmallFile::kHeight;

    // A wider scanline 1 (12 pixels): its first 10 are kept, the rest dropped.
    std::vector<uint8_t> wide(f.pixels.begin() + long(row), f.pixels.begin() + long(2 * row));
    wide.insert(wide.end(), {1, 2, 3, 140, 4, 5, 6, 141});
    {
        MessageCapture messages;
        std::vector<uint8_t> buffer;
        ASSERT_TRUE(read_into(f.Header() + f.Scanline(0) + rle_scanline(wide.data(), 12) + f.Scanline(2), size,
                              buffer, messages));
        EXPECT_TRUE(messages.Contains("Radiance HDR: Invalid scanline width: 12 != 10"));
        EXPECT_TRUE(std::equal(f.pixels.begin(), f.pixels.end(), buffer.begin()));
        EXPECT_TRUE(guard_intact(buffer, size_t(size)));
    }
    // A wider last scanline writes nothing past the buffer.
    {
        std::vector<uint8_t> last(f.pixels.begin() + long(2 * row), f.pixels.end());
        last.insert(last.end(), 8 * 4 * 5, 77);
        MessageCapture messages;
        std::vector<uint8_t> buffer;
        ASSERT_TRUE(read_into(f.Header() + f.Scanline(0) + f.Scanline(1) + rle_scanline(last.data(), 50), size,
                              buffer, messages));
        EXPECT_TRUE(messages.Contains("Radiance HDR: Invalid scanline width: 50 != 10"));
        EXPECT_TRUE(std::equal(f.pixels.begin(), f.pixels.end(), buffer.begin()));
        EXPECT_TRUE(guard_intact(buffer, size_t(size)));
    }
    // A narrower scanline 0 (8 pixels) leaves the rest of its row black.
    {
        MessageCapture messages;
        std::vector<uint8_t> buffer;
        ASSERT_TRUE(read_into(f.Header() + rle_scanline(f.pixels.data(), 8) + f.Scanline(1) + f.Scanline(2), size,
                              buffer, messages));
        EXPECT_TRUE(messages.Contains("Radiance HDR: Invalid scanline width: 8 != 10"));
        EXPECT_TRUE(std::equal(f.pixels.begin(), f.pixels.begin() + 32, buffer.begin()));
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 32, buffer.begin() + 40), std::vector<uint8_t>(8, 0));
        EXPECT_TRUE(std::equal(f.pixels.begin() + long(row), f.pixels.end(), buffer.begin() + long(row)));
    }
}

TEST(RadianceHdrPixels, ShortBuffersAndShortData) {
    SmallFile f;
    const size_t row = SmallFile::kWidth * 4;
    const std::string rle = f.Header() + f.Scanline(0) + f.Scanline(1) + f.Scanline(2);
    const std::string flat = f.Header() + std::string(f.pixels.begin(), f.pixels.end());
    const struct {
        const char* name;
        std::string bytes;
        int64_t size;
        const char* message;
        size_t expected;  // bytes of the image that arrive
    } cases[] = {
        {"run-length, one and a half rows of buffer", rle, int64_t(row + row / 2),
         "Radiance HDR: Invalid buffer size: 120 > 60", row + row / 2},
        {"run-length, no buffer size", rle, 0, "Radiance HDR: Invalid buffer size: 120 > 0", 0},
        {"flat, short buffer", flat, 50, "Radiance HDR: Invalid buffer size: 120 > 50", 50},
        {"flat, negative buffer size", flat, -8, "Radiance HDR: Invalid buffer size: 120 > 0", 0},
        {"flat, short data", flat.substr(0, flat.size() - 37), 120, "Radiance HDR: Invalid data size: 120 > 83", 83},
        {"flat, short data and buffer", flat.substr(0, flat.size() - 37), 40,
         "Radiance HDR: Invalid buffer size: 83 > 40", 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MessageCapture messages;
        std::vector<uint8_t> buffer;
        ASSERT_TRUE(read_into(c.bytes, c.size, buffer, messages));
        EXPECT_TRUE(messages.Contains(c.message));
        EXPECT_TRUE(std::equal(f.pixels.begin(), f.pixels.begin() + long(c.expected), buffer.begin()));
        EXPECT_TRUE(guard_intact(buffer, size_t(c.size > 0 ? c.size : 0)));
    }
}

TEST(RadianceHdrPixels, NarrowRunLengthFileIsCopiedAsStored) {
    // Below 8 pixels a scanline start is just data: the bytes are copied flat.
    std::vector<uint8_t> pixels = varied_pixels(7, 2, 4);
    std::string data = rle_scanline(pixels.data(), 7) + rle_scanline(pixels.data() + 28, 7);
    data.resize(7 * 2 * 4);
    MessageCapture messages;
    std::vector<uint8_t> buffer;
    ASSERT_TRUE(read_into(plain_header(7, 2) + data, 56, buffer, messages));
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + 56), data);
    EXPECT_EQ(messages.Count(KR_MSG_ERROR), 0);
}

TEST(RadianceHdrPixels, PixelsWithoutHeaderAreRefused) {
    std::string path = scratch("no_header_yet.hdr");
    write_file(path, plain_header(8, 1) + std::string(32, '\x80'));
    Decoder decoder;
    std::vector<uint8_t> buffer(32, 0xCD);
    EXPECT_FALSE(decoder.ReadPixelsInto(path, buffer.data(), 32));
    EXPECT_EQ(buffer, std::vector<uint8_t>(32, 0xCD));
}

TEST(RadianceHdrPixels, ExtremeExponentsOnBothPaths) {
    // E = 0 is black whatever the mantissas; E = 255 is the largest value;
    // exponents near 136 give the mantissa itself.
    const uint8_t pixels[] = {9, 9, 9, 0,       255, 255, 255, 255, 1, 2, 3, 136,     128, 64, 0, 128,
                              200, 100, 50, 10, 0, 0, 0, 137,       7, 0, 255, 200,  255, 1, 128, 100};
    std::string path = scratch("extremes.hdr");
    write_file(path, plain_header(8, 1) + std::string(reinterpret_cast<const char*>(pixels), sizeof pixels));
    Decoder decoder;
    std::vector<uint8_t> stored;
    ASSERT_TRUE(decoder.ReadPixels(path, stored));
    ASSERT_EQ(stored, std::vector<uint8_t>(pixels, pixels + sizeof pixels));
    std::vector<float> gpu;
    ASSERT_TRUE(decoder.ConvertGpu(stored, gpu));
    const float expected[8][3] = {{0, 0, 0},
                                  {255 * 0x1p119f, 255 * 0x1p119f, 255 * 0x1p119f},
                                  {1, 2, 3},
                                  {0.5f, 0.25f, 0},
                                  {200 * 0x1p-126f, 100 * 0x1p-126f, 50 * 0x1p-126f},
                                  {0, 0, 0},
                                  {7 * 0x1p64f, 0, 255 * 0x1p64f},
                                  {255 * 0x1p-36f, 0x1p-36f, 128 * 0x1p-36f}};
    for (int i = 0; i < 8; ++i) {
        float cpu[3];
        rgbe_to_float(&stored[size_t(i) * 4], cpu);
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(cpu[c], expected[i][c]) << "pixel " << i;
            EXPECT_EQ(gpu[size_t(i) * 4 + size_t(c)], expected[i][c]) << "pixel " << i;
        }
        EXPECT_EQ(gpu[size_t(i) * 4 + 3], 1.0f);
    }
}

TEST(RadianceHdrPixels, GpuConversionNeedsItsPieces) {
    Decoder decoder;
    // No header read: no texture of size 0 can be made.
    std::vector<uint8_t> pixels(32, 0x80);
    KpxConvertGpu record{};
    record.pixels = pixels.data();
    EXPECT_FALSE(decoder.Action(KPX_ACTION_CONVERT_GPU, &record));
    std::string path = scratch("gpu.hdr");
    write_file(path, plain_header(8, 1) + std::string(32, '\x80'));
    ASSERT_TRUE(decoder.ReadHeader(path));
    // No target to draw into.
    record.target = nullptr;
    EXPECT_FALSE(decoder.Action(KPX_ACTION_CONVERT_GPU, &record));
    // No pixels.
    record.pixels = nullptr;
    EXPECT_FALSE(decoder.Action(KPX_ACTION_CONVERT_GPU, &record));
}

TEST(RadianceHdrPreview, EightBitBgra) {
    Decoder decoder;
    auto preview = [&](const std::vector<uint8_t>& source, int sw, int sh, int tw, int th) {
        std::vector<uint8_t> target(size_t(tw) * size_t(th) * 4, 0xCD);
        KpxPreview record{};
        record.source_width = sw;
        record.source_height = sh;
        record.source_pixels = source.data();
        record.target_pixels = target.data();
        record.target_width = tw;
        record.target_height = th;
        EXPECT_TRUE(decoder.Action(KPX_ACTION_MAKE_PREVIEW, &record));
        return target;
    };
    // 128, 64, 0 at E = 128: R 0.5 and G 0.25, truncated after scaling by 255.
    // At E = 136 every nonzero mantissa saturates; E = 0 is black.
    std::vector<uint8_t> source = {128, 64, 0, 128, 1, 200, 0, 136, 255, 255, 255, 0, 16, 32, 64, 128};
    EXPECT_EQ(preview(source, 4, 1, 4, 1),
              (std::vector<uint8_t>{0, 63, 127, 255, 0, 255, 255, 255, 0, 0, 0, 255, 63, 31, 15, 255}));
    // Nearest samples: 4 x 1 to 2 x 2 takes columns 0 and 2 on both rows.
    EXPECT_EQ(preview(source, 4, 1, 2, 2),
              (std::vector<uint8_t>{0, 63, 127, 255, 0, 0, 0, 255, 0, 63, 127, 255, 0, 0, 0, 255}));

    // Nothing to preview from or into.
    KpxPreview empty{};
    EXPECT_FALSE(decoder.Action(KPX_ACTION_MAKE_PREVIEW, &empty));
}

}  // namespace
