// Operating-system calls of the loadable modules: whether a symbol lies in a
// given loaded library, and the non-blocking TCP client socket of a plug-in
// (an fd-based API; errno is left as the underlying call set it).
#pragma once

#include <cstddef>

#include "korvos/korv_os.h"

namespace korvos {

// True when `address` (a symbol found through `library`, a handle from the
// dynamic loader) lies in that library itself rather than in one it depends
// on.  False also when either cannot be looked up.
KORVOS_API bool library_defines(void* library, const void* address);

// Connects a non-blocking, close-on-exec IPv4 TCP socket to `host`:`port`,
// waiting at most `timeout_ms` for the connection to be made.  The socket
// descriptor, or -1 on any failure (unknown host, refused, no answer in time).
KORVOS_API int tcp_connect(const char* host, const char* port, int timeout_ms);

// Reads up to `size` bytes without blocking; with `peek` the bytes stay
// queued.  The count read, 0 at the end of the stream, -1 with errno set
// (EAGAIN / EWOULDBLOCK when nothing is there yet).
KORVOS_API long socket_read(int fd, void* buffer, size_t size, bool peek);

// Waits at most `timeout_ms` for `fd` to have something to read: 1 when it
// has, 0 on time-out, -1 with errno set.
KORVOS_API int wait_readable(int fd, int timeout_ms);

// Closes a descriptor.
KORVOS_API void close_fd(int fd);

}  // namespace korvos
