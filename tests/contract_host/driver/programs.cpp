// The FFmpeg loader and the application start-up on the contract host: the
// loader finds the stand-in FFmpeg libraries through the host's library
// functions; the main entry runs its whole life on the host's application
// services and components; the launcher runs as the user starts it, with
// the contract host's libraries first on its library path.
#include <filesystem>

#include "drive.h"

namespace drive {
namespace {

bool has_note(const std::vector<std::string>& notes, const std::string& prefix) {
    for (const std::string& n : notes)
        if (n.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
}

// The order the main entry's life takes on the host.
const char* const kMainEntryLife[] = {"krrv_setup 1 KorvanerKORVANE PRODUCT SUITE KORVANE PRODUCT SUITE 0",
                                      "krrv_gctx_clear_current",
                                      "mp_start_thread KR-Main",
                                      "krrv_run_ui_loop 1",
                                      "krrv_init_main_loop_thread",
                                      "krrv_get_gfx_context 1",
                                      "krgfxw::Context::IsSupported",
                                      "KR_Run_Loop (null)",
                                      "krrv_terminate_ui_loop",
                                      "KR_SysClosedown",
                                      "krrv_closedown"};

void check_life(const std::vector<std::string>& notes, const char* who) {
    size_t at = 0;
    for (const char* wanted : kMainEntryLife) {
        size_t found = at;
        while (found < notes.size() && notes[found].compare(0, std::strlen(wanted), wanted) != 0) ++found;
        if (!check(found < notes.size(), "%s: \"%s\" did not follow", who, wanted)) return;
        at = found;
    }
}

}  // namespace

void drive_ffmpeg_loader(const std::string& file) {
    Library library = load(file);
    auto load_fn = reinterpret_cast<bool (*)(const int*, const char*)>(library.symbol("_Z11avbind_loadP10AVBIND_LIBPKc"));
    auto unload_fn = reinterpret_cast<void (*)()>(library.symbol("_Z13avbind_unloadv"));
    auto* avutil_version = static_cast<unsigned (**)()>(library.symbol("_avutil_version"));
    std::string stubs = folders().bin + "/../avbind-stubs";
    const int required[] = {0, 1, 2, -1};
    step("load");
    check(load_fn(required, stubs.c_str()), "%s: avbind_load failed on the FFmpeg libraries in %s", file.c_str(), stubs.c_str());
    check(bench::core().OpenLibraries() > 0, "%s: opened no library through the host", file.c_str());
    check(*avutil_version && (*avutil_version)() >> 16 == 56, "%s: _avutil_version is not avutil's", file.c_str());
    check(has_note(ledger::notes(), "msginfo: FFmpeg: Successfully loaded the libraries."), "%s: did not report the load",
          file.c_str());
    step("unload");
    unload_fn();
    check(bench::core().OpenLibraries() == 0, "%s: libraries left open after the last unload", file.c_str());
    unload(library);
}

void drive_main_entry(const std::string& file) {
    Library library = load(file);
    auto main_entry = reinterpret_cast<int (*)(int, char**)>(library.symbol("KorvaneMain"));
    std::string program = folders().bin + "/Korvaner";
    char* argv[] = {program.data(), nullptr};
    step("KorvaneMain");
    check(main_entry(1, argv) == 0, "%s: KorvaneMain did not answer 0", file.c_str());
    check_life(ledger::notes(), file.c_str());
    check(bench::core().RunningThreads() == 0, "%s: the engine thread is left running", file.c_str());
    unload(library);
}

void drive_launcher(const std::string& file) {
    step("run %s", file.c_str());
    ChildLedger child = run_on_host({folders().bin + "/" + file});
    std::fprintf(stderr, "%s", child.output.c_str());
    check(child.status == 0, "%s ended with %d: %s", file.c_str(), child.status, child.output.c_str());
    for (const std::string& f : child.faults) check(false, "%s: %s", file.c_str(), f.c_str());
    check(has_note(child.notes, "kr_initialize Korvaner KORV_HOME"), "%s: KorvCore was not started", file.c_str());
    check(has_note(child.notes, "kr_rundll Vantor KorvaneMain"), "%s: the main entry was not run", file.c_str());
    check_life(child.notes, file.c_str());
    check(has_note(child.notes, "kr_closedown"), "%s: KorvCore was not closed", file.c_str());
    for (const std::string& path : child.libraries) {
        std::string name = std::filesystem::path(path).filename().string();
        bool host = name == "libKorvCore.so" || name == "libKorvServices.so" || name == "libKorvComponents.so";
        if (host)
            check(std::filesystem::equivalent(std::filesystem::path(path).parent_path(), folders().host),
                  "%s: %s was loaded from %s", file.c_str(), name.c_str(), path.c_str());
    }
    check(!child.libraries.empty(), "%s: the run left no ledger", file.c_str());
}

}  // namespace drive
