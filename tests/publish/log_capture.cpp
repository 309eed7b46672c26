// The process log for the publish tests: lines are kept in memory so that
// tests can read what was logged.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

std::mutex g_test_log_lock;
std::vector<std::string> g_test_log;

int LogLine(const char* format, ...) {
    char buf[8192];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    std::lock_guard<std::mutex> lock(g_test_log_lock);
    g_test_log.emplace_back(buf);
    return 1;
}
