// Each effect rendered to a file by the kpxhost program from the command
// line; the files are read back by OpenImageIO's oiiotool and compared with
// the same render made in this process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "effects_support.h"

namespace {

// The three numbers after a label of oiiotool's --printstats, or empty.
std::vector<double> stats(const std::string& text, const std::string& label) {
    size_t at = text.find(label);
    if (at == std::string::npos) return {};
    std::istringstream in(text.substr(at + label.size()));
    std::vector<double> values(3);
    for (double& v : values)
        if (!(in >> v)) return {};
    return values;
}

class KpxHostCommandLine : public ScratchFolderTest {
protected:
    KpxHostCommandLine() : ScratchFolderTest("kpx_effects_cli") {}
};

struct Case {
    const char* plugin;
    const char* input;  // a generated image, or "file" for a PFM written first
    std::vector<std::pair<const char*, const char*>> settings;
    double time;
    const char* out;
};

TEST_F(KpxHostCommandLine, RendersEachEffectToAFile) {
    const Image scene = make_image(64, 32, [](int x, int y) {
        bool spot = x >= 20 && x < 28 && y >= 10 && y < 18;
        return std::array<float, 4>{spot ? 3.0f : 0.1f, float(y) / 32.0f, float(x) / 64.0f, 1.0f};
    });
    std::string error;
    ASSERT_TRUE(kpxhost::write_image(dir + "/scene.pfm", scene, error)) << error;

    const Case cases[] = {
        {"KpxGrainEmulator.kpx", "gen:64x32:0.5,0.5,0.5,1", {{"mode_param", "Add"}, {"glow_spread", "4"}}, 12, "grain.pfm"},
        {"KpxDiffusion.kpx", "gen:ramp:64x32", {{"glow_spread", "8"}, {"strength_param", "0.6"}}, 0, "diffusion.pfm"},
        {"KpxHighlightBloom.kpx", "file", {{"debug_param", "Add"}, {"glow_spread", "6"}}, 0, "bloom.pfm"},
        {"KpxDenoizer.kpx", "gen:64x32:0.25,0.5,0.125,1", {{"m_2pass_param", "on"}}, 0, "denoise.pfm"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plugin);
        std::string input = std::string(c.input) == "file" ? dir + "/scene.pfm" : c.input;
        std::string out = dir + "/" + c.out;
        std::string command = bin_path("kpxhost") + " '" + bin_path(c.plugin) + "' --input '0=" + input + "'";
        for (auto& [key, value] : c.settings) command += std::string(" --set '") + key + "=" + value + "'";
        command += " --time " + std::to_string(c.time) + " --out '" + out + "'";
        CliRun r = run_command(command);
        ASSERT_EQ(r.status, 0) << command << "\n" << r.output;
        EXPECT_NE(r.output.find("wrote " + out + " (64x32"), std::string::npos) << r.output;

        // An independent reader sees a 64 x 32 float image.
        CliRun info = run_command("oiiotool --info -v '" + out + "'");
        ASSERT_EQ(info.status, 0) << info.output;
        EXPECT_NE(info.output.find("64 x   32, 3 channel, float"), std::string::npos) << info.output;

        // The same render in this process gives the same pixels.
        Image source;
        if (std::string(c.input) == "file") {
            ASSERT_TRUE(kpxhost::read_image(input, source, error)) << error;
        } else {
            ASSERT_TRUE(kpxhost::generate_image(input.substr(4), source, error)) << error;
        }
        EffectRig rig(c.plugin);
        ASSERT_TRUE(rig.Ok()) << rig.Error();
        KpxFXNode* node = rig.NewEffect(&source);
        rig.Action(node, KPX_ACTION_LOADED, nullptr);
        for (auto& [key, value] : c.settings) ASSERT_TRUE(rig.Set(node, key, value));
        Image expected = rig.Render(node, c.time, 64, 32);
        Image written;
        ASSERT_TRUE(kpxhost::read_image(out, written, error)) << error;
        EXPECT_EQ(max_difference(written, expected, true), 0.0);
    }

    // The flat input of the denoiser comes back flat, as oiiotool counts it.
    CliRun flat = run_command("oiiotool '" + dir + "/denoise.pfm' --printstats");
    ASSERT_EQ(flat.status, 0) << flat.output;
    EXPECT_EQ(stats(flat.output, "Stats Min:"), (std::vector<double>{0.25, 0.5, 0.125})) << flat.output;
    EXPECT_EQ(stats(flat.output, "Stats Max:"), (std::vector<double>{0.25, 0.5, 0.125})) << flat.output;
    // The grain stays within its amplitude (0.005 * 0.5 * 16, and a little
    // rounding) around 0.5.
    CliRun grain = run_command("oiiotool '" + dir + "/grain.pfm' --printstats");
    std::vector<double> low = stats(grain.output, "Stats Min:"), high = stats(grain.output, "Stats Max:");
    ASSERT_EQ(low.size(), 3u) << grain.output;
    ASSERT_EQ(high.size(), 3u) << grain.output;
    EXPECT_GE(low[0], 0.4575);
    EXPECT_LE(high[0], 0.5425);
    EXPECT_LT(low[0], high[0]);
}

TEST_F(KpxHostCommandLine, AnEffectWithoutItsInputWritesNoFile) {
    std::string out = dir + "/none.pfm";
    for (const char* plugin : {"KpxGrainEmulator.kpx", "KpxDiffusion.kpx", "KpxHighlightBloom.kpx", "KpxDenoizer.kpx"}) {
        CliRun r = run_command(bin_path("kpxhost") + " '" + bin_path(plugin) + "' --size 8x8 --out '" + out + "'");
        EXPECT_EQ(r.status, 1) << plugin << "\n" << r.output;
        EXPECT_NE(access(out.c_str(), F_OK), 0) << plugin;
    }
}

}  // namespace
