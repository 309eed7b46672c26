// The format plug-ins driven by a host that knows them only by the slots of
// the two tables: the host object is a bare table of 50 function pointers,
// not a class compiled from the plug-ins' header, and the format object is
// reached by slot number alone.
#include "decoded.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <typeinfo>
#include <vector>

#include "imageformat/imageformat.h"

#include "korvcore/korvcore.h"
#include "standin/file_buffers.h"

using namespace fmt_test;

namespace {

// The host object: a table pointer and the host's own state.
struct TableHost {
    void* const* table;
    int output_channels = 3;
    std::vector<int> errors;
    std::vector<int> unexpected;
    std::vector<int> channel_questions;
    void* registered = nullptr;
};

constexpr int kHostSlots = 50;

template <int Slot>
void unexpected_call(TableHost* host) {
    host->unexpected.push_back(Slot);
}
int output_channels(TableHost* host) {
    host->channel_questions.push_back(host->output_channels);
    return host->output_channels;
}
void set_error(TableHost* host, int code) { host->errors.push_back(code); }
void register_format(TableHost* host, void* format) { host->registered = format; }

template <int... Slot>
std::vector<void*> placeholders(std::integer_sequence<int, Slot...>) {
    return {reinterpret_cast<void*>(&unexpected_call<Slot>)...};
}

// The table with this platform's two words in front of the slots (offset to
// the top of the object, 0, and the type's identity), as every table here
// has them; the host object points at slot 0.
constexpr int kPrefix = 2;
std::vector<void*> host_table() {
    std::vector<void*> table = placeholders(std::make_integer_sequence<int, kHostSlots>());
    table[32] = reinterpret_cast<void*>(&output_channels);
    table[47] = reinterpret_cast<void*>(&set_error);
    table[49] = reinterpret_cast<void*>(&register_format);
    table.insert(table.begin(), {nullptr, const_cast<std::type_info*>(&typeid(ImageFormatHost))});
    return table;
}

// The entry at `slot` of an object's table.
template <class Function>
Function entry(void* object, int slot) {
    return reinterpret_cast<Function>((*static_cast<void* const* const*>(object))[slot]);
}

struct TableCase {
    const char* library;
    const char* name;
    const char* extensions;
    const char* fixture;  // read through slot 3
    bool writes;
    bool asks_channels;  // whether a 4-channel image makes the writer ask slot 32
    std::string refused = {};  // a file the reader refuses, with this code
    int refused_code = 0;
};

class TableHostFormats : public testing::TestWithParam<TableCase> {};

TEST_P(TableHostFormats, RegisterReadWriteAndDeleteBySlot) {
    const TableCase& c = GetParam();
    const std::vector<void*> table = host_table();
    TableHost host{table.data() + kPrefix};

    void* library = kr_open_library((bin_dir() + "/" + c.library).c_str(), 1);
    ASSERT_NE(library, nullptr);
    auto main = reinterpret_cast<int (*)(void*)>(kr_resolve_symbol(library, "ImageFormatMain"));
    ASSERT_NE(main, nullptr);
    ASSERT_EQ(main(&host), 1);
    void* format = host.registered;
    ASSERT_NE(format, nullptr);

    EXPECT_STREQ(entry<const char* (*)(void*)>(format, 1)(format), c.name);
    EXPECT_STREQ(entry<const char* (*)(void*)>(format, 2)(format), c.extensions);

    using Read = _image_str* (*)(void*, void*, const char*, fReadBuffer*);
    using Write = bool (*)(void*, void*, const char*, fWriteBuffer*, _image_str*);
    const std::string path = fixtures_dir() + "/" + c.fixture;
    korvcore::ReadFile in;
    ASSERT_TRUE(in.open(path.c_str()));
    _image_str* image = entry<Read>(format, 3)(format, &host, path.c_str(), &in);
    in.close();
    ASSERT_NE(image, nullptr);
    EXPECT_GT(image->width, 0);
    EXPECT_TRUE(host.errors.empty());

    if (c.refused_code) {
        // A file the reader refuses: the reason arrives through slot 47.
        const std::string junk = temp_dir("table-host") + "/refused";
        FILE* f = std::fopen(junk.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(c.refused.data(), 1, c.refused.size(), f);
        std::fclose(f);
        korvcore::ReadFile bad;
        ASSERT_TRUE(bad.open(junk.c_str()));
        _image_str* refused = entry<Read>(format, 3)(format, &host, junk.c_str(), &bad);
        bad.close();
        EXPECT_EQ(refused, nullptr);
        if (refused) mem_free_image(refused);
        EXPECT_EQ(host.errors, std::vector<int>{c.refused_code});
    }

    if (c.writes) {
        // A 4-channel image; a writer that keeps alpha asks slot 32 first.
        _image_str* rgba = mem_alloc_image(4, 2, 4, IMAGE_DEPTH_8, -1);
        ASSERT_NE(rgba, nullptr);
        rgba->flags |= IMAGE_FLAG_ALPHA;
        const std::string out_path = temp_dir("table-host") + "/out";
        korvcore::WriteFile out;
        EXPECT_TRUE(entry<Write>(format, 4)(format, &host, out_path.c_str(), &out, rgba));
        if (out.is_open()) out.close();
        EXPECT_EQ(host.channel_questions, c.asks_channels ? std::vector<int>{3} : std::vector<int>{});
        mem_free_image(rgba);
    }
    mem_free_image(image);
    EXPECT_TRUE(host.unexpected.empty()) << "first unexpected slot " << host.unexpected.front();

    // Slot 0 with flag 1 destroys and frees the object.
    entry<void (*)(void*, int)>(format, 0)(format, 1);
    kr_close_library(library);
}

INSTANTIATE_TEST_SUITE_P(Formats, TableHostFormats,
                         testing::Values(TableCase{"Pixio_tga.so", "TGA", "tga,vda,icb,vst", "tga_24_raw_bottom.tga", true, true,
                                                   // run-length coded true colour of 16 bits
                                                   std::string("\0\0\x09\0\0\0\0\0\0\0\0\0\x01\0\x01\0\x10\0", 18), 1},
                                         TableCase{"Pixio_sgi.so", "SGI-RGB", "rgb,sgi", "sgi_1ch_16bit_raw_le.sgi", true, true},
                                         TableCase{"Pixio_bmp.so", "Windows BMP", "bmp", "bmp_40_24.bmp", true, false},
                                         TableCase{"Pixio_p.so", "Autodesk thumbnail", "p", "p_width4.p", false, false}));

}  // namespace
