// Names of the library's temporary files.
#pragma once

#include <string>

namespace kr_detail {

// A fresh name ".kr-<16 hex digits>.tmp" for a temporary file: random bits
// (the process id when the system has none to give) mixed with a counter, so
// that no two calls of one process give the same name.
std::string temporary_file_name();

}  // namespace kr_detail
