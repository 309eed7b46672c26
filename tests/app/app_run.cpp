/*
 * Runs the launcher with the KorvCore spy preloaded and a fresh call record, then reads that
 * record into `calls`, which `trace`, `index_of` and `arguments_of` search. The environment is
 * built in layers: first the spy's entries, then the record path, then emptied KORV_HOME and
 * KORV_MSG_DEBUG, and last the caller's own entries.
 */
#include "app_run.h"

#include <unistd.h>

#include <cstdlib>

namespace apptest {

bool is_korvcore_call(const std::string& name) {
    for (const char* k : {"kr_initialize", "kr_initialize.return", "kr_rundll", "kr_rundll.return", "kr_closedown",
                          "kr_set_systemdisk"})
        if (name == k) return true;
    return false;
}

std::vector<std::string> AppRun::trace(const std::string& thread) const {
    std::vector<std::string> out;
    for (const Call& c : calls) {
        if (!thread.empty() && c.thread != thread) continue;
        if (is_korvcore_call(c.name)) continue;
        std::string line = c.name + "(";
        // Arguments are joined with commas, so a call with args {"a","b"} becomes "name(a,b)".
        for (size_t i = 0; i < c.args.size(); ++i) line += (i ? "," : "") + c.args[i];
        out.push_back(line + ")");
    }
    return out;
}

int AppRun::index_of(const std::string& name, const std::string& thread) const {
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].name == name && (thread.empty() || calls[i].thread == thread)) return static_cast<int>(i);
    return -1;
}

std::vector<std::string> AppRun::arguments_of(const std::string& name) const {
    std::vector<std::string> out;
    for (const Call& c : calls)
        if (c.name == name) out.push_back(c.args.empty() ? "" : c.args[0]);
    return out;
}

std::vector<std::string> spy_environment() {
    // An existing ASAN_OPTIONS is kept and extended with ':'. For example, "detect_leaks=0"
    // becomes "detect_leaks=0:verify_asan_link_order=0". When the variable is unset, the result is
    // just the new option.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    return {"LD_PRELOAD=" + bin_dir() + "/app_korvcore_spy.so",
            "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"};
}

AppRun run_app(const std::string& record_folder, const std::vector<std::string>& args,
               const std::vector<std::string>& environment, const std::string& cwd,
               const std::string& launcher) {
    std::string record = record_folder + "/calls.log";
    // The old record is removed first, so a run that writes nothing cannot leave calls from an
    // earlier run to be read.
    unlink(record.c_str());
    std::vector<std::string> argv{launcher.empty() ? bin_dir() + "/Korvaner" : launcher};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = spy_environment();
    env.push_back("KORVCOMPONENTS_LOG=" + record);
    // Entries ending in '=' make `run` drop that variable from the inherited environment without
    // adding a value, unless the caller's list sets it again.
    env.push_back("KORV_HOME=");
    env.push_back("KORV_MSG_DEBUG=");
    env.insert(env.end(), environment.begin(), environment.end());
    AppRun result;
    result.process = run(argv, env, cwd);
    // Without a record file, `calls` stays empty.
    if (exists(record)) result.calls = read_record(record);
    return result;
}

}  // namespace apptest
