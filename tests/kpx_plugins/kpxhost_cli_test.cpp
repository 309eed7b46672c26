// kpxhost renders each of the four plug-ins to an image file from the
// command line.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "plugin_support.h"

namespace {

class KpxHostRenders : public ScratchFolderTest {
protected:
    KpxHostRenders() : ScratchFolderTest("kpx_plugins_cli") {}
};

TEST_F(KpxHostRenders, MatteWrap) {
    kpxhost::Image image = Render("KpxMatteWrap.kpx", "--input 0=gen:64x32:1,0.5,0.25,0.5 --set Gain=0.5", "matte.pfm");
    ASSERT_EQ(image.width, 64);
    ASSERT_EQ(image.height, 32);
    EXPECT_FLOAT_EQ(image.pixel(10, 10)[0], 1.0f);
    EXPECT_FLOAT_EQ(image.pixel(10, 10)[1], 0.5f);
}

TEST_F(KpxHostRenders, TestPattern) {
    kpxhost::Image image =
        Render("KpxCheckerboard.kpx", "--set rows=2 --set cols=2 --set width=0 --set alpha=100 --size 40x20", "board.pam");
    ASSERT_EQ(image.width, 40);
    // Cell (0, 0) colour B (black), cell (1, 0) colour A (0.9 grey, 16-bit).
    EXPECT_NEAR(image.pixel(5, 5)[0], 0.0f, 1e-4);
    EXPECT_NEAR(image.pixel(25, 5)[0], 0.9f, 1e-4);
    EXPECT_NEAR(image.pixel(25, 5)[3], 1.0f, 1e-4);
}

TEST_F(KpxHostRenders, Videowall) {
    kpxhost::Image image = Render("KpxVideowall.kpx",
                                  "--input 0=gen:8x8:1,0,0,1 --input 1=gen:8x8:0,1,0,1 --set size=2 "
                                  "--set color=0,0,1,1 --size 42x20",
                                  "wall.pfm");
    ASSERT_EQ(image.width, 42);
    EXPECT_EQ(image.pixel(10, 10)[0], 1.0f);
    EXPECT_EQ(image.pixel(30, 10)[1], 1.0f);
    EXPECT_EQ(image.pixel(0, 0)[2], 1.0f);
}

TEST_F(KpxHostRenders, StereoGenerator) {
    kpxhost::Image image = Render("KpxStereoGenerator.kpx",
                                  "--input 0=gen:32x16:1,0,0,1 --right 0=gen:32x16:0,0,1,1 "
                                  "--set 'stereo_pattern=Side by Side'",
                                  "stereo.pfm");
    ASSERT_EQ(image.width, 32);
    EXPECT_EQ(image.pixel(4, 8)[0], 1.0f);
    EXPECT_EQ(image.pixel(28, 8)[2], 1.0f);
    EXPECT_EQ(image.pixel(28, 8)[0], 0.0f);
}

TEST_F(KpxHostRenders, RightEyeNeedsItsInput) {
    CliRun r = run_kpxhost("'" + bin_path("KpxStereoGenerator.kpx") + "' --right 0=gen:4x4:0,0,1,1 --out '" + dir + "/x.pfm'");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("--right 0 needs --input 0"), std::string::npos) << r.output;
}

}  // namespace
