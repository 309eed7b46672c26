/*
 * Reads the blob-storage client's settings from the environment on each call, falling back to a
 * default when a variable is unset, empty or unusable.
 */
#include "publish_settings.h"

#include <cstdlib>
#include <cstring>

namespace publish_settings {

const char* ca_file() {
    const char* v = std::getenv("KORV_CA_FILE");
    return (v && *v) ? v : nullptr;
}

bool allow_plain_http() {
    const char* v = std::getenv("KORV_ALLOW_PLAIN_HTTP");
    return v && std::strcmp(v, "1") == 0;
}

long low_speed_time() {
    const char* v = std::getenv("KORV_HTTP_LOW_SPEED_TIME");
    if (v && *v) {
        // A leading number counts ("30s" gives 30); "0", "-5" or "abc" give 0 or less, so 60 is
        // used.
        long s = std::strtol(v, nullptr, 10);
        if (s > 0) return s;
    }
    return 60;
}

}  // namespace publish_settings
