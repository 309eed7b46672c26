// Fault reports of the main entry, each in a launcher process of its own:
// the stand-in raises a real fault (or throws) inside the host's services on
// the engine thread or on the interface thread.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "app_run.h"
#include "fault_signals.h"

using namespace apptest;

namespace {

// Literal runs of stars that frame the reports; they are escaped before they go into any pattern.
const std::string kStars56(56, '*');
const std::string kStars42(42, '*');

// One row of the table below: the arguments and the KORVCOMPONENTS_FAULT value a run gets, then
// what the run must show: the report pattern on standard error, which of the two services follows
// the fault, the thread that calls it, and the exit code.
struct FaultCase {
    const char* name;
    std::vector<std::string> args;
    const char* fault;         // KORVCOMPONENTS_FAULT
    std::string report;        // the report's lines, a regular expression
    const char* service;       // krrv_closedown or krrv_abort, after the fault
    const char* thread;        // the thread that reports
    int exit_code;
};

// Puts a backslash before each character so that every star matches literally in a regular
// expression; 56 stars become 112 characters.
std::string escape_stars(const std::string& stars) {
    std::string out;
    for (char c : stars) out += std::string("\\") + c;
    return out;
}

}  // namespace

// Each row runs the launcher afresh with its own record folder, so no row sees the calls of
// another.
TEST(FaultReport, EachKindOnEachThread) {
    const std::string s56 = escape_stars(kStars56), s42 = escape_stars(kStars42);
    // The divide-by-zero report is two lines: the star line, then the indented message with its
    // dots escaped.
    const std::string divide = "error: " + s56 + "\n  'Divide by zero' exception\\.\\.\n";
    // A fatal report puts its middle line between two star lines and ends with an indented empty
    // line.
    auto fatal = [&](const std::string& middle) {
        return "error: " + s56 + "\n  " + middle + "\n  " + s56 + "\n  \n";
    };
    // The load is one to three digits after one or more blanks, so any percentage passes here; its
    // value is checked by MemoryLoadIsTotalLessAvailable.
    const std::string access = fatal("Fatal Error \\(VM: +[0-9]{1,3}%\\)");
    auto exception = [&](const char* code) {
        return fatal(std::string("Fatal Error, Exception: 0x") + code + " \\(VM: +[0-9]{1,3}%\\)");
    };
    const std::string unknown = "error: " + s42 + "\n  Uknown Exception\\.\\.\n";
    const std::vector<std::string> single{"-single_ui_thread"};
    // In this table the unknown-exception rows exit with 0 and end in krrv_closedown on main, even
    // when thrown on the engine thread. The real faults exit with 255 and are handled on the
    // thread that ran the faulting call, which is KR-Main unless -single_ui_thread puts the engine
    // on main.
    const FaultCase cases[] = {
        {"divide by zero on the engine thread", {}, "KR_Run_Loop:divzero", divide, "krrv_closedown", "KR-Main", 255},
        {"divide by zero on one thread", single, "KR_Run_Loop:divzero", divide, "krrv_closedown", "main", 255},
        {"access violation on the engine thread", {}, "KR_Run_Loop:segv", access, "krrv_abort", "KR-Main", 255},
        {"access violation on the interface thread", {}, "krrv_run_ui_loop:segv", access, "krrv_abort", "main", 255},
        {"access violation on one thread", single, "KR_Run_Loop:segv", access, "krrv_abort", "main", 255},
        {"bus error", {}, "KR_Run_Loop:bus", exception("00000007"), "krrv_abort", "KR-Main", 255},
        {"illegal instruction", {}, "KR_Run_Loop:ill", exception("00000004"), "krrv_abort", "KR-Main", 255},
        {"fault while the engine starts", {}, "krrv_init_main_loop_thread:segv", access, "krrv_abort", "KR-Main", 255},
        {"unknown exception on the engine thread", {}, "KR_Run_Loop:throw", unknown, "krrv_closedown", "main", 0},
        {"unknown exception on one thread", single, "KR_Run_Loop:throw", unknown, "krrv_closedown", "main", 0},
        {"unknown exception on the interface thread", {}, "krrv_run_ui_loop:throw", unknown, "krrv_closedown", "main",
         0},
    };
    for (const FaultCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder records;
        AppRun r = run_app(records.path(), c.args, {std::string("KORVCOMPONENTS_FAULT=") + c.fault});
        const std::string& err = r.process.err;
        // Signal 0 together with the expected exit code means the fault was caught and turned into
        // an exit, not left to end the process.
        EXPECT_EQ(r.process.signal, 0) << err;
        EXPECT_EQ(r.process.exit_code, c.exit_code) << err;
        // std::regex here has no multiline mode, so the alternation anchors the report at the
        // start of standard error or at the start of any line in it.
        EXPECT_TRUE(std::regex_search(err, std::regex("(^|\n)" + c.report))) << err;

        // The service call that follows the fault, on the reporting thread,
        // and not the other one.
        std::string faulting_call = std::string(c.fault).substr(0, std::string(c.fault).find(':'));
        // The part of the fault value before the colon names the faulting call, e.g. KR_Run_Loop
        // for KR_Run_Loop:segv.
        int fault_at = r.index_of(faulting_call);
        ASSERT_GE(fault_at, 0);
        // The loop has no break, so service_at ends on the last call of the service at or after
        // the fault, or stays -1 when there is none.
        int service_at = -1;
        for (size_t i = fault_at; i < r.calls.size(); ++i)
            if (r.calls[i].name == c.service) service_at = static_cast<int>(i);
        ASSERT_GT(service_at, fault_at);
        EXPECT_EQ(r.calls[service_at].thread, c.thread);
        // The two services exclude each other: the other one must not be called at any point of
        // the run.
        const char* other = std::string(c.service) == "krrv_abort" ? "krrv_closedown" : "krrv_abort";
        EXPECT_EQ(r.index_of(other), -1);
        // The launcher closes KorvCore after the report.
        int closedown_at = -1;
        // Finds the last kr_closedown, which must come after the service call.
        for (size_t i = 0; i < r.calls.size(); ++i)
            if (r.calls[i].name == "kr_closedown") closedown_at = static_cast<int>(i);
        EXPECT_GT(closedown_at, service_at);
    }
}

namespace {

// MemTotal less MemAvailable, in percent, from the running system.
int memory_in_use_percent() {
    // Reads pairs of key and number; getline drops the rest of each line, such as the unit, and
    // the loop stops at the first pair that can't be read.
    std::ifstream in("/proc/meminfo");
    std::string key;
    unsigned long long value = 0, total = 0, available = 0;
    std::string unit;
    while (in >> key >> value) {
        std::getline(in, unit);
        if (key == "MemTotal:") total = value;
        if (key == "MemAvailable:") available = value;
    }
    // Integer division truncates: MemTotal 1000 and MemAvailable 255 give 745*100/1000 = 74. A
    // missing or zero total gives -1.
    return total ? static_cast<int>((total - available) * 100 / total) : -1;
}

}  // namespace

// The memory load of a report is what the kernel says is in use: page cache
// it can drop counts as available.
TEST(FaultReport, MemoryLoadIsTotalLessAvailable) {
    TempFolder records;
    AppRun r = run_app(records.path(), {}, {"KORVCOMPONENTS_FAULT=KR_Run_Loop:segv"});
    // Read right after the run, so both figures come from nearly the same moment; the assert fails
    // when /proc/meminfo can't be read.
    const int expected = memory_in_use_percent();
    ASSERT_GE(expected, 0);
    std::smatch m;
    // Captures the digits after the blanks of the fatal report's load.
    ASSERT_TRUE(std::regex_search(r.process.err, m, std::regex("Fatal Error \\(VM: +([0-9]+)%\\)"))) << r.process.err;
    // Other programs may take or give back a little memory in between.
    EXPECT_NEAR(std::stoi(m[1].str()), expected, 3) << r.process.err;
}

// Feeds fixed meminfo text to the library's parser. In the first row, a total of 1000000 less
// 900000 available is 10 percent. The row without MemAvailable counts free, buffers and cache as
// available: 1000 - 500 = 500, so 50.
TEST(FaultReport, MemoryLoadFromMeminfo) {
    struct Case {
        const char* what;
        std::string text;
        int load;
    } cases[] = {
        {"page cache is available",
         "MemTotal:       1000000 kB\nMemFree:         100000 kB\nMemAvailable:    900000 kB\n"
         "Buffers:          50000 kB\nCached:          700000 kB\n",
         10},
        {"order of lines does not matter", "MemAvailable: 250 kB\nMemTotal: 1000 kB\n", 75},
        {"last line without its end", "MemTotal: 1000 kB\nMemAvailable: 1000 kB", 0},
        {"available above total is capped", "MemTotal: 100 kB\nMemAvailable: 200 kB\n", 0},
        {"a longer key that starts alike is another key", "MemTotalX: 5 kB\nMemTotal: 200 kB\nMemAvailable: 100 kB\n",
         50},
        {"without MemAvailable: free, buffers and cache",
         "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 100 kB\nCached: 300 kB\n", 50},
        {"no total", "MemFree: 100 kB\nMemAvailable: 50 kB\n", -1},
        {"total of zero", "MemTotal: 0 kB\nMemAvailable: 0 kB\n", -1},
        {"empty", "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The text goes in with its size, so the row whose last line has no newline checks reading
        // up to the end of the buffer.
        EXPECT_EQ(korvapp::memory_load_from_meminfo(c.text.data(), c.text.size()), c.load);
    }
}
