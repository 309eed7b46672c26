// Refused and hostile files: each ends the read with no image, the message
// the format gives for that reason, and the error code the host acts on.
// Hostile sizes, short files, runs past a row, bad offsets and palette
// indices beyond the map give code 1 (the sanitizer pass runs these too).
#include "decoded.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>

using namespace fmt_test;

namespace {

// One message the host sent to the sink during a case; its level and text are checked against the
// case.
struct Message {
    int level;
    std::string text;
};

// The sink is a plain function given a null user pointer, so capture reaches the current test's
// vector through this pointer. SetUp sets it and TearDown clears it, and messages arriving while
// it is null are dropped.
std::vector<Message>* g_messages = nullptr;

void capture(int level, const char* text, void*) {
    // The text is copied into a std::string, so the test keeps it after the sink call returns.
    if (g_messages) g_messages->push_back({level, text});
}

std::string fixture(const std::string& name) {
    // A missing fixture gives an empty string, and the patched or substr calls in the cases then
    // fail on it.
    std::ifstream f(fixtures_dir() + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// b is taken by value, so the shared fixture bytes stay untouched. Bytes are written from `at`
// onward. at() throws std::out_of_range when a patch runs past the end, for example on an empty
// fixture, so the case fails with an exception instead of writing a wrong file.
std::string patched(std::string b, size_t at, std::initializer_list<int> bytes) {
    for (int v : bytes) b.at(at++) = char(v);
    return b;
}

std::string format(const char* f, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, f);
    // vsnprintf truncates anything beyond 1023 characters and always ends the buffer with a
    // terminator.
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

using Text = std::function<std::string(const std::string& path)>;

// One refused file: what to write, under which extension, and what the reader must report.
struct ErrorCase {
    const char* name;
    // The extension matters because format_for picks the plug-in by the file name.
    const char* ext;
    // The bytes are built when the test runs, not during static initialisation, so the fixtures
    // are read with fixtures_dir already known.
    std::function<std::string()> bytes;
    int level;  // -1: no message
    // The message is built from the path, because most texts name the temporary file, which only
    // exists inside the test.
    Text message;
    // This is the error code read_ours reports from the host.
    int code;
};

Text plain(const char* f) {
    // The path is passed as the single argument. A text without %s ignores it, as in
    // sgi_storage_2.
    return [f](const std::string& path) { return format(f, path.c_str()); };
}
Text none() {
    // This goes with level −1, where no message may appear at all.
    return [](const std::string&) { return std::string(); };
}

// These are short names for the two message levels the cases expect.
constexpr int E = KR_MSG_ERROR, T = KR_MSG_TRACE;

// Each name becomes both the test name and the temp folder name, so names must be unique and made
// of letters, digits and underscores. Each expected code is 0 or 1.
const ErrorCase kCases[] = {
    // ---- TGA: the refused variants
    {"tga_short_header", "tga", [] { return fixture("tga_24_raw_bottom.tga").substr(0, 10); }, E,
     plain("Can't read from TARGA file '%s'."), 1},
    {"tga_colour_map_type_2", "tga", [] { return patched(fixture("tga_24_raw_bottom.tga"), 1, {2}); }, E,
     plain("Unsupported TARGA format file '%s'."), 0},
    {"tga_depth_40", "tga", [] { return patched(fixture("tga_24_raw_bottom.tga"), 16, {40}); }, E,
     plain("Unsupported TARGA format file '%s'."), 0},
    {"tga_depth_12", "tga", [] { return patched(fixture("tga_24_raw_bottom.tga"), 16, {12}); }, E,
     plain("Unsupported TARGA format file '%s'."), 0},
    {"tga_descriptor_64", "tga", [] { return patched(fixture("tga_24_raw_bottom.tga"), 17, {64}); }, E,
     plain("Unsupported TARGA format file '%s'."), 0},
    {"tga_mapped_rle_16_bits", "tga", [] { return patched(fixture("tga_mapped_rle.tga"), 16, {16}); }, T,
     plain("Bad parameters in TARGA format, file '%s'."), 1},
    {"tga_mapped_without_map_type", "tga", [] { return patched(fixture("tga_mapped_raw.tga"), 1, {0}); }, T,
     plain("Bad parameters in TARGA format, file '%s'."), 1},
    {"tga_grey_24_bits", "tga", [] { return patched(fixture("tga_grey_raw.tga"), 16, {24}); }, T,
     plain("Bad parameters in TARGA format, file '%s'."), 1},
    {"tga_type_5", "tga", [] { return patched(fixture("tga_24_raw_bottom.tga"), 2, {5}); }, T,
     plain("Bad parameters in TARGA format, file '%s'."), 1},
    {"tga_16_bit_colour_map", "tga", [] { return patched(fixture("tga_24_unused_map.tga"), 7, {16}); }, T,
     plain("Unsupported TARGA colormap format, file '%s'."), 1},
    {"tga_mapped_map_length_0", "tga", [] { return patched(fixture("tga_mapped_raw.tga"), 5, {0, 0}); }, T,
     plain("Unsupported TARGA colormap format, file '%s'."), 1},
    {"tga_map_length_257", "tga", [] { return patched(fixture("tga_mapped_raw.tga"), 5, {1, 1}); }, T,
     plain("Unsupported TARGA colormap format, file '%s'."), 1},
    {"tga_map_first_entry_1", "tga", [] { return patched(fixture("tga_mapped_raw.tga"), 3, {1}); }, T,
     plain("Unsupported TARGA colormap format, file '%s'."), 1},
    {"tga_width_0", "tga", [] { return patched(fixture("tga_24_raw_bottom.tga"), 12, {0, 0}); }, T,
     [](const std::string& p) { return format("Targa: Bad image resolution \"%s\" = %dx%dx%d", p.c_str(), 0, 5, 3); }, 0},
    // ---- TGA: hostile
    {"tga_huge_sides", "tga", [] { return tga_header(2, 32, 65535, 65535, 64); }, T,
     [](const std::string& p) { return format("Targa: Bad image resolution \"%s\" = %dx%dx%d", p.c_str(), 65535, 65535, 4); }, 1},
    {"tga_huge_rle_tiny_file", "tga", [] { return tga_header(10, 24, 16000, 16000, 64); }, E,
     plain("Can't read from TARGA file '%s'."), 1},
    {"tga_raw_pixels_cut", "tga", [] { auto b = fixture("tga_32_raw_top.tga"); return b.substr(0, b.size() - 5); }, E,
     plain("Can't read from TARGA file '%s'."), 1},
    {"tga_rle_pixels_cut", "tga", [] { auto b = fixture("tga_24_rle_bottom.tga"); return b.substr(0, b.size() - 2); }, E,
     plain("Can't read from TARGA file '%s'."), 1},
    {"tga_id_past_end", "tga", [] { return patched(fixture("tga_24_raw_bottom.tga").substr(0, 40), 0, {255}); }, E,
     plain("Can't read from TARGA file '%s'."), 1},
    {"tga_map_past_end", "tga", [] { return fixture("tga_mapped_raw.tga").substr(0, 18 + 10 + 100); }, E,
     plain("Can't read from TARGA file '%s'."), 1},
    // A run of 8 repeats in a 7-pixel row.
    {"tga_run_past_row", "tga", [] { return tga_header(10, 24, 7, 5, 0) + std::string("\x87\1\2\3", 4) + std::string(100, '\0'); }, E,
     plain("Targa: run-length packet runs past the end of a row in '%s'."), 1},
    // A 4x3 image in one packet of 12 repeats: too short for three rows of
    // packets, yet the fault met first is the packet crossing rows.
    {"tga_run_across_rows", "tga", [] { return tga_header(10, 24, 4, 3, 0) + std::string("\x8b\1\2\3", 4); }, E,
     plain("Targa: run-length packet runs past the end of a row in '%s'."), 1},
    {"tga_literal_across_rows", "tga", [] { return tga_header(10, 24, 2, 3, 0) + std::string("\x02\1\2\3\4\5\6\7\10\11", 10); }, E,
     plain("Targa: run-length packet runs past the end of a row in '%s'."), 1},
    // A short file whose rows hold together gives the short-file message.
    {"tga_rle_rows_then_end", "tga", [] { return tga_header(10, 24, 4, 3, 0) + std::string("\x83\1\2\3", 4); }, E,
     plain("Can't read from TARGA file '%s'."), 1},
    {"tga_literal_past_row", "tga", [] { return tga_header(11, 8, 3, 2, 0) + std::string("\x03\1\2\3\4", 5) + std::string(100, '\0'); }, E,
     plain("Targa: run-length packet runs past the end of a row in '%s'."), 1},
    // A 16-entry map and index 16.
    {"tga_index_beyond_map", "tga", [] {
         // This is a 2×1 colour-mapped image, TGA type 1, with 8-bit indices.
         std::string b = tga_header(1, 8, 2, 1, 0);
         // Standard TGA header fields: colour map type 1, a map length of 16, and 24-bit entries.
         // The 48 bytes that follow are 16 entries of 3 bytes.
         b[1] = 1; b[5] = 16; b[7] = 24;
         // The first index, 15, is the last valid entry; the second, 16, is one past the map.
         return b + std::string(48, '\x40') + std::string("\x0f\x10", 2); }, E,
     plain("Targa: colour index beyond the colormap in '%s'."), 1},

    // ---- SGI: the refused variants
    {"sgi_bad_magic", "sgi", [] { return patched(fixture("sgi_3ch_8bit_raw_be.sgi"), 0, {0x01, 0xDB}); }, T,
     plain("SGI: Not a SGI-RGB format file '%s'."), 1},
    {"sgi_xsize_0", "sgi", [] { return patched(fixture("sgi_3ch_8bit_raw_be.sgi"), 6, {0, 0}); }, E,
     [](const std::string& p) { return format("SGI: Bad image resolution \"%s\" = %dx%dx%d", p.c_str(), 0, 4, 3); }, 0},
    {"sgi_zsize_5", "sgi", [] { return patched(fixture("sgi_3ch_8bit_raw_be.sgi"), 10, {0, 5}); }, E,
     [](const std::string& p) { return format("SGI: Bad image resolution \"%s\" = %dx%dx%d", p.c_str(), 6, 4, 5); }, 0},
    {"sgi_bpc_3", "sgi", [] { return patched(fixture("sgi_3ch_8bit_raw_be.sgi"), 3, {3}); }, -1, none(), 0},
    {"sgi_storage_2", "sgi", [] { return patched(fixture("sgi_3ch_8bit_raw_be.sgi"), 2, {2}); }, E,
     plain("SGI: Unsupported pixel format"), 0},
    // ---- SGI: hostile
    {"sgi_short_header", "sgi", [] { return fixture("sgi_3ch_8bit_raw_be.sgi").substr(0, 100); }, E,
     plain("SGI: Can't read the header of '%s'."), 1},
    {"sgi_huge_sides", "sgi", [] { return patched(fixture("sgi_4ch_16bit_raw_be.sgi"), 6, {0xFF, 0xFF, 0xFF, 0xFF}); }, E,
     [](const std::string& p) { return format("SGI: Bad image resolution \"%s\" = %dx%dx%d", p.c_str(), 65535, 65535, 4); }, 1},
    {"sgi_raw_pixels_cut", "sgi", [] { auto b = fixture("sgi_3ch_8bit_raw_le.sgi"); return b.substr(0, b.size() - 1); }, E,
     plain("SGI: Can't read the pixels of '%s'."), 1},
    {"sgi_rle_tables_cut", "sgi", [] { return fixture("sgi_3ch_8bit_rle_be.sgi").substr(0, 520); }, E,
     plain("SGI: Can't read the pixels of '%s'."), 1},
    // First row start pointing past the end of the file.
    {"sgi_rle_offset_past_end", "sgi", [] { return patched(fixture("sgi_1ch_8bit_rle_be.sgi"), 512, {0, 1, 0, 0}); }, E,
     [](const std::string&) { return format("SGI RLE: Bad offset (%d,%d)....", 65536, 7); }, 1},
    {"sgi_rle_offset_into_header", "sgi", [] { return patched(fixture("sgi_1ch_8bit_rle_be.sgi"), 512, {0, 0, 0, 8}); }, E,
     [](const std::string&) { return format("SGI RLE: Bad offset (%d,%d)....", 8, 7); }, 1},
    // Row length beyond the row buffer.
    {"sgi_rle_row_too_long", "sgi", [] { return patched(fixture("sgi_1ch_8bit_rle_be.sgi"), 512 + 16, {0, 0, 0, 15}); }, E,
     [](const std::string& p) { return format("SGI RLE: Bad run-length row (%d,%d) in '%s'.", 544, 15, p.c_str()); }, 1},
    // First packet repeating a sample 100 times in a 6-sample row.
    {"sgi_rle_run_past_row", "sgi", [] { return patched(fixture("sgi_1ch_8bit_rle_be.sgi"), 544, {100}); }, E,
     [](const std::string& p) { return format("SGI RLE: Bad run-length row (%d,%d) in '%s'.", 544, 7, p.c_str()); }, 1},
    // A row that ends (count 0) before its 6 samples.
    {"sgi_rle_row_ends_early", "sgi", [] { return patched(fixture("sgi_1ch_8bit_rle_be.sgi"), 544, {0}); }, E,
     [](const std::string& p) { return format("SGI RLE: Bad run-length row (%d,%d) in '%s'.", 544, 7, p.c_str()); }, 1},

    // ---- BMP: the refused variants
    {"bmp_short_header", "bmp", [] { return fixture("bmp_40_24.bmp").substr(0, 10); }, E,
     plain("BMP: Can't read header '%s'."), 1},
    {"bmp_signature", "bmp", [] { return patched(fixture("bmp_40_24.bmp"), 1, {'X'}); }, T,
     plain("BMP: Not a windows bitmap file '%s'"), 1},
    {"bmp_header_size_108", "bmp", [] { return patched(fixture("bmp_40_24.bmp"), 14, {108}); }, E,
     plain("BMP: Bad header in BMP file '%s'."), 0},
    {"bmp_header_size_20", "bmp", [] { return patched(fixture("bmp_40_24.bmp"), 14, {20}); }, E,
     plain("BMP: Bad header in BMP file '%s'."), 0},
    {"bmp_16_bits", "bmp", [] { return patched(fixture("bmp_40_24.bmp"), 28, {16}); }, E,
     plain("BMP: Bad (depth) parameter in BMP format, file '%s'."), 0},
    {"bmp_2_planes", "bmp", [] { return patched(fixture("bmp_40_24.bmp"), 26, {2}); }, E,
     plain("BMP: Bad nr of bit planes in BMP file '%s'."), 0},
    {"bmp_rle8", "bmp", [] { return patched(fixture("bmp_40_8.bmp"), 30, {1}); }, E,
     plain("BMP: Unsupported compressed format BMP file '%s'."), 0},
    {"bmp_300_colours", "bmp", [] { return patched(fixture("bmp_40_8.bmp"), 46, {0x2C, 1}); }, E,
     plain("BMP: Bad colormap size in BMP file '%s'."), 0},
    {"bmp_data_offset_50", "bmp", [] { return patched(fixture("bmp_40_24.bmp"), 10, {50}); }, E,
     plain("BMP: Bad header in BMP file '%s'."), 1},
    {"bmp_negative_height", "bmp", [] { return patched(fixture("bmp_40_24.bmp"), 22, {0xFD, 0xFF, 0xFF, 0xFF}); }, E,
     [](const std::string& p) { return format("BMP: Bad image resolution \"%s\" = %dx%d", p.c_str(), 5, -3); }, 0},
    // ---- BMP: hostile
    {"bmp_huge_sides", "bmp", [] { return patched(fixture("bmp_40_32.bmp"), 18, {0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0, 0}); }, E,
     [](const std::string& p) { return format("BMP: Bad image resolution \"%s\" = %dx%d", p.c_str(), 65535, 65535); }, 1},
    {"bmp_data_offset_past_end", "bmp", [] { return patched(fixture("bmp_40_24.bmp"), 10, {0, 0, 1, 0}); }, E,
     plain("BMP: Can't read from BMP file '%s'."), 1},
    {"bmp_rows_cut", "bmp", [] { auto b = fixture("bmp_40_24.bmp"); return b.substr(0, b.size() - 3); }, E,
     plain("BMP: Can't read from BMP file '%s'."), 1},
    {"bmp_palette_cut", "bmp", [] { return fixture("bmp_40_8.bmp").substr(0, 54 + 100); }, E,
     plain("BMP: Can't read from BMP file '%s'."), 1},
    {"bmp_index_beyond_palette", "bmp", [] { auto b = fixture("bmp_40_8_16colours.bmp"); b[b.size() - 4] = 16; return b; }, E,
     plain("BMP: Colour index beyond the colormap in BMP file '%s'."), 1},

    // ---- thumbnails (they report nothing)
    {"p_width_0", "p", [] { return patched(fixture("p_width4.p"), 8, {0, 0}); }, -1, none(), 1},
    {"p_negative_height", "p", [] { return patched(fixture("p_width4.p"), 10, {0xFE, 0xFF}); }, -1, none(), 1},
    {"p_huge", "p", [] { return patched(fixture("p_width4.p"), 8, {0xFF, 0x7F, 0xFF, 0x7F}); }, -1, none(), 1},
    {"p_rows_cut", "p", [] { auto b = fixture("p_width3.p"); return b.substr(0, b.size() - 8); }, -1, none(), 1},
    {"p_header_cut", "p", [] { return fixture("p_width3.p").substr(0, 9); }, -1, none(), 1},
};

}  // namespace

// Each case runs with its own message sink, which collects what the readers report into messages_.
class Refused : public ::testing::TestWithParam<ErrorCase> {
protected:
    void SetUp() override {
        // g_messages is set before the sink is installed, so no message can arrive while it still
        // points elsewhere.
        g_messages = &messages_;
        // The previous sink and its user pointer are saved, to be put back in TearDown.
        previous_ = kr_set_message_sink(capture, nullptr, &previous_user_);
    }
    void TearDown() override {
        // The saved sink is restored before g_messages is cleared, so later tests and the host see
        // messages as before.
        kr_set_message_sink(previous_, previous_user_);
        g_messages = nullptr;
    }
    std::vector<Message> messages_;
    kr_msg_sink previous_ = nullptr;
    void* previous_user_ = nullptr;
};

TEST_P(Refused, GivesItsMessageAndCode) {
    const ErrorCase& c = GetParam();
    // temp_dir wipes and recreates the folder, so files from an earlier run of the same case never
    // mix in.
    std::string dir = temp_dir(c.name);
    std::string path = dir + "/" + c.name + "." + c.ext;
    {
        std::string b = c.bytes();
        // The temporary ofstream is destroyed at the end of this statement, so the file is
        // complete and closed before read_ours opens it.
        std::ofstream(path, std::ios::binary).write(b.data(), std::streamsize(b.size()));
    }
    // read_ours sets the code only when a format matches. If no plug-in takes the extension, −1
    // stays and fails against every expected code.
    int code = -1;
    Picture p = read_ours(path, &code);
    EXPECT_FALSE(p.ok()) << "the file was read";
    EXPECT_EQ(code, c.code);
    if (c.level < 0) {
        // gtest streams this text only when the expectation fails, so front() is called only on a
        // vector that is not empty.
        EXPECT_TRUE(messages_.empty()) << messages_.front().text;
    } else {
        // An ASSERT ends the test here, so front() below is never called on an empty vector.
        ASSERT_FALSE(messages_.empty());
        // Only the first message is compared; later ones, such as follow-up traces, are ignored.
        EXPECT_EQ(messages_.front().level, c.level);
        EXPECT_EQ(messages_.front().text, c.message(path));
    }
    std::filesystem::remove_all(dir);
}

// Each test is named after its case, for example Formats/Refused.tga_run_past_row.
INSTANTIATE_TEST_SUITE_P(Formats, Refused, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });
