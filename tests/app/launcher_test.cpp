// The launcher with a test main entry in its folder: the argument vector it
// passes on, its exported graphics hint, start-up failure, where it looks for
// the main entry, and its own fault guard.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app_run.h"

using namespace apptest;
namespace fs = std::filesystem;

namespace {

// A copy of the launcher in a folder of its own, next to KorvCore and the
// test main entry (as Vantor.so).
class Launcher : public ::testing::Test {
protected:
    void SetUp() override {
        launcher_ = app / "Korvaner";
        fs::copy_file(bin_dir() + "/Korvaner", launcher_);
        fs::create_symlink(bin_dir() + "/libKorvCore.so", app / "libKorvCore.so");
    }
    void install_vantor(const std::string& folder) {
        fs::create_symlink(bin_dir() + "/app_test_vantor.so", folder + "/Vantor.so");
    }
    AppRun launch(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                  const std::string& cwd = "", const std::string& launcher = "") {
        return run_app(records.path(), args, env, cwd, launcher.empty() ? launcher_ : launcher);
    }
    std::vector<std::string> calls_of(const AppRun& r, const std::string& name) {
        for (const Call& c : r.calls)
            if (c.name == name) return c.args;
        return {};
    }

    TempFolder app;
    TempFolder records;
    std::string launcher_;
};

}  // namespace

TEST_F(Launcher, PassesTheSameArgumentsOn) {
    install_vantor(app.path());
    const std::vector<std::string> args{"plain", "with blank", "\"quoted\"", "", "-sys_disk", "back\\slash", "ü"};
    // Started by a relative path from its own folder: argument 0 is still the
    // full path.
    AppRun r = launch(args, {}, app.path(), "./Korvaner");
    ASSERT_EQ(r.process.exit_code, 0) << r.process.err;

    std::vector<std::string> expected{std::to_string(args.size() + 1), launcher_};
    expected.insert(expected.end(), args.begin(), args.end());
    std::vector<std::string> init{"Korvaner", "KORV_HOME"};
    init.insert(init.end(), expected.begin(), expected.end());
    EXPECT_EQ(calls_of(r, "kr_initialize"), init);
    std::vector<std::string> rundll{"Vantor", "KorvaneMain"};
    rundll.insert(rundll.end(), expected.begin(), expected.end());
    EXPECT_EQ(calls_of(r, "kr_rundll"), rundll);
    EXPECT_EQ(calls_of(r, "KorvaneMain"), expected);
    EXPECT_EQ(calls_of(r, "NvOptimusEnablement"), std::vector<std::string>{"1"});

    // The main entry's result is not the program's; KorvCore is closed last.
    EXPECT_EQ(calls_of(r, "kr_rundll.return"), std::vector<std::string>{"7"});
    std::vector<std::string> names;
    for (const Call& c : r.calls) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"kr_initialize", "kr_initialize.return", "kr_rundll", "KorvaneMain",
                                               "NvOptimusEnablement", "kr_rundll.return", "kr_closedown"}));
}

TEST_F(Launcher, FailedStartRunsNoMainEntryAndStillCloses) {
    install_vantor(app.path());
    AppRun r = launch({"clip.mov"}, {"KORV_HOME=" + app / "missing"});
    EXPECT_EQ(r.process.exit_code, 0) << r.process.err;
    std::vector<std::string> names;
    for (const Call& c : r.calls) names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"kr_initialize", "kr_initialize.return", "kr_closedown"}));
    EXPECT_EQ(calls_of(r, "kr_initialize.return"), std::vector<std::string>{"0"});
}

TEST_F(Launcher, LooksForTheMainEntryInItsOwnFolderOnly) {
    // The test main entry lies in the current folder and on the library
    // path, but not next to the launcher.
    TempFolder elsewhere;
    install_vantor(elsewhere.path());
    fs::create_symlink(bin_dir() + "/app_test_vantor.so", elsewhere / "libVantor.so");
    AppRun r = launch({}, {"LD_LIBRARY_PATH=" + elsewhere.path()}, elsewhere.path());
    EXPECT_EQ(r.process.exit_code, 0) << r.process.err;
    EXPECT_EQ(calls_of(r, "KorvaneMain"), std::vector<std::string>{});
    EXPECT_EQ(calls_of(r, "kr_rundll.return"), std::vector<std::string>{"-1"});
    EXPECT_EQ(r.calls.back().name, "kr_closedown");
}

TEST_F(Launcher, FaultOutsideTheMainEntryEndsWithMinusOne) {
    install_vantor(app.path());
    AppRun r = launch({}, {"TEST_VANTOR_FAULT=segv"});
    EXPECT_EQ(r.process.signal, 0);
    EXPECT_EQ(r.process.exit_code, 255) << r.process.err;
    EXPECT_NE(r.process.err.find("Fatal fault: signal 11"), std::string::npos) << r.process.err;
    ASSERT_FALSE(r.calls.empty());
    EXPECT_EQ(r.calls.back().name, "kr_closedown");
    EXPECT_EQ(calls_of(r, "kr_rundll.return"), std::vector<std::string>{});
}
