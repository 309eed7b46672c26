// The decoder's record, its action contract and the header read: resolution
// lines, FORMAT, GAMMA, PRIMARIES and PIXASPECT, and headers it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hdr_support.h"
#include "kpx/node_data.h"
#include "rle.h"

using namespace hdrtest;

namespace {

// Building a std::string from a null pointer is undefined, so null fields compare as the text
// (null) and fail with a readable message.
std::string text(const char* s) { return s ? s : "(null)"; }

// The record as the plug-in exports it; the per-instance pointers, node and instance among them,
// are expected to be null there.
TEST(RadianceHdrRecord, ReadsBackAsExported) {
    const KpxInformation& i = *plugin().Info();
    EXPECT_EQ(text(i.category), "Decoders");
    EXPECT_EQ(text(i.name), "Radiance HDR");
    EXPECT_EQ(text(i.description), "Radiance HDR");
    EXPECT_EQ(text(i.vendor), "Korvane Inc");
    EXPECT_NE(i.rights_notice, nullptr);
    EXPECT_EQ(text(i.plugin_id), "6186c41b-3519-4449-b0f1-43cb1b7be377");
    EXPECT_EQ(i.version_major, 1);
    EXPECT_EQ(i.version_minor, 0);
    EXPECT_EQ(i.flags, 128);
    EXPECT_EQ(text(i.file_filter), "Radiance HDR (.hdr),*.hdr");
    EXPECT_EQ(i.min_inputs, 0);
    EXPECT_EQ(i.max_inputs, 0);
    EXPECT_EQ(text(i.input_names), "None");
    EXPECT_EQ(i.interface_version, 7);
    EXPECT_EQ(i.plugin_type, 1);
    EXPECT_EQ(text(i.group_id), "");
    EXPECT_EQ(i.get_suite, nullptr);
    EXPECT_EQ(i.node, nullptr);
    EXPECT_EQ(i.instance, nullptr);
    EXPECT_EQ(i.reserved, nullptr);
}

// A suite lookup that withholds one suite.
const char* g_withheld = nullptr;
// A plain function pointer cannot capture, so the suite name to refuse is held in g_withheld; with
// it null every lookup goes through to kpx_get_suite.
void* withholding_get_suite(const char* name) {
    if (g_withheld && std::strcmp(name, g_withheld) == 0) return nullptr;
    return kpx_get_suite(name);
}

// The entry point is called directly on a copy of the exported record, so no host node is involved
// and the instance field can be watched. Each of three suites is withheld in turn: create fails
// but still leaves an instance, and destroy, though it answers false, clears it.
TEST(RadianceHdrContract, CreateDestroyAndActionsWithoutInstance) {
    KpxActionEntry entry = plugin().Entry();
    for (const char* withheld : {"Log", "GFX", "NodeV2"}) {
        SCOPED_TRACE(withheld);
        KpxInformation info = *plugin().Info();
        info.get_suite = withholding_get_suite;
        g_withheld = withheld;
        // The instance is kept even though a suite is missing; the action fails.
        EXPECT_FALSE(entry(&info, KPX_ACTION_CREATE, nullptr));
        EXPECT_NE(info.instance, nullptr);
        EXPECT_FALSE(entry(&info, KPX_ACTION_DESTROY, nullptr));
        EXPECT_EQ(info.instance, nullptr);
    }
    // Cleared so that the lookups below, and any later ones through this function, withhold
    // nothing.
    g_withheld = nullptr;

    KpxInformation info = *plugin().Info();
    info.get_suite = withholding_get_suite;
    ASSERT_TRUE(entry(&info, KPX_ACTION_CREATE, nullptr));
    void* first = info.instance;
    // A second create must neither succeed nor replace the live instance, which is compared by
    // address.
    EXPECT_FALSE(entry(&info, KPX_ACTION_CREATE, nullptr)) << "a second create over a live instance";
    EXPECT_EQ(info.instance, first);
    EXPECT_TRUE(entry(&info, KPX_ACTION_LOADED, nullptr));
    EXPECT_FALSE(entry(&info, KPX_ACTION_RENDER, nullptr)) << "not a decoder action";
    // Destroy answers false here too, yet the instance is gone afterwards, which the checks below
    // depend on.
    EXPECT_FALSE(entry(&info, KPX_ACTION_DESTROY, nullptr));
    EXPECT_EQ(info.instance, nullptr);

    // Without an instance every action but create answers 0.
    KpxFileInfo header{};
    KpxImageFormat format{};
    std::string path = scratch("contract.hdr");
    // A readable 8 x 2 header, so a refusal below can only come from the missing instance;
    // file_width still 0 shows nothing was read.
    write_file(path, plain_header(8, 2));
    header.path = path.c_str();
    for (int action : {KPX_ACTION_DESTROY, KPX_ACTION_LOADED}) EXPECT_FALSE(entry(&info, action, nullptr));
    EXPECT_FALSE(entry(&info, KPX_ACTION_READ_HEADER, &header));
    EXPECT_FALSE(entry(&info, KPX_ACTION_QUERY_FORMAT, &format));
    EXPECT_EQ(header.file_width, 0);
}

// One header text and what a fresh decoder should report for it: sizes, the two format codes, the
// node's colour space and transfer function, the aspect left in the record, and whether exactly
// one warning is logged.
struct HeaderCase {
    const char* name;
    std::string text;
    int width, height, file_format, image_format;
    int colour_space, transfer;
    double pixel_aspect;  // what the record holds afterwards (7.0: untouched)
    bool warning;
};

// Each text is a magic line, optional header lines, a blank line and the resolution line. The Y
// sign decides the format codes whichever axis comes first (-Y 480 +X 640 and +X 640 -Y 480
// agree), and the X sign is ignored. GAMMA 0.4545, 0.41667 and 0.3846 select transfers 3, 4 and 5;
// xyze gives colour space 4 unless known primaries appear, before or after it; PIXASPECT 2 is
// stored as -2.0 while 1 and -3 leave the record alone.
TEST(RadianceHdrHeader, ResolutionLinesAndHeaderLines) {
    const std::string magic = "#?RADIANCE\n";
    const std::string rgbe = "FORMAT=32-bit_rle_rgbe\n";
    const std::string xyze = "FORMAT=32-bit_rle_xyze\n";
    const std::string rec709 = "PRIMARIES=0.64 0.33 0.3 0.6 0.15 0.06 0.3127 0.329\n";
    const std::string rec2020 = "PRIMARIES=0.708 0.292 0.170 0.797 0.131 0.046 0.3127 0.3290\n";
    const std::string odd = "PRIMARIES=0.5 0.5 0.3 0.6 0.15 0.06 0.3127 0.329\n";
    const std::string res = "\n-Y 480 +X 640\n";
    const HeaderCase cases[] = {
        {"top first", magic + rgbe + res, 640, 480, 0x810, 0x840, 1, 1, 7.0, false},
        {"bottom first", magic + rgbe + "\n+Y 480 +X 640\n", 640, 480, 16, 64, 1, 1, 7.0, false},
        {"X first, top first", magic + rgbe + "\n+X 640 -Y 480\n", 640, 480, 0x810, 0x840, 1, 1, 7.0, false},
        {"X first, bottom first", magic + rgbe + "\n-X 640 +Y 480\n", 640, 480, 16, 64, 1, 1, 7.0, false},
        {"Y first, X sign ignored", magic + rgbe + "\n-Y 3 -X 5\n", 5, 3, 0x810, 0x840, 1, 1, 7.0, false},
        {"gamma 2.2", magic + "GAMMA=0.4545\n" + rgbe + res, 640, 480, 0x810, 0x840, 1, 3, 7.0, false},
        {"gamma 2.4", magic + "GAMMA=0.41667\n" + rgbe + res, 640, 480, 0x810, 0x840, 1, 4, 7.0, false},
        {"gamma 2.6", magic + "GAMMA=0.3846\n" + rgbe + res, 640, 480, 0x810, 0x840, 1, 5, 7.0, false},
        {"gamma 1 leaves the transfer", magic + "GAMMA=1.0\n" + rgbe + res, 640, 480, 0x810, 0x840, 1, 1, 7.0,
         false},
        {"xyze", magic + xyze + res, 640, 480, 0x810, 0x840, 4, 1, 7.0, false},
        {"xyze after matching primaries", magic + rec709 + xyze + res, 640, 480, 0x810, 0x840, 1, 1, 7.0, false},
        {"xyze after primaries matching nothing", magic + odd + xyze + res, 640, 480, 0x810, 0x840, 4, 1, 7.0,
         false},
        {"primaries after xyze", magic + xyze + rec2020 + res, 640, 480, 0x810, 0x840, 2, 1, 7.0, false},
        {"pixel aspect 1 leaves the record", magic + "PIXASPECT=1.0\n" + rgbe + res, 640, 480, 0x810, 0x840, 1, 1,
         7.0, false},
        {"pixel aspect 2", magic + "PIXASPECT=2.0\n" + rgbe + res, 640, 480, 0x810, 0x840, 1, 1, -2.0, false},
        {"unusable pixel aspect ignored", magic + "PIXASPECT=-3\n" + rgbe + res, 640, 480, 0x810, 0x840, 1, 1, 7.0,
         false},
        {"RGBE magic", "#?RGBE\n" + rgbe + res, 640, 480, 0x810, 0x840, 1, 1, 7.0, false},
        {"other magic still reads", "#?RAD\n" + rgbe + res, 640, 480, 0x810, 0x840, 1, 1, 7.0, true},
        {"unknown lines and a long one", magic + "# made by hand\nEXPOSURE=2\n" + std::string(2000, 'x') + "\n" +
                                             rgbe + "SOFTWARE=x\n" + res,
         640, 480, 0x810, 0x840, 1, 1, 7.0, false},
        {"largest size taken", magic + rgbe + "\n-Y 16384 +X 16384\n", 16384, 16384, 0x810, 0x840, 1, 1, 7.0,
         false},
    };
    // The same scratch path is rewritten for each case; unknown magic such as #?RAD still reads
    // but logs one warning naming the path, and 16384 on each side is accepted.
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = scratch("header.hdr");
        write_file(path, c.text);
        Decoder decoder;  // fresh: every field starts from its initial value
        MessageCapture messages;
        ASSERT_TRUE(decoder.ReadHeader(path));
        const KpxFileInfo& h = decoder.header;
        EXPECT_EQ(h.file_width, c.width);
        EXPECT_EQ(h.file_height, c.height);
        EXPECT_EQ(h.file_channels, 4);
        EXPECT_EQ(h.file_format, c.file_format);
        EXPECT_EQ(h.image_width, c.width);
        EXPECT_EQ(h.image_height, c.height);
        EXPECT_EQ(h.image_channels, 4);
        EXPECT_EQ(h.image_format, c.image_format);
        EXPECT_EQ(h.pixel_aspect, c.pixel_aspect);
        // Written as 0 on every accepted header, replacing the 99 set before the read.
        EXPECT_EQ(h.out_120, 0);
        KpxNodeData* node = decoder.node()->Data();
        EXPECT_EQ(node->colour_space, c.colour_space);
        EXPECT_EQ(node->transfer_function, c.transfer);
        // The flag is 1 for every case, whatever colour space the header named.
        EXPECT_EQ(node->colour_space_flag, 1);
        EXPECT_EQ(messages.Contains("Radiance HDR: Not a Radiance HDR file: " + path), c.warning);
        EXPECT_EQ(messages.Count(KR_MSG_WARN), c.warning ? 1 : 0);
        EXPECT_EQ(messages.Count(KR_MSG_ERROR), 0);

        KpxImageFormat format{};
        // The size query after a good header repeats the image size and format code, with flag 1.
        ASSERT_TRUE(decoder.Action(KPX_ACTION_QUERY_FORMAT, &format));
        EXPECT_EQ(format.width, c.width);
        EXPECT_EQ(format.height, c.height);
        EXPECT_EQ(format.channels, 4);
        EXPECT_EQ(format.format, c.image_format);
        EXPECT_EQ(format.flag, 1);
    }
}

// A decoder keeps what earlier headers set: the second file has no FORMAT, GAMMA or PIXASPECT
// line, yet it reads, with its own width 3 and +Y format code 16 but the first file's aspect -2.0,
// transfer 3 and xyze colour space 4.
TEST(RadianceHdrHeader, LaterHeadersKeepWhatTheirLinesDoNotSet) {
    Decoder decoder;
    std::string first = scratch("first.hdr"), second = scratch("second.hdr");
    write_file(first, "#?RADIANCE\nGAMMA=0.4545\nPIXASPECT=2\nFORMAT=32-bit_rle_xyze\n\n-Y 4 +X 8\n");
    write_file(second, "#?RADIANCE\n\n+Y 2 +X 3\n");
    ASSERT_TRUE(decoder.ReadHeader(first));
    ASSERT_TRUE(decoder.ReadHeader(second)) << "the format of the first header still stands";
    EXPECT_EQ(decoder.header.file_width, 3);
    EXPECT_EQ(decoder.header.file_format, 16);
    EXPECT_EQ(decoder.header.pixel_aspect, -2.0);
    EXPECT_EQ(decoder.node()->Data()->transfer_function, 3);
    EXPECT_EQ(decoder.node()->Data()->colour_space, 4);

    // Once loaded (action 29) the node's colour space is the user's.
    decoder.node()->Data()->colour_space = -1;
    // Both fields are set to -1, a value none of the header cases produces, so finding it after
    // the next read shows the loaded node kept them.
    decoder.node()->Data()->transfer_function = -1;
    ASSERT_TRUE(decoder.Action(KPX_ACTION_LOADED, nullptr));
    ASSERT_TRUE(decoder.ReadHeader(first));
    EXPECT_EQ(decoder.node()->Data()->colour_space, -1);
    EXPECT_EQ(decoder.node()->Data()->transfer_function, -1);
}

// Every refused header must log its message, report no size, leave the size query at 0 x 0 and
// refuse a pixel read without touching the buffer. A negative, non-numeric or over-32-bit
// dimension fails as a bad resolution line, while zero or more than 16384 on a side fails the size
// check.
TEST(RadianceHdrHeader, RefusesBadHeaders) {
    const std::string start = "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n";
    const struct {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"empty file", "", "Radiance HDR: Invalid resolution line"},
        {"header without its end", "#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n", "Radiance HDR: Invalid resolution line"},
        {"three fields", start + "-Y 480 +X\n", "Radiance HDR: Invalid resolution line"},
        {"not a number", start + "-Y 48O +X 640\n", "Radiance HDR: Invalid resolution line"},
        {"negative", start + "-Y -480 +X 640\n", "Radiance HDR: Invalid resolution line"},
        {"past 32 bits", start + "-Y 99999999999 +X 640\n", "Radiance HDR: Invalid resolution line"},
        {"zero height", start + "-Y 0 +X 640\n", "Radiance HDR: Invalid image size: 640 x 0"},
        {"past the size limit", start + "-Y 16384 +X 16385\n", "Radiance HDR: Invalid image size: 16385 x 16384"},
        {"far past the size limit", start + "-Y 2147483647 +X 2147483647\n", "Radiance HDR: Invalid image size"},
        {"no format", "#?RADIANCE\n\n-Y 2 +X 2\n", "Radiance HDR: Unsupported pixel format"},
        {"unknown format", "#?RADIANCE\nFORMAT=32-bit_rle_cmyk\n\n-Y 2 +X 2\n",
         "Radiance HDR: Unsupported pixel format"},
        {"binary", std::string("\x01\x02\x03\x04\n\n\xff\xfe\n", 9), "Radiance HDR: Invalid resolution line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = scratch("bad.hdr");
        write_file(path, c.text);
        // Fresh for each case, so a header accepted earlier cannot supply the state that the pixel
        // read below would use.
        Decoder decoder;
        MessageCapture messages;
        EXPECT_FALSE(decoder.ReadHeader(path));
        EXPECT_TRUE(messages.Contains(c.message));
        EXPECT_EQ(decoder.header.file_width, 0) << "nothing is reported for a refused header";
        // No image is left described for the actions that follow.
        KpxImageFormat format{};
        ASSERT_TRUE(decoder.Action(KPX_ACTION_QUERY_FORMAT, &format));
        EXPECT_EQ(format.width, 0);
        EXPECT_EQ(format.height, 0);
        std::vector<uint8_t> pixels(64, 0xCD);
        // The 0xCD fill must survive unchanged, showing nothing was copied from the refused file.
        EXPECT_FALSE(decoder.ReadPixelsInto(path, pixels.data(), int64_t(pixels.size())));
        EXPECT_EQ(pixels, std::vector<uint8_t>(64, 0xCD));
    }

    Decoder decoder;
    MessageCapture messages;
    // A missing file fails silently: no line of any level is logged.
    EXPECT_FALSE(decoder.ReadHeader(scratch("no such file.hdr")));
    EXPECT_TRUE(messages.lines.empty()) << "a file that cannot be opened is not reported";
}

}  // namespace
