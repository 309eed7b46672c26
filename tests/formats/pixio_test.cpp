// The pixio program: info, convert and dump, and its exit status.
#include "decoded.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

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
