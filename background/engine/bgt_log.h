// The background process's log line, as the job, manifest and Init XML code
// uses it.  LogLine is defined with the process log (bgt_process.cpp); this
// header only declares it for code that needs nothing else of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#if defined(__GNUC__)
#define BGT_LOG_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define BGT_LOG_PRINTF(f, a)
#endif

// Writes one time-stamped line to the process log; returns what the log gives.
int LogLine(const char* format, ...) BGT_LOG_PRINTF(1, 2);

// The byte count of the valid UTF-8 character that starts at `p` (at most
// `left` bytes), with its code point in `code_point`; 0 when the bytes there
// are no such character (a stray continuation byte, a cut or overlong form, a
// surrogate, a value above U+10FFFF).
int Utf8CharLength(const unsigned char* p, size_t left, uint32_t* code_point);
// True when the whole text is valid UTF-8.
bool IsValidUtf8(const std::string& text);

// A text from outside (a job id, a server's reply, a file or blob name) made
// fit for one log line that every viewer shows as one, in the order it is
// written: control characters (below 0x20, 0x7F, and U+0080 to U+009F with
// NEL), the line and paragraph separators U+2028 and U+2029, the marks,
// embeddings, overrides and isolates that reorder text shown right to left
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) and the
// byte order mark U+FEFF become blanks, and a byte that is no part of a
// valid UTF-8 character is written as \xNN, so that the log stays valid
// text.  The result is logged through "%s", never used as a format.
std::string LogText(const std::string& text);
inline std::string LogText(const char* text) { return LogText(std::string(text ? text : "")); }
