// The loader and socket calls of the loadable modules (see
// include/korvos/korv_module.h).

#include "korvos/korv_module.h"

#include <dlfcn.h>
#include <link.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace korvos {

// True only when `address` resolves to the same link map as the handle itself, so a symbol that
// dlsym found in one of the library's dependencies gives false.
bool library_defines(void* library, const void* address) {
    if (!library || !address) return false;
    struct link_map* library_map = nullptr;
    struct link_map* symbol_map = nullptr;
    Dl_info info;
    if (dlinfo(library, RTLD_DI_LINKMAP, &library_map) != 0 ||
        dladdr1(address, &info, reinterpret_cast<void**>(&symbol_map), RTLD_DL_LINKMAP) == 0) {
        return false;
    }
    return symbol_map == library_map;
}

// Only the first IPv4 address from getaddrinfo is tried. The result is a connected, non-blocking
// descriptor, or -1.
int tcp_connect(const char* host, const char* port, int timeout_ms) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host, port, &hints, &found) != 0 || !found) return -1;
    int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    bool ok = fd >= 0;
    // A non-blocking connect normally returns EINPROGRESS. poll then waits up to timeout_ms for
    // the socket to become writable (a negative value waits for ever), and SO_ERROR holds the
    // outcome. Each retry after EINTR starts the full timeout again.
    if (ok && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
        ok = false;
        if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int ready;
            do ready = ::poll(&p, 1, timeout_ms);
            while (ready < 0 && errno == EINTR);
            int error = 0;
            socklen_t size = sizeof error;
            ok = ready == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
    }
    freeaddrinfo(found);
    if (!ok) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Never blocks: with nothing queued it returns -1 with EAGAIN, and 0 means the peer shut down. A
// peek leaves the bytes queued for the next read.
long socket_read(int fd, void* buffer, size_t size, bool peek) {
    return long(::recv(fd, buffer, size, MSG_DONTWAIT | (peek ? MSG_PEEK : 0)));
}

// Returns a positive count when the socket is readable, 0 on timeout and -1 on error.
int wait_readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms);
}

void close_fd(int fd) { ::close(fd); }

}  // namespace korvos
