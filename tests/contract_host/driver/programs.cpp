// The FFmpeg loader and the programs on the contract host: the loader finds
// the stand-in FFmpeg libraries through the host's library functions; the
// main entry runs its whole life on the host's application services and
// components; the launcher and the background jobs process run as they are
// started, with the contract host's libraries first on their library path.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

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

// The background jobs process: every function it takes from a host library
// is one the contract host's library of that name exports (all are listed
// at once), and it starts on the host's libraries, every import bound at
// once, writes its log through them and, with no host link to open, ends
// as it must.
void drive_background(const std::string& file) {
    const std::string program = folders().bin + "/" + file;
    step("imports of %s", file.c_str());
    std::vector<std::string> imports = imported_symbols(program);
    for (const char* library : {"libKorvCore.so", "libKorvServices.so"}) {
        // Our stand-in's library shows what the program would take from it;
        // it is read here, never loaded.
        std::set<std::string> stand_in = exported_symbols(folders().bin + "/" + library);
        std::set<std::string> host = exported_symbols(folders().host + "/" + library);
        for (const std::string& name : imports)
            if (stand_in.count(name))
                check(host.count(name), "%s takes %s from %s, which the host's %s does not export", file.c_str(),
                      demangle(name).c_str(), library, library);
    }

    step("run %s", file.c_str());
    const std::string log = scratch("log/bgprocess.log");
    const std::string log_folder = std::filesystem::path(log).parent_path().string();
    ChildLedger child = run_on_host({program, log_folder},
                                    {"LD_BIND_NOW=1", "KORV_OS_NAMESPACE=contract" + std::to_string(getpid()),
                                     "XDG_RUNTIME_DIR=" + log_folder});
    std::fprintf(stderr, "%s", child.output.c_str());
    // -2: no shared memory of a host to serve.
    check(child.status == 254, "%s ended with %d, not -2 (no shared memory): %s", file.c_str(), child.status,
          child.output.c_str());
    for (const std::string& f : child.faults) check(false, "%s: %s", file.c_str(), f.c_str());
    check(has_note(child.notes, "kr_fast_initialize LumethBGT 0"), "%s: KorvCore was not started", file.c_str());
    check(has_note(child.notes, "kr_closedown"), "%s: KorvCore was not closed", file.c_str());
    bool core = false;
    for (const std::string& path : child.libraries) {
        std::string name = std::filesystem::path(path).filename().string();
        if (name != "libKorvCore.so" && name != "libKorvServices.so") continue;
        core |= name == "libKorvCore.so";
        check(std::filesystem::equivalent(std::filesystem::path(path).parent_path(), folders().host),
              "%s: %s was loaded from %s", file.c_str(), name.c_str(), path.c_str());
    }
    check(core, "%s: the host's KorvCore was not in the process", file.c_str());

    // The log, each line dated by the host's date.
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::regex dated(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{2}s : .*)");
    for (const std::string& line : lines)
        check(std::regex_match(line, dated), "%s: log line \"%s\" is not dated as the host's date gives it", file.c_str(),
              line.c_str());
    const char* const wanted[] = {"Korvane Product Suite Background Jobs process started", "No shared memory!",
                                  "Korvane Product Suite Background Jobs process exited."};
    size_t at = 0;
    for (const char* w : wanted) {
        while (at < lines.size() && lines[at].find(std::string(" : ") + w) == std::string::npos) ++at;
        check(at < lines.size(), "%s: the log has no \"%s\" in its place", file.c_str(), w);
    }
}

}  // namespace drive
