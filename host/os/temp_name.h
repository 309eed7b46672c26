// Names of the copy machinery's temporary files, and its diagnostics.
#pragma once

#include <string>

namespace korvos {
namespace kr_detail {

// True when `tag` may go into a temporary's name: 1 to 32 characters of
// 0-9 and a-z.
bool usable_tag(const char* tag);

// A fresh name for a temporary file: ".kr-<tag>-<16 hex digits>.tmp" with a
// usable tag, else ".kr-<16 hex digits>.tmp".  The digits are random bits
// (the process id when the system has none to give) mixed with a counter, so
// that no two calls of one process give the same name.
std::string temporary_file_name(const char* tag = nullptr);

}  // namespace kr_detail

// A diagnostic of the copy machinery (printf arguments): the cause of a
// failure, for whoever debugs it.  Inside this namespace it takes the place
// of KorvCore's debug message, which the machinery cannot call from here; it
// reaches that through the sink KorvCore sets (set_copy_diagnostics).
void msgdebug(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace korvos
