// The application's main entry, run through the launcher with the
// KorvServices and KorvComponents stand-ins: the command-line options, the
// order of the host's services in both thread modes, and the start-up checks
// of the engine.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "app_run.h"

using namespace apptest;

namespace {

// Lines the main entry writes to standard error; below, kLoggedOff is expected exactly when no
// media path reached KR_Run_Loop.
const std::string kStarted = "info: KORVANE PRODUCT SUITE 9.8 (Build 1187 Win64) started";
const std::string kLoggedOff = "info: System Logged-off..";
// The recorded krrv_setup call up to its last argument, the start-up flags; tests append the flags
// and the closing parenthesis, e.g. kSetupCall + "4)".
const std::string kSetupCall = "krrv_setup(1,KorvanerKORVANE PRODUCT SUITE,KORVANE PRODUCT SUITE,";

// What the engine's thread calls, from taking the graphics context to
// releasing it, for one run of the loop on `media`.
std::vector<std::string> engine_calls(const std::string& media) {
    // Entries use the record's name(arguments) form, with (null) when KR_Run_Loop gets no path;
    // both thread modes must give this same sequence on the engine's thread.
    return {
        "krrv_gctx_make_current()",
        "krrv_init_main_loop_thread()",
        "kr_file_filter_register_builtin()",
        "krrv_get_gfx_context(1)",
        "krrv_screensize(1920,1080)",
        "krgfxw::Context::IsSupported(1)",
        "KR_Run_Loop(" + media + ")",
        "krrv_terminate_ui_loop()",
        "krrv_close_main_loop_thread()",
        "KR_SysClosedown()",
        "krrv_gctx_clear_current()",
    };
}

bool has_line(const std::string& text, const std::string& line) {
    // The leading newline lets the first line match, and the trailing one means only a whole line
    // matches: a line that is only the start of another is not found, and neither is a last line
    // without its newline.
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// A folder with media files and scripts for the option scan.
class MainEntry : public ::testing::Test {
protected:
    void SetUp() override {
        // Three existing media files, one with a blank in its name, and two scripts whose
        // extensions differ only in case.
        write_file(dir / "clip.mov", "m");
        write_file(dir / "other.mov", "m");
        write_file(dir / "my clip.mov", "m");
        write_file(dir / "start.rvsx", "<script/>");
        write_file(dir / "UPPER.RVSX", "<script/>");
        // Paths of 259 characters (fits the media buffer with its NUL) and
        // 260 (does not), relative to the folder.
        std::string folder(200, 'd');
        // The 200-character folder, the slash and 58 characters make 259; with 59 characters the
        // path has 260.
        mkdir((dir / folder).c_str(), 0755);
        fits_ = folder + "/" + std::string(58, 'f');
        too_long_ = folder + "/" + std::string(59, 'g');
        write_file(dir / fits_, "m");
        write_file(dir / too_long_, "m");
    }

    AppRun run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        // Runs in the folder, so the relative names in the cases resolve against it.
        return run_app(records.path(), args, env, dir.path());
    }

    TempFolder dir;
    TempFolder records;
    std::string fits_, too_long_;
};

struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> passed;   // krrv_add_commandline, in order
    std::vector<std::string> scripts;  // krrv_set_xml_commandline_script
    std::vector<std::string> disks;    // kr_set_systemdisk
    int cursor_calls;                  // win_disable_cursor_colors
    int flags;                         // krrv_setup's start-up flags
    bool perf;                         // stats_setup_fpc(1)
    bool two_threads;                  // engine on "KR-Main"
    std::string media;                 // KR_Run_Loop's path, "(null)" for none
};

}  // namespace

TEST_F(MainEntry, OptionScan) {
    const std::string q = "\"";
    const std::vector<std::string> none;
    const std::string fits = fits_, too_long = too_long_;
    // Options that take a value (-sys_disk, -cmd) pass on only their value to
    // krrv_add_commandline; as the last argument they are passed on as themselves and set nothing.
    // Flags 4 comes with an existing media or script file, or with -ROVA in any case. -CMD is not
    // the option, so its start.rvsx is scanned as a script file, which sets 4.
    const OptionCase cases[] = {
        {"no arguments", {}, none, none, none, 0, 0, false, true, "(null)"},
        {"mono cursor", {"-mono_cursor"}, {"-mono_cursor"}, none, none, 1, 0, false, true, "(null)"},
        {"mono cursor is exact", {"-MONO_CURSOR"}, {"-MONO_CURSOR"}, none, none, 0, 0, false, true, "(null)"},
        {"system disk", {"-sys_disk", "3"}, {"3"}, none, {"3"}, 0, 0, false, true, "(null)"},
        {"system disk 0", {"-sys_disk", "0"}, {"0"}, none, {"0"}, 0, 0, false, true, "(null)"},
        {"negative disk is consumed, not set", {"-sys_disk", "-2"}, {"-2"}, none, none, 0, 0, false, true, "(null)"},
        {"disk out of range is not set", {"-sys_disk", "99999999999"}, {"99999999999"}, none, none, 0, 0, false, true,
         "(null)"},
        {"system disk last", {"-sys_disk"}, {"-sys_disk"}, none, none, 0, 0, false, true, "(null)"},
        {"system disk is exact", {"-SYS_DISK", "3"}, {"-SYS_DISK", "3"}, none, none, 0, 0, false, true, "(null)"},
        {"ROVA", {"-ROVA"}, {"-ROVA"}, none, none, 0, 4, false, true, "(null)"},
        {"rova in any case", {"-rOvA"}, {"-rOvA"}, none, none, 0, 4, false, true, "(null)"},
        {"single thread", {"-single_ui_thread"}, {"-single_ui_thread"}, none, none, 0, 0, false, false, "(null)"},
        {"single thread in any case", {"-SINGLE_UI_THREAD"}, {"-SINGLE_UI_THREAD"}, none, none, 0, 0, false, false,
         "(null)"},
        {"force after single", {"-single_ui_thread", "-force_ui_thread"}, {"-single_ui_thread", "-force_ui_thread"},
         none, none, 0, 0, false, true, "(null)"},
        {"force before single", {"-Force_UI_Thread", "-single_ui_thread"}, {"-Force_UI_Thread", "-single_ui_thread"},
         none, none, 0, 0, false, true, "(null)"},
        {"force alone", {"-force_ui_thread"}, {"-force_ui_thread"}, none, none, 0, 0, false, true, "(null)"},
        {"performance counters", {"-perf"}, {"-perf"}, none, none, 0, 0, true, true, "(null)"},
        {"perf is exact", {"-PERF"}, {"-PERF"}, none, none, 0, 0, false, true, "(null)"},
        {"command script", {"-cmd", "start.rvsx"}, {"start.rvsx"}, {"start.rvsx"}, none, 0, 0, false, true, "(null)"},
        {"command script need not exist", {"-cmd", "nothing.rvsx"}, {"nothing.rvsx"}, {"nothing.rvsx"}, none, 0, 0,
         false, true, "(null)"},
        {"command last", {"-cmd"}, {"-cmd"}, none, none, 0, 0, false, true, "(null)"},
        {"cmd is exact", {"-CMD", "start.rvsx"}, {"-CMD", "start.rvsx"}, {"start.rvsx"}, none, 0, 4, false, true,
         "(null)"},
        {"unknown option", {"-whatever"}, {"-whatever"}, none, none, 0, 0, false, true, "(null)"},
        {"media file", {"clip.mov"}, {"clip.mov"}, none, none, 0, 4, false, true, "clip.mov"},
        {"script file", {"start.rvsx"}, {"start.rvsx"}, {"start.rvsx"}, none, 0, 4, false, true, "(null)"},
        {"script extension in any case", {"UPPER.RVSX"}, {"UPPER.RVSX"}, {"UPPER.RVSX"}, none, 0, 4, false, true,
         "(null)"},
        {"missing file", {"gone.mov"}, {"gone.mov"}, none, none, 0, 0, false, true, "(null)"},
        {"path with a blank", {"my clip.mov"}, {"my clip.mov"}, none, none, 0, 4, false, true, "my clip.mov"},
        {"quoted path with a blank", {q + "my clip.mov" + q}, {q + "my clip.mov" + q}, none, none, 0, 4, false, true,
         "my clip.mov"},
        {"quoted missing path", {q + "gone.mov" + q}, {q + "gone.mov" + q}, none, none, 0, 0, false, true, "(null)"},
        {"quote not closed", {q + "clip.mov"}, {q + "clip.mov"}, none, none, 0, 0, false, true, "(null)"},
        {"lone quote", {q}, {q}, none, none, 0, 0, false, true, "(null)"},
        {"quoted script is media", {q + "start.rvsx" + q}, {q + "start.rvsx" + q}, none, none, 0, 4, false, true,
         "start.rvsx"},
        {"later media file wins", {"clip.mov", "other.mov"}, {"clip.mov", "other.mov"}, none, none, 0, 4, false, true,
         "other.mov"},
        {"later quoted media file wins", {"clip.mov", q + "my clip.mov" + q}, {"clip.mov", q + "my clip.mov" + q}, none,
         none, 0, 4, false, true, "my clip.mov"},
        {"longest path that fits", {fits}, {fits}, none, none, 0, 4, false, true, fits},
        {"quoted longest path", {q + fits + q}, {q + fits + q}, none, none, 0, 4, false, true, fits},
        {"path too long is refused", {too_long}, {too_long}, none, none, 0, 0, false, true, "(null)"},
        {"quoted path too long is refused", {q + too_long + q}, {q + too_long + q}, none, none, 0, 0, false, true,
         "(null)"},
        {"options, values and files in order",
         {"-cmd", "start.rvsx", "-sys_disk", "2", "-mono_cursor", "clip.mov", "-sys_disk"},
         {"start.rvsx", "2", "-mono_cursor", "clip.mov", "-sys_disk"},
         {"start.rvsx"},
         {"2"},
         1,
         4,
         false,
         true,
         "clip.mov"},
    };
    for (const OptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        AppRun r = run(c.args);
        EXPECT_EQ(r.process.exit_code, 0) << r.process.err;
        EXPECT_EQ(r.arguments_of("krrv_add_commandline"), c.passed);
        EXPECT_EQ(r.arguments_of("krrv_set_xml_commandline_script"), c.scripts);
        EXPECT_EQ(r.arguments_of("kr_set_systemdisk"), c.disks);
        EXPECT_EQ(r.arguments_of("win_disable_cursor_colors").size(), static_cast<size_t>(c.cursor_calls));
        // Every call of the scan comes before the set-up.
        int setup = r.index_of("krrv_setup");
        ASSERT_GE(setup, 0);
        // Argument 3 of krrv_setup holds the start-up flags.
        EXPECT_EQ(r.calls[setup].args[3], std::to_string(c.flags));
        // Scanning from krrv_setup's index to the end shows that no call of the scan is made at or
        // after the set-up.
        for (const char* scan : {"krrv_add_commandline", "krrv_set_xml_commandline_script", "kr_set_systemdisk",
                                 "win_disable_cursor_colors"})
            for (size_t i = setup; i < r.calls.size(); ++i) EXPECT_NE(r.calls[i].name, scan);
        EXPECT_EQ(r.arguments_of("stats_setup_fpc"), c.perf ? std::vector<std::string>{"1"} : none);
        // The engine runs on KR-Main with two threads and on main otherwise, and only one of these
        // may hold; -force_ui_thread keeps two threads whether it comes before or after
        // -single_ui_thread.
        EXPECT_EQ(r.index_of("KR_Run_Loop", "KR-Main") >= 0, c.two_threads);
        EXPECT_EQ(r.index_of("KR_Run_Loop", "main") >= 0, !c.two_threads);
        EXPECT_EQ(r.arguments_of("KR_Run_Loop"), std::vector<std::string>{c.media});
        // The logged-off line appears exactly when no media path reached the run loop.
        EXPECT_EQ(has_line(r.process.err, kLoggedOff), c.media == "(null)") << r.process.err;
    }
}

TEST_F(MainEntry, RefusedArgumentsAreReported) {
    // An unclosed quote and a 260-character path each give one warning that names the refused
    // argument.
    AppRun r = run({"\"clip.mov", too_long_});
    EXPECT_TRUE(has_line(r.process.err, "warning: Unterminated quote in command-line argument, ignored: \"clip.mov"))
        << r.process.err;
    EXPECT_TRUE(has_line(r.process.err, "warning: Media path too long, ignored: " + too_long_)) << r.process.err;
}

TEST_F(MainEntry, TwoThreadModeOrder) {
    // With -perf, the main thread sets up the counters, releases the graphics context and runs the
    // interface loop with 1 until it returns terminated, then takes the context back and closes
    // the services.
    AppRun r = run({"-perf"});
    ASSERT_EQ(r.process.exit_code, 0) << r.process.err;
    EXPECT_EQ(r.trace("main"), (std::vector<std::string>{
                                   "krrv_add_commandline(-perf)",
                                   kSetupCall + "0)",
                                   "stats_setup_fpc(1)",
                                   "krrv_gctx_clear_current()",
                                   "krrv_run_ui_loop(1)",
                                   "krrv_run_ui_loop.return(terminated)",
                                   "krrv_gctx_make_current()",
                                   "krrv_closedown()",
                               }));
    EXPECT_EQ(r.trace("KR-Main"), engine_calls("(null)"));
    // The context is released before the engine starts and taken back after
    // it has ended; the services close after both.
    AppRun services = r;
    // A copy without KorvCore's calls, so each index of all refers to the same index of
    // services.calls.
    std::erase_if(services.calls, [](const Call& c) { return is_korvcore_call(c.name); });
    std::vector<std::string> all = services.trace();
    // Gives the first index of the call on the given thread, or -1.
    auto at = [&](const std::string& call, const std::string& thread) {
        for (size_t i = 0; i < services.calls.size(); ++i)
            if (services.calls[i].thread == thread && all[i] == call) return static_cast<int>(i);
        return -1;
    };
    int engine_first = at("krrv_gctx_make_current()", "KR-Main");
    int engine_last = at("krrv_gctx_clear_current()", "KR-Main");
    // The interface thread's release must come before the engine's first take.
    EXPECT_LT(at("krrv_gctx_clear_current()", "main"), engine_first);
    int final_make_current = -1;
    // Keeps the last take on main, which must follow the engine's release.
    for (size_t i = 0; i < services.calls.size(); ++i)
        if (services.calls[i].thread == "main" && all[i] == "krrv_gctx_make_current()")
            final_make_current = static_cast<int>(i);
    EXPECT_GT(final_make_current, engine_last);
    EXPECT_EQ(all.back(), "krrv_closedown()");
    // The messages of the run, in order.
    const std::string& err = r.process.err;
    // The start line, the engine's start message and the logged-off line must all appear, in that
    // order.
    size_t started = err.find(kStarted), engine = err.find("info: Start the engine!"), off = err.find(kLoggedOff);
    ASSERT_NE(started, std::string::npos) << err;
    ASSERT_NE(engine, std::string::npos) << err;
    ASSERT_NE(off, std::string::npos) << err;
    EXPECT_LT(started, engine);
    EXPECT_LT(engine, off);
}

TEST_F(MainEntry, OneThreadModeOrder) {
    // clip.mov exists, so the set-up gets flags 4 here.
    AppRun r = run({"-single_ui_thread", "clip.mov"});
    ASSERT_EQ(r.process.exit_code, 0) << r.process.err;
    // The engine runs inside the interface loop, on the same thread.
    std::vector<std::string> expected{
        "krrv_add_commandline(-single_ui_thread)",
        "krrv_add_commandline(clip.mov)",
        kSetupCall + "4)",
        "krrv_gctx_make_current()",
        "krrv_run_ui_loop(0)",
    };
    // The interface loop gets 0 here against 1 with two threads, and the engine's calls follow
    // inside it on main.
    std::ranges::copy(engine_calls("clip.mov"), std::back_inserter(expected));
    expected.push_back("krrv_closedown()");
    EXPECT_EQ(r.trace(), expected);
    for (const Call& c : r.calls) EXPECT_EQ(c.thread, "main") << c.name;
    EXPECT_EQ(r.arguments_of("kr_closedown").size(), 1u);
    // One-thread mode prints no engine start message, and since clip.mov reached the loop there is
    // no logged-off line either.
    EXPECT_EQ(r.process.err.find("Start the engine!"), std::string::npos);
    EXPECT_FALSE(has_line(r.process.err, kLoggedOff));
}

TEST_F(MainEntry, FailedSetupEndsQuietly) {
    AppRun r = run({"clip.mov"}, {"KORVCOMPONENTS_SETUP=fail"});
    EXPECT_EQ(r.process.exit_code, 0) << r.process.err;
    // Nothing of the host's services after the failed set-up.
    std::vector<std::string> all = r.trace();
    ASSERT_FALSE(all.empty());
    // The last recorded call is the set-up itself, with flags 4 from clip.mov.
    EXPECT_EQ(all.back(), kSetupCall + "4)");
    EXPECT_EQ(r.process.err.find("Start the engine!"), std::string::npos);
}

TEST_F(MainEntry, StartupChecks) {
    const std::string resolution = "Invalid Screen Resolution! (Minimum is 1024 pixels wide)";
    const std::string board = "Invalid Graphics Board";
    // The width limit is 1024: 1023x768 and 0x0 are refused while 1024x768 runs. An unsupported
    // board gives the board error whatever the screen; with no board the support check is skipped
    // and only the width counts.
    struct Case {
        const char* gfx;
        const char* screen;
        std::string error;  // empty: the run loop runs
    } cases[] = {
        {"supported", "1023x768", resolution},
        {"supported", "1024x768", ""},
        {"supported", "0x0", resolution},
        {"unsupported", "1920x1080", board},
        {"unsupported", "800x600", board},
        {"none", "1920x1080", ""},
        {"none", "800x600", resolution},
    };
    for (const Case& c : cases) {
        // Each row runs twice, with two threads and with -single_ui_thread, so the 7 rows make 14
        // runs.
        for (const char* mode : {"", "-single_ui_thread"}) {
            SCOPED_TRACE(std::string(c.gfx) + " " + c.screen + " " + mode);
            std::vector<std::string> args;
            if (*mode) args.push_back(mode);
            AppRun r = run(args, {std::string("KORVCOMPONENTS_GFX_BOARD=") + c.gfx,
                                  std::string("KORVCOMPONENTS_SCREEN=") + c.screen});
            EXPECT_EQ(r.process.exit_code, 0) << r.process.err;
            // The engine's calls are on main in one-thread mode and on KR-Main otherwise.
            std::string engine = *mode ? "main" : "KR-Main";
            std::vector<std::string> t = r.trace(engine);
            std::string outcome = c.error.empty() ? "KR_Run_Loop((null))" : "KR_StartupError(" + c.error + ")";
            auto it = std::find(t.begin(), t.end(), outcome);
            ASSERT_NE(it, t.end());
            // At least five entries from the outcome on, so that the four close-down calls after
            // it can be compared.
            ASSERT_GE(t.end() - it, 5);
            EXPECT_EQ(std::vector<std::string>(it + 1, it + 5),
                      (std::vector<std::string>{"krrv_terminate_ui_loop()", "krrv_close_main_loop_thread()",
                                                "KR_SysClosedown()", "krrv_gctx_clear_current()"}));
            // The other outcome never happens: a start-up error means no run loop, and the run
            // loop means no start-up error.
            EXPECT_EQ(r.index_of(c.error.empty() ? "KR_StartupError" : "KR_Run_Loop"), -1);
            EXPECT_EQ(r.trace().back(), "krrv_closedown()");
            // krgfxw::Context::IsSupported is called unless the board is none.
            EXPECT_EQ(r.index_of("krgfxw::Context::IsSupported") >= 0, std::string(c.gfx) != "none");
        }
    }
}
