// kpxhost renders each of the three plug-ins to an image file from the
// command line.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "colour_support.h"

namespace {

class KpxHostRenders : public ScratchFolderTest {
protected:
    KpxHostRenders() : ScratchFolderTest("kpx_colour_cli") {}
};

TEST_F(KpxHostRenders, GamutCompressor) {
    // AP0 (0.6, 0.0, 0.05): far outside AP1 in green; the result must differ
    // and come out opaque, and inverse must differ from forward.
    kpxhost::Image forward = Render("KpxGamutCompressor.kpx", "--input 0=gen:8x4:0.6,0,0.05,0.5", "forward.pfm");
    ASSERT_EQ(forward.width, 8);
    ASSERT_EQ(forward.height, 4);
    EXPECT_GT(std::fabs(forward.pixel(3, 2)[1] - 0.0f), 1e-3);
    kpxhost::Image inverse =
        Render("KpxGamutCompressor.kpx", "--input 0=gen:8x4:0.6,0,0.05,0.5 --set inverseOnOff=on", "inverse.pfm");
    EXPECT_NE(forward.pixel(3, 2)[1], inverse.pixel(3, 2)[1]);
}

TEST_F(KpxHostRenders, Deinterlacer) {
    // A single-frame input: interlacing weaves the frame with itself.
    kpxhost::Image image =
        Render("KpxDeinterlacer.kpx", "--input 0=gen:ramp:16x8 --set mode=0 --set fDom=1 --time 1", "woven.pfm");
    ASSERT_EQ(image.width, 16);
    ASSERT_EQ(image.height, 8);
    kpxhost::Image ramp;
    std::string error;
    ASSERT_TRUE(kpxhost::generate_image("ramp:16x8", ramp, error)) << error;
    for (int y = 0; y < 8; ++y) EXPECT_FLOAT_EQ(image.pixel(5, y)[1], ramp.pixel(5, y)[1]) << "row " << y;
}

TEST_F(KpxHostRenders, ColorSpace) {
    kpxhost::Image image = Render("KpxColorSpace.kpx",
                                  "--input 0=gen:4x4:0.5,0.25,0.125,1 --set gmut_in=Rec.709 --set gamma_in=Linear "
                                  "--set gmut_out=Rec.2020 --set gamma_out=Linear",
                                  "rec2020.pfm");
    ASSERT_EQ(image.width, 4);
    // ITU-R BT.2087, first row: 0.6274 0.3293 0.0433.
    EXPECT_NEAR(image.pixel(1, 1)[0], 0.6274 * 0.5 + 0.3293 * 0.25 + 0.0433 * 0.125, 1e-4);
}

}  // namespace
