// kpxhost renders each of the four plug-ins to an image file from the
// command line, orients and places their inputs, and lists their controls.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>

#include "plugin_support.h"

namespace {

// One channel of one pixel and the value it must hold.
struct PixelIs {
    // Pixel coordinates, plus a channel index from 0 to 3 into the image's RGBA values.
    int x, y, channel;
    float value;
};

class KpxHostRenders : public ScratchFolderTest {
protected:
    // The named scratch folder provides dir, where renders and refused runs write their files.
    KpxHostRenders() : ScratchFolderTest("kpx_plugins_cli") {}

    // Renders a plug-in, which must come out `width` pixels wide with these
    // channels holding these values exactly.
    void ExpectRender(const std::string& plugin_file, const std::string& options, const std::string& out_name,
                      int width, std::initializer_list<PixelIs> pixels) {
        // Values are compared with EXPECT_EQ, so each expected value must come out exactly, as the
        // flat colours and the 1s and 0s used here do.
        kpxhost::Image image = Render(plugin_file, options, out_name);
        ASSERT_EQ(image.width, width);
        for (const PixelIs& p : pixels)
            EXPECT_EQ(image.pixel(p.x, p.y)[p.channel], p.value)
                << "pixel " << p.x << "," << p.y << " channel " << p.channel;
    }
};

TEST_F(KpxHostRenders, MatteWrap) {
    // One generated 64x32 input of colour 1, 0.5, 0.25, 0.5; with Gain 0.5, pixel 10,10 still
    // keeps the input's red and green.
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
    // Two flat 8x8 inputs, red and green, in a 42x20 frame with a blue border colour: pixel 10,10
    // has the red input, pixel 30,10 the green one and the corner 0,0 the border's blue.
    ExpectRender("KpxVideowall.kpx",
                 "--input 0=gen:8x8:1,0,0,1 --input 1=gen:8x8:0,1,0,1 --set size=2 --set color=0,0,1,1 --size 42x20",
                 "wall.pfm", 42, {{10, 10, 0, 1.0f}, {30, 10, 1, 1.0f}, {0, 0, 2, 1.0f}});
}

// One 16 x 16 ramp (red (x + 0.5) / 16, green (y + 0.5) / 16) filling the
// wall's one cell, turned and placed from the command line.
TEST_F(KpxHostRenders, VideowallInputFlagsPanAndZoom) {
    // The ramp's value at pixel x is (x + 0.5) / 16, so pixel 1,2 left untouched reads 1.5/16 and
    // 2.5/16, and mirroring sends x = 1 to x = 14, giving 14.5/16.
    struct Case {
        const char* options;
        int x, y;          // pixel looked at
        double red, green; // the ramp's value expected there (-1: the border colour)
    } cases[] = {
        {"", 1, 2, 1.5 / 16, 2.5 / 16},
        {"--flags 0=mirror", 1, 2, 14.5 / 16, 2.5 / 16},
        {"--flags 0=flip", 1, 2, 1.5 / 16, 13.5 / 16},
        {"--flags 0=mirror,flip", 1, 2, 14.5 / 16, 13.5 / 16},
        {"--flags 0=6", 1, 2, 14.5 / 16, 13.5 / 16},
        {"--flags 0=7", 1, 2, 1.5 / 16, 2.5 / 16},  // bit 0: only the row order counts
        {"--zoom 0=2", 0, 0, 4.25 / 16, 4.25 / 16},  // the middle half fills the cell
        {"--zoom 0=2,1", 0, 0, 4.25 / 16, 0.5 / 16},
        {"--pan 0=4,0", 9, 8, 5.5 / 16, 8.5 / 16},  // moved 4 pixels right
        {"--pan 0=4,0", 2, 8, -1, -1},              // uncovered: the border colour
        {"--pan 0=0,3 --zoom 0=2", 8, 8, 8.25 / 16, 9.75 / 16},  // the pan's y runs down the frame
    };
    // Zoom 2 shows source 4 to 12 across the 16 pixels, so pixel 0 samples 4 + 0.5 / 2 = 4.25;
    // under that zoom a 3-pixel pan moves the sample by 1.5, turning 8.25 into 9.75.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // size=0 and a 16x16 frame let the ramp fill the frame one texel per pixel when no option
        // moves it, which the first case checks.
        kpxhost::Image image = Render("KpxVideowall.kpx",
                                      std::string("--input 0=gen:ramp:16x16 --set size=0 --set color=0,0,1,1 "
                                                  "--size 16x16 ") + c.options,
                                      "wall.pfm");
        ASSERT_EQ(image.width, 16);
        const float* p = image.pixel(c.x, c.y);
        // A negative red marks pixels the input no longer covers: they must hold the border
        // colour, pure blue with no red.
        if (c.red < 0) {
            EXPECT_EQ(p[2], 1.0f);
            EXPECT_EQ(p[0], 0.0f);
        } else {
            EXPECT_NEAR(p[0], c.red, 1e-3);
            EXPECT_NEAR(p[1], c.green, 1e-3);
        }
    }
}

TEST_F(KpxHostRenders, BadFlagsPanAndZoomAreRefused) {
    // The plug-in path is single-quoted so that the shell keeps it as one argument.
    const std::string wall = "'" + bin_path("KpxVideowall.kpx") + "' --input 0=gen:ramp:8x8 ";
    struct Case {
        const char* options;
        const char* message;
    } cases[] = {
        {"--flags 1=mirror", "--flags 1 needs --input 1"},
        {"--flags 0=sideways", "bad input flags \"sideways\""},
        {"--flags 0=", "bad input flags"},
        {"--pan 0=1", "bad pan \"1\""},
        {"--pan 2=1,1", "--pan 2 needs --input 2"},
        {"--zoom 0=abc", "bad zoom \"abc\""},
        {"--zoom 0=nan", "bad zoom"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // Every refused option exits with status 2, prints its message and writes no image.
        CliRun r = run_kpxhost(wall + c.options + " --out '" + dir + "/x.pfm'");
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        // access fails when the file is absent, so a nonzero result shows that nothing was
        // written.
        EXPECT_NE(access((dir + "/x.pfm").c_str(), F_OK), 0);
    }
}

TEST_F(KpxHostRenders, ControlsShowDefaultsRangesPlacesAndItems) {
    // --controls lists each control with its default and, after the --set options, its current
    // value; the double quotes keep the spaces of the pattern value.
    CliRun r = run_kpxhost("'" + bin_path("KpxCheckerboard.kpx") + "' --controls --set rows=9 --set \"pattern=LED Wall Grid\"");
    ASSERT_EQ(r.status, 0) << r.output;
    // Each block must appear verbatim in the output, items and trailing newline included; controls
    // left at their default, such as width and colC, print no value.
    for (const char* line : {
             "control 0: popup key \"pattern\" label \"Pattern:\" default \"Checkerboard\" (value 0) value \"LED Wall "
             "Grid\" (value 1) page 0 place 0,0 size 2x1 enabled shown\n"
             "  item 0: \"Checkerboard\" value 0\n"
             "  item 1: \"LED Wall Grid\" value 1\n",
             "control 1: slider key \"rows\" label \"Rows\" default 7 value 9 range 1..2048 step 1 not-animatable page 0 "
             "place 1,0 size 1x1 enabled shown\n",
             "control 3: slider key \"width\" label \"Width\" default 100 range 0..2048 step 0.1 not-animatable page 0 "
             "place 2,0 size 1x1 enabled hidden\n",
             "control 7: colour key \"colC\" label \"\" default 0,1,1,1 flag 0 page 0 place 3,2 size 1x1 enabled shown\n",
         })
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\nin\n" << r.output;
    // Pages with titles, unplaced, unstored and disabled controls, and
    // tool-tips (the plane-to-wall plug-in's wall and projection pages).
    r = run_kpxhost("'" + bin_path("KpxPlaneToWall.kpx") + "' --controls");
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* part : {
             "key \"WallLst\" label \"%s\" default none page 0 \"Wall\" place 4,1 size 2x1 enabled hidden not-stored\n",
             "key \"ImgAspec\" label \"Aspect\" default 1.7777777777777777 range 0.01..1000 step 1e-05 animatable page 1 "
             "\"Projection\" row 0 not-placed enabled hidden\n",
             "key \"2dBgScale\" label \"Scale\" default 1 range 0.001..100 step 0.001 animatable page 1 \"Projection\" "
             "place 9,5 size 1x1 disabled shown\n",
             "label \"Use Foreground Still\" page 1 \"Projection\" place 9,4 size 1x1 disabled shown tooltip \"Take a still "
             "/ snapshot image as background\"\n",
         })
        EXPECT_NE(r.output.find(part), std::string::npos) << part << "\nin\n" << r.output;
}

TEST_F(KpxHostRenders, RenderTimeIsPrinted) {
    // A 64x32 render to a file; the printed time line names the size and says that reading back is
    // included.
    CliRun r = run_kpxhost("'" + bin_path("KpxCheckerboard.kpx") + "' --size 64x32 --out '" + dir + "/t.pfm'");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("render time: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(" s (64x32, read back included)"), std::string::npos) << r.output;
}

TEST_F(KpxHostRenders, StereoGenerator) {
    // A red left eye and a blue right eye side by side in a 32-wide frame: x = 4 lies in the left
    // half and is red, and x = 28 lies in the right half and is blue with no red.
    ExpectRender("KpxStereoGenerator.kpx",
                 "--input 0=gen:32x16:1,0,0,1 --right 0=gen:32x16:0,0,1,1 --set 'stereo_pattern=Side by Side'",
                 "stereo.pfm", 32, {{4, 8, 0, 1.0f}, {28, 8, 2, 1.0f}, {28, 8, 0, 0.0f}});
}

TEST_F(KpxHostRenders, RightEyeNeedsItsInput) {
    // --right for an input that has no --input is refused with status 2, and the message names the
    // option that is needed.
    CliRun r = run_kpxhost("'" + bin_path("KpxStereoGenerator.kpx") + "' --right 0=gen:4x4:0,0,1,1 --out '" + dir + "/x.pfm'");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.output.find("--right 0 needs --input 0"), std::string::npos) << r.output;
}

}  // namespace
