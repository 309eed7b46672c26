// The kpxhost program from the command line, and its image files.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "kpxhost.h"
#include "test_support.h"

namespace {

// Fixture that gives each test its own scratch folder, named after "kpxhost_test" and reachable as
// `dir`, plus the path of the built probe plug-in that every run loads.
class KpxHostFiles : public ScratchFolderTest {
protected:
    KpxHostFiles() : ScratchFolderTest("kpxhost_test") {}
    std::string probe = bin_path("KpxProbe.kpx");
};

// Checks only that the path is present. The tests use it to prove that a failed run or a refused
// write left no file behind.
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// --info prints fields of the plug-in's exported description record. The test looks for its name,
// its interface version and its input range.
TEST_F(KpxHostFiles, PrintsTheDescriptionRecord) {
    CliRun r = run_kpxhost("'" + probe + "' --info");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("name: \"KPX Probe\""), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("interface_version: 7"), std::string::npos);
    EXPECT_NE(r.output.find("inputs: 0-1"), std::string::npos);
}

// Worked numbers: gen fills 4x2 with (0.5,0.25,1,1), the Green tint (0,1,0,1) multiplies it, and
// Gain 2 doubles the result, giving (0,0.5,0,2) at every pixel. Only RGB is checked because a PFM
// file carries no alpha.
TEST_F(KpxHostFiles, RendersTheProbeToAFile) {
    std::string out = dir + "/frame.pfm";
    CliRun r = run_kpxhost("'" + probe + "' --input 0=gen:4x2:0.5,0.25,1,1 --set Gain=2 --set Tint=Green --size 4x2 --time 3 --out '" +
                out + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    kpxhost::Image image;
    std::string error;
    ASSERT_TRUE(kpxhost::read_image(out, image, error)) << error;
    ASSERT_EQ(image.width, 4);
    ASSERT_EQ(image.height, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            EXPECT_FLOAT_EQ(image.pixel(x, y)[0], 0.0f);
            EXPECT_FLOAT_EQ(image.pixel(x, y)[1], 0.5f);
            EXPECT_FLOAT_EQ(image.pixel(x, y)[2], 0.0f);
        }
}

// The default controls are Gain 1, Tint White, shader mode and no invert, so the probe passes each
// pixel through unchanged. The PAM output must therefore match the ramp within 1/65535. With no
// --size given, the output takes the size of input 0.
TEST_F(KpxHostFiles, FeedsAnImageFileAndWritesPam) {
    kpxhost::Image ramp;
    std::string error;
    ASSERT_TRUE(kpxhost::generate_image("ramp:8x4", ramp, error));
    ASSERT_TRUE(kpxhost::write_image(dir + "/in.pfm", ramp, error)) << error;
    std::string out = dir + "/frame.pam";
    CliRun r = run_kpxhost("'" + probe + "' --input 0='" + dir + "/in.pfm' --out '" + out + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    kpxhost::Image image;
    ASSERT_TRUE(kpxhost::read_image(out, image, error)) << error;
    ASSERT_EQ(image.width, 8) << "the output takes the size of input 0";
    ASSERT_EQ(image.height, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            for (int c = 0; c < 4; ++c)
                EXPECT_NEAR(image.pixel(x, y)[c], ramp.pixel(x, y)[c], 1.0 / 65535) << x << "," << y << " " << c;
}

TEST_F(KpxHostFiles, FailuresLeaveNoOutputFile) {
    std::string out = dir + "/frame.pfm";
    struct Case {
        std::string arguments;
        int status;
    };
    // Status 1 marks a failure while running: an unknown control, an unparsable value, a missing
    // input, a bad generator spec, or a missing image or plug-in file. Status 2 marks a refused
    // command line: a zero size, an unknown option, or no arguments at all. In every case `out`
    // must not exist afterwards.
    const Case cases[] = {
        {"'" + probe + "' --input 0=gen:2x2:1,1,1 --set Nothing=1 --out '" + out + "'", 1},
        {"'" + probe + "' --input 0=gen:2x2:1,1,1 --set Gain=abc --out '" + out + "'", 1},
        {"'" + probe + "' --out '" + out + "'", 1},  // the probe needs an input
        {"'" + probe + "' --input 0=gen:nonsense --out '" + out + "'", 1},
        {"'" + probe + "' --input 0='" + dir + "/missing.pfm' --out '" + out + "'", 1},
        {"'" + dir + "/missing.kpx' --out '" + out + "'", 1},
        {"'" + probe + "' --size 0x0 --out '" + out + "'", 2},
        {"'" + probe + "' --frobnicate", 2},
        {"", 2},
    };
    for (const Case& c : cases) {
        CliRun r = run_kpxhost(c.arguments);
        EXPECT_EQ(r.status, c.status) << c.arguments << "\n" << r.output;
        EXPECT_FALSE(exists(out)) << c.arguments;
    }
}

TEST_F(KpxHostFiles, ImageFilesKeepValuesAndRowOrder) {
    kpxhost::Image image;
    image.width = 3;
    image.height = 2;
    // A PFM round trip keeps out-of-range floats such as 2.5 and -1 exactly, but alpha reads back
    // as 1. PAM clamps to 0..1, so 2.5 reads back as 1 and -1 as 0, while an alpha of 0.5
    // survives.
    image.rgba = {0, 0, 0, 1,  0.5f, 0, 0, 1,  1, 0, 0, 1,     // bottom row
                  0, 1, 0, 1,  0, 0.25f, 0.75f, 0.5f,  2.5f, -1, 0, 1};  // top row
    std::string error;
    ASSERT_TRUE(kpxhost::write_image(dir + "/a.pfm", image, error)) << error;
    ASSERT_TRUE(kpxhost::write_image(dir + "/a.pam", image, error)) << error;
    kpxhost::Image pfm, pam;
    ASSERT_TRUE(kpxhost::read_image(dir + "/a.pfm", pfm, error)) << error;
    ASSERT_TRUE(kpxhost::read_image(dir + "/a.pam", pam, error)) << error;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 4; ++c) {
                float v = image.pixel(x, y)[c];
                EXPECT_EQ(pfm.pixel(x, y)[c], c == 3 ? 1.0f : v) << "PFM keeps floats, has no alpha";
                float clamped = v < 0 ? 0 : v > 1 ? 1 : v;
                EXPECT_NEAR(pam.pixel(x, y)[c], clamped, 1.0 / 65535) << "PAM " << x << "," << y << " " << c;
            }
    // Damaged and foreign files are refused with a reason.
    std::ofstream(dir + "/short.pfm", std::ios::binary) << "PF\n4 4\n-1.0\n1234";
    // These files are damaged or foreign. short.pfm claims 4x4 pixels but carries four bytes of
    // data. This PAM header promises 100000 columns and has no pixel data after it. text.pfm has
    // no header, and absent.pam does not exist. Each read must fail and fill in a non-empty error.
    std::ofstream(dir + "/huge.pam", std::ios::binary) << "P7\nWIDTH 100000\nHEIGHT 2\nDEPTH 4\nMAXVAL 255\nENDHDR\n";
    std::ofstream(dir + "/text.pfm", std::ios::binary) << "hello";
    for (const char* name : {"short.pfm", "huge.pam", "text.pfm", "absent.pam"}) {
        kpxhost::Image bad;
        error.clear();
        EXPECT_FALSE(kpxhost::read_image(dir + "/" + name, bad, error)) << name;
        EXPECT_FALSE(error.empty()) << name;
    }
    // The .png extension is refused, and the refusal must happen before any file is created.
    EXPECT_FALSE(kpxhost::write_image(dir + "/a.png", image, error));
    EXPECT_FALSE(exists(dir + "/a.png"));
}

// The README's usage of kpxhost names every option the program's own help
// lists, so a reader of either finds the same program.
TEST_F(KpxHostFiles, ReadmeUsageNamesEveryOption) {
    CliRun help = run_kpxhost("--help");
    ASSERT_EQ(help.status, 0) << help.output;
    // Matches every long option written anywhere in the help text, including the ones inside
    // descriptions.
    const std::regex option_re("--[a-z][a-z-]*");
    std::set<std::string> options;
    for (std::sregex_iterator it(help.output.begin(), help.output.end(), option_re), end; it != end; ++it)
        options.insert(it->str());
    options.erase("--help");
    // At least ten options are required. Without this floor, an empty or reworded help text would
    // make the loop below pass vacuously.
    ASSERT_GE(options.size(), 10u) << help.output;

    // The README is found through the source folder named by this environment variable. The test
    // fails if the variable is unset.
    const char* source = std::getenv("KORV_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::ifstream readme(std::string(source) + "/README.md");
    ASSERT_TRUE(readme.good());
    std::stringstream text;
    text << readme.rdbuf();
    std::string all = text.str();
    // The usage block: from the indented "kpxhost PLUGIN.kpx" line to the
    // first blank line after it.
    size_t from = all.find("    kpxhost PLUGIN.kpx");
    ASSERT_NE(from, std::string::npos);
    // If no blank line follows, `to` is npos. The subtraction then gives a huge count, and substr
    // clamps it, so the block runs to the end of the file.
    size_t to = all.find("\n\n", from);
    std::string block = all.substr(from, to - from);
    for (const std::string& option : options)
        EXPECT_NE(block.find(option), std::string::npos) << option << " is missing from the README's usage:\n" << block;
}

}  // namespace
