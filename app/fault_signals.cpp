// The memory load that a fault report shows.

#include "fault_signals.h"

namespace korvapp {
namespace {

// The value in kB of the meminfo line "<key>: <value> kB"; false when the
// text has no such line.
bool meminfo_value(const char* text, size_t size, const char* key, unsigned long long* out) {
    size_t key_length = 0;
    while (key[key_length]) ++key_length;
    size_t at = 0;
    while (at < size) {
        size_t end = at;
        while (end < size && text[end] != '\n') ++end;
        if (end - at > key_length && text[at + key_length] == ':') {
            bool same = true;
            for (size_t i = 0; i < key_length && same; ++i) same = text[at + i] == key[i];
            if (same) {
                size_t p = at + key_length + 1;
                while (p < end && text[p] == ' ') ++p;
                if (p == end || text[p] < '0' || text[p] > '9') return false;
                unsigned long long value = 0;
                for (; p < end && text[p] >= '0' && text[p] <= '9'; ++p) value = value * 10 + (text[p] - '0');
                *out = value;
                return true;
            }
        }
        at = end + 1;
    }
    return false;
}

}  // namespace

int memory_load_from_meminfo(const char* text, size_t size) {
    unsigned long long total = 0, available = 0;
    if (!meminfo_value(text, size, "MemTotal", &total) || total == 0) return -1;
    if (!meminfo_value(text, size, "MemAvailable", &available)) {
        unsigned long long free = 0, buffers = 0, cached = 0;
        if (!meminfo_value(text, size, "MemFree", &free)) return -1;
        meminfo_value(text, size, "Buffers", &buffers);
        meminfo_value(text, size, "Cached", &cached);
        available = free + buffers + cached;
    }
    if (available > total) available = total;
    return static_cast<int>((total - available) * 100 / total);
}

int memory_load_percent() {
    // Large enough for every line the kernel writes there.
    char text[16384];
    long got = korvos::read_file_in_handler("/proc/meminfo", text, sizeof text);
    if (got < 0) return 0;
    int load = memory_load_from_meminfo(text, static_cast<size_t>(got));
    return load < 0 ? 0 : load;
}

}  // namespace korvapp
