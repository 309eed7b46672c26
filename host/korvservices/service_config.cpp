// Switches of the host's configuration, by number.  Every switch is false
// until the host sets it.
#include <map>
#include <mutex>

#include "kpx/korvservices.h"

namespace {
std::mutex g_mutex;
std::map<int, bool>& switches() {
    static std::map<int, bool> values;
    return values;
}
}  // namespace

bool sconfig_get_bool(int key) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = switches().find(key);
    return it != switches().end() && it->second;
}

void sconfig_set_bool(int key, bool value) {
    std::lock_guard<std::mutex> lock(g_mutex);
    switches()[key] = value;
}
