#include "log_capture.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "bgt_process.h"

namespace {

// Points the process log at a file of this test program and gives the log its
// mutex, as the background process does at start-up.
struct TestLog {
    TestLog() {
        const char* tmp = std::getenv("TMPDIR");
        std::snprintf(g_log_path, sizeof g_log_path, "%s/korv-test-%d-bgprocess.log", (tmp && *tmp) ? tmp : "/tmp",
                      static_cast<int>(getpid()));
        std::remove(g_log_path);
        g_log_mutex = mp_new_mutex(0, 0);
    }
    ~TestLog() { std::remove(g_log_path); }
} g_test_log_file;

}  // namespace

std::vector<std::string> TestLogLines() {
    mp_get_mutex(g_log_mutex);
    std::vector<std::string> lines;
    std::ifstream in(g_log_path);
    std::string line;
    while (std::getline(in, line)) {
        // "YYYY-MM-DD HH:MM:SS.SSs : message"
        size_t sep = line.find("s : ");
        lines.push_back(sep == std::string::npos ? line : line.substr(sep + 4));
    }
    mp_release_mutex(g_log_mutex);
    return lines;
}

void ClearTestLog() {
    mp_get_mutex(g_log_mutex);
    std::remove(g_log_path);
    mp_release_mutex(g_log_mutex);
}
