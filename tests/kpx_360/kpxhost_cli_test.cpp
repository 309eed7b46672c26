// Each plug-in rendered to a file by the kpxhost program from the command
// line, the file read back and checked at known places.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "rig.h"

namespace {

class KpxHostCommandLine : public ScratchFolderTest {
protected:
    KpxHostCommandLine() : ScratchFolderTest("kpx_360_cli") {}
};

TEST_F(KpxHostCommandLine, RendersEachPluginToAFile) {
    std::string error;
    ASSERT_TRUE(kpxhost::write_image(dir + "/uv.pfm", uv_image(128, 64), error)) << error;
    struct Case {
        const char* plugin;
        const char* args;
        int x, y;
        float r, g, b;  // expected colour at (x, y), within 0.02
    } cases[] = {
        // The element's centre lands a quarter turn to the right.
        {"KpxEquirectangular.kpx", "--input '0=%s/uv.pfm' --size 256x128 --set Yaw=90", 192, 64, 0.5f, 0.5f, 1},
        // Looking a quarter turn to the right shows three quarters across.
        {"KpxView360.kpx", "--input '0=%s/uv.pfm' --size 64x64 --set Yaw=90", 32, 32, 0.75f, 0.5f, 1},
        // From the centre each pixel reads its mirror row.
        {"KpxEquiOrigin.kpx", "--input '0=%s/uv.pfm' --size 128x64", 32, 16, 32.5f / 128, 1 - 16.5f / 64, 1},
        // A patch set by hand over the middle of the frame.
        {"KpxBrevanta.kpx", "--size 1920x1080 --set switch2=true --set posX=900 --set posY=500 --set dimW=100 "
                            "--set dimH=100 --set colour=0.25,0.5,0.75,1",
         950, 550, 0.25f, 0.5f, 0.75f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugin);
        char args[512];
        std::snprintf(args, sizeof args, c.args, dir.c_str());
        const std::string out = dir + "/out.pfm";
        CliRun r = run_kpxhost("'" + bin_path(c.plugin) + "' " + args + " --out '" + out + "'");
        ASSERT_EQ(r.status, 0) << r.output;
        kpxhost::Image image;
        ASSERT_TRUE(kpxhost::read_image(out, image, error)) << error;
        const float* p = image.pixel(c.x, c.y);
        EXPECT_NEAR(p[0], c.r, 0.02);
        EXPECT_NEAR(p[1], c.g, 0.02);
        EXPECT_NEAR(p[2], c.b, 0.02);
        std::remove(out.c_str());
    }
}

}  // namespace
