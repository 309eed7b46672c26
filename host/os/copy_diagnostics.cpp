// The copy machinery's diagnostics, handed to the sink its user sets.
#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "korvos/korv_copy.h"
#include "temp_name.h"

namespace korvos {
namespace {

std::atomic<void (*)(const char*)> g_sink{nullptr};

}  // namespace

void set_copy_diagnostics(void (*sink)(const char* text)) { g_sink.store(sink); }

void msgdebug(const char* format, ...) {
    void (*sink)(const char*) = g_sink.load();
    if (!sink) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    sink(text);
}

}  // namespace korvos
