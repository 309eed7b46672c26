// Process facilities over POSIX (see include/korvos/korv_process.h).

#include "korvos/korv_process.h"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

namespace korvos {
namespace process {

long id() { return static_cast<long>(::getpid()); }

bool is_gone(long pid) {
    if (pid <= 0) return false;
    // Signal 0 only asks whether the process exists; EPERM means it does.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

void ignore_file_size_limit_signal() { ::signal(SIGXFSZ, SIG_IGN); }

bool utc_time(std::time_t t, std::tm* out) { return ::gmtime_r(&t, out) != nullptr; }

bool local_time(std::time_t t, std::tm* out) { return ::localtime_r(&t, out) != nullptr; }

}  // namespace process
}  // namespace korvos
