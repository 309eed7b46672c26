// Running the suite's launcher with the real main entry and the
// KorvServices and KorvComponents stand-ins, with their calls recorded.
#pragma once

#include <string>
#include <vector>

#include "app_test_support.h"

namespace apptest {

// True for the records of the launcher's KorvCore calls (made by the spy).
bool is_korvcore_call(const std::string& name);

struct AppRun {
    ProcessResult process;
    std::vector<Call> calls;  // stand-in and KorvCore records, in call order
    // "name(arg,arg)" of every call of the host's services made by one
    // thread (or by all threads when `thread` is empty), in order; the
    // KorvCore records are left out.
    std::vector<std::string> trace(const std::string& thread = "") const;
    // Index of the first call named `name` (optionally on `thread`), or -1.
    int index_of(const std::string& name, const std::string& thread = "") const;
    // Every call's first argument (or "" when it has none) for calls named `name`.
    std::vector<std::string> arguments_of(const std::string& name) const;
};

// Environment that preloads the KorvCore spy into a program (and tells the
// address sanitizer, in its builds, that it is not first in line).
std::vector<std::string> spy_environment();

// Runs `launcher` (default: the built Korvaner) with `args` in `cwd`, the
// record kept in `record_folder`.
AppRun run_app(const std::string& record_folder, const std::vector<std::string>& args,
               const std::vector<std::string>& environment = {}, const std::string& cwd = "",
               const std::string& launcher = "");

}  // namespace apptest
