// The pixio program: info, convert and dump, and its exit status.
#include "decoded.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

using namespace fmt_test;

namespace {

std::string pixio_bin() { return bin_dir() + "/pixio"; }

std::string output_of(const std::string& command, int* status) {
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int rc = p ? pclose(p) : -1;
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

}  // namespace

TEST(Pixio, InfoConvertAndDump) {
    std::string dir = temp_dir("pixio");
    std::string tga = fixtures_dir() + "/tga_32_rle_top.tga";
    int status;
    EXPECT_EQ(output_of(pixio_bin() + " info " + tga, &status),
              "format: TGA\nwidth: 7\nheight: 5\nchannels: 4\ndepth: 8-bit\nalpha: yes\nrows: bottom first\n");
    EXPECT_EQ(status, 0);

    // TGA -> SGI -> BMP; the BMP keeps the colour channels.
    output_of(pixio_bin() + " convert " + tga + " " + dir + "/a.sgi", &status);
    EXPECT_EQ(status, 0);
    output_of(pixio_bin() + " convert " + dir + "/a.sgi " + dir + "/a.bmp", &status);
    EXPECT_EQ(status, 0);
    Picture want = read_pam(fixtures_dir() + "/tga_32_rle_top.pam");
    EXPECT_EQ(compare(read_ours(dir + "/a.sgi"), want), "equal");
    EXPECT_EQ(compare(read_ours(dir + "/a.bmp"), want.first_channels(3)), "equal");

    // --channels 3: the host asks the writer to drop alpha.
    output_of(pixio_bin() + " --channels 3 convert " + tga + " " + dir + "/b.sgi", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(compare(read_ours(dir + "/b.sgi"), want.first_channels(3)), "equal");

    output_of(pixio_bin() + " dump " + dir + "/a.sgi " + dir + "/a.pam", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(compare(read_pam(dir + "/a.pam"), want), "equal");

    // PFM: float samples, bottom row first.
    output_of(pixio_bin() + " dump " + fixtures_dir() + "/tga_24_raw_top.tga " + dir + "/a.pfm", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(output_of("head -c 10 " + dir + "/a.pfm", &status), "PF\n7 5\n-1.");
    std::filesystem::remove_all(dir);
}

TEST(Pixio, FailuresGiveTheirStatus) {
    std::string dir = temp_dir("pixio-fail");
    int status;
    std::string out = output_of(pixio_bin() + " info " + fixtures_dir() + "/tga_24_raw_top.pam", &status);
    EXPECT_EQ(status, 2) << out;  // no format for .pam
    // A 2-channel SGI cannot become a TGA: error 1, no file left.
    out = output_of(pixio_bin() + " convert " + fixtures_dir() + "/sgi_2ch_8bit_raw_be.sgi " + dir + "/x.tga", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("pixio: cannot write '" + dir + "/x.tga' (error 1)"), std::string::npos) << out;
    EXPECT_FALSE(std::filesystem::exists(dir + "/x.tga"));
    // A thumbnail cannot be written.
    out = output_of(pixio_bin() + " convert " + fixtures_dir() + "/p_width4.p " + dir + "/x.p", &status);
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(std::filesystem::exists(dir + "/x.p"));
    // A file that is not what its name says.
    out = output_of(pixio_bin() + " --in bmp info " + fixtures_dir() + "/tga_24_raw_top.tga", &status);
    EXPECT_EQ(status, 1);
    EXPECT_NE(out.find("(error 1)"), std::string::npos) << out;
    out = output_of(pixio_bin() + " frobnicate x", &status);
    EXPECT_EQ(status, 2);
    std::filesystem::remove_all(dir);
}

// Images under the pixel cap that the allocator still refuses: each reader's
// out-of-memory message (and, for TGA, code 2).  Run with the address space
// limited to 700 MB; sanitizer builds reserve more than that for themselves.
TEST(Pixio, OutOfMemoryMessages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "address-space limit conflicts with the sanitizer";
#endif
    std::string dir = temp_dir("pixio-oom");
    const int side = 16000;  // 16000 x 16000 x 4 bytes: just under 1 GiB
    {
        // TGA, run-length: every row 125 packets of 128 equal pixels.
        std::string b = tga_header(10, 32, side, side);
        std::string row;
        for (int i = 0; i < side / 128; ++i) row += std::string("\xff\1\2\3\4", 5);
        std::ofstream f(dir + "/big.tga", std::ios::binary);
        f.write(b.data(), std::streamsize(b.size()));
        for (int y = 0; y < side; ++y) f.write(row.data(), std::streamsize(row.size()));
    }
    {
        // SGI, run-length: the tables alone (every row the same 5 bytes).
        std::string b(512, '\0');
        const unsigned char head[] = {0x01, 0xDA, 1, 1, 0, 3, side >> 8, side & 255, side >> 8, side & 255, 0, 4};
        std::memcpy(&b[0], head, sizeof head);
        size_t rows = size_t(side) * 4;
        uint32_t data = uint32_t(512 + rows * 8);
        for (size_t i = 0; i < rows; ++i) b += std::string{char(data >> 24), char(data >> 16), char(data >> 8), char(data)};
        for (size_t i = 0; i < rows; ++i) b += std::string("\0\0\0\5", 4);
        b += std::string("\x7f\x09\x7f\x09\0", 5);
        std::ofstream(dir + "/big.sgi", std::ios::binary).write(b.data(), std::streamsize(b.size()));
    }
    {
        // BMP, 32-bit: a sparse file as long as its rows.
        std::string b = "BM";
        auto put32 = [&](uint32_t v) { for (int k = 0; k < 4; ++k) b += char(v >> (8 * k)); };
        put32(0);
        put32(0);
        put32(54);
        put32(40);
        put32(side);
        put32(side);
        b += std::string("\1\0\x20\0", 4);
        for (int k = 0; k < 6; ++k) put32(0);
        std::ofstream(dir + "/big.bmp", std::ios::binary).write(b.data(), std::streamsize(b.size()));
        std::filesystem::resize_file(dir + "/big.bmp", 54 + uint64_t(side) * side * 4);
    }
    struct Expect {
        const char* file;
        std::string message;
        int code;
    };
    const std::string p = dir + "/big.";
    const Expect cases[] = {
        {"tga", "Not enough memory (TARGA: 16000x16000x4) '" + p + "tga'.", 2},
        {"sgi", "SGI: Running out of memory for image buffer.\n   : Image resolution \"" + p + "sgi\" = 16000x16000x4", 0},
        {"bmp", "BMP: Running out of memory for image buffer.\n   : Image resolution \"" + p + "bmp\" = 16000x16000", 0},
    };
    for (auto& c : cases) {
        int status;
        std::string out = output_of("ulimit -v 700000; KORV_MSG_DEBUG=1 " + pixio_bin() + " info " + p + c.file, &status);
        EXPECT_EQ(status, 1) << out;
        EXPECT_NE(out.find(c.message.substr(0, c.message.find('\n'))), std::string::npos) << out;
        if (c.message.find('\n') != std::string::npos) {
            EXPECT_NE(out.find(c.message.substr(c.message.find('\n') + 1)), std::string::npos) << out;
        }
        EXPECT_NE(out.find("(error " + std::to_string(c.code) + ")"), std::string::npos) << out;
    }
    std::filesystem::remove_all(dir);
}
