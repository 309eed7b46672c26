// Process facilities of the background process: its own id, whether another
// process still runs, the file-size-limit signal, and the broken-down calendar
// time (UTC and the process's local time zone) in a form safe on any thread.
#pragma once

#include <ctime>

#include "korvos/korv_os.h"

namespace korvos {
namespace process {

// The id of the calling process.
KORVOS_API long id();

// True only when no process with id `pid` exists any more.  A process that
// runs, or one that exists but may not be signalled by this user, is not
// gone; neither is any pid <= 0.
KORVOS_API bool is_gone(long pid);

// Makes a write past the file-size limit fail that write (EFBIG) instead of
// ending the process.
KORVOS_API void ignore_file_size_limit_signal();

// `t` broken down in UTC; false when it cannot be represented.
KORVOS_API bool utc_time(std::time_t t, std::tm* out);
// `t` broken down in the local time zone; false when it cannot be represented.
KORVOS_API bool local_time(std::time_t t, std::tm* out);

}  // namespace process
}  // namespace korvos
