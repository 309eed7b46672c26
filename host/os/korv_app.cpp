// The running program's own path, from /proc/self/exe.

#include "korvos/korv_app.h"

#include <limits.h>
#include <unistd.h>

namespace korvos {

bool running_program_path(std::string& path) {
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof buffer) return false;
    path.assign(buffer, static_cast<size_t>(length));
    return true;
}

}  // namespace korvos
