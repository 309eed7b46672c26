// Messages and translation.
//
// Every message is formatted once and handed to the installed sink.  The
// default sink writes one line per message to stderr; tests install their
// own sink to capture what a component reports.

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "korvcore/korvcore.h"

namespace {

// KORV_MSG_DEBUG is read once, at the first debug or trace message; levels outside the prefix
// table print with no prefix.
void default_sink(int level, const char* text, void*) {
    static const char* const prefixes[] = {"error: ", "warning: ", "info: ", "  ", "debug: ", "trace: "};
    if (level >= KR_MSG_DEBUG) {
        static const bool shown = std::getenv("KORV_MSG_DEBUG") != nullptr;
        if (!shown) return;
    }
    const char* prefix = (level >= 0 && level <= KR_MSG_TRACE) ? prefixes[level] : "";
    size_t n = std::strlen(text);
    bool newline = n > 0 && text[n - 1] == '\n';
    // One fprintf per message keeps lines from different threads whole.
    std::fprintf(stderr, "%s%s%s", prefix, text, newline ? "" : "\n");
}

// The mutex guards the sink and its user value as one pair.
std::mutex g_sink_mutex;
kr_msg_sink g_sink = default_sink;
void* g_sink_user = nullptr;

// Formats into 512 bytes first; a 700-character message makes vsnprintf report 700, and a second
// pass fills a 701-byte string from the untouched args, which is why the first pass used a copy; a
// formatting error yields an empty text.
void emit(int level, const char* format, va_list args) {
    char small[512];
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format ? format : "", copy);
    va_end(copy);
    std::string big;
    const char* text = small;
    if (n < 0) {
        text = "";
    } else if (static_cast<size_t>(n) >= sizeof small) {
        big.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(big.data(), big.size(), format, args);
        text = big.c_str();
    }
    kr_msg_sink sink;
    void* user;
    {
        std::lock_guard<std::mutex> lock(g_sink_mutex);
        sink = g_sink;
        user = g_sink_user;
    }
    // The sink runs outside the lock, so it may log or replace itself without deadlocking.
    sink(level, text, user);
}

}  // namespace

// Null restores the default sink and drops the user value; the previous sink and user come back so
// a caller can reinstate them.
kr_msg_sink kr_set_message_sink(kr_msg_sink sink, void* user, void** previous_user) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    kr_msg_sink previous = g_sink;
    if (previous_user) *previous_user = g_sink_user;
    g_sink = sink ? sink : default_sink;
    g_sink_user = sink ? user : nullptr;
    return previous;
}

#define KR_DEFINE_MESSAGE(function, level)    \
    void function(const char* format, ...) {  \
        va_list args;                         \
        va_start(args, format);               \
        emit(level, format, args);            \
        va_end(args);                         \
    }

KR_DEFINE_MESSAGE(msgerror, KR_MSG_ERROR)
KR_DEFINE_MESSAGE(msgwarn, KR_MSG_WARN)
KR_DEFINE_MESSAGE(msginfo, KR_MSG_INFO)
KR_DEFINE_MESSAGE(msgcont, KR_MSG_CONT)
KR_DEFINE_MESSAGE(msgdebug, KR_MSG_DEBUG)
KR_DEFINE_MESSAGE(msg_trace, KR_MSG_TRACE)

const char* kr_pgettext(const char*, const char* text) { return text; }
