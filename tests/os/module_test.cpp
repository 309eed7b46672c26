// The module calls of KorvOs: whether a symbol lies in a given library, and
// the non-blocking TCP client socket, against a listener on the loopback
// interface.

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "korvos/korv_module.h"

namespace {

// A handle on a library this program has loaded already.
void* loaded(const char* name) { return dlopen(name, RTLD_NOW | RTLD_NOLOAD); }

TEST(Module, LibraryDefinesOnlyItsOwnSymbols) {
    void* os = loaded("libKorvOs.so");
    void* libc = loaded("libc.so.6");
    ASSERT_NE(os, nullptr) << dlerror();
    ASSERT_NE(libc, nullptr) << dlerror();
    // Looking up through a handle also searches the libraries it depends on.
    void* own = dlsym(os, "_ZN6korvos8close_fdEi");
    void* dependency = dlsym(os, "getaddrinfo");
    // Through its own handle, the C library's (a sanitizer build puts its
    // interceptor in front of it for lookups through other handles).
    void* libc_own = dlsym(libc, "getaddrinfo");
    ASSERT_NE(own, nullptr);
    ASSERT_NE(dependency, nullptr);
    ASSERT_NE(libc_own, nullptr);
    struct Case {
        void* library;
        const void* address;
        bool defines;
    } cases[] = {
        {os, own, true},
        {os, dependency, false},
        {libc, libc_own, true},
        {os, libc_own, false},
        {libc, own, false},
        {os, nullptr, false},
        {nullptr, own, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(korvos::library_defines(c.library, c.address), c.defines)
            << "library " << c.library << " address " << c.address;
    }
    dlclose(os);
    dlclose(libc);
}

// A TCP listener on 127.0.0.1 with a port of the system's choosing.
struct Listener {
    int fd = -1;
    int port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    ~Listener() {
        if (fd >= 0) ::close(fd);
    }
};

TEST(Module, TcpConnectReadsPeeksAndWaits) {
    Listener server;
    ASSERT_GT(server.port, 0);
    const std::string port = std::to_string(server.port);
    int fd = korvos::tcp_connect("127.0.0.1", port.c_str(), 3000);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int peer = ::accept(server.fd, nullptr, nullptr);
    ASSERT_GE(peer, 0);

    char buffer[8] = {};
    errno = 0;
    EXPECT_EQ(korvos::socket_read(fd, buffer, sizeof buffer, false), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << errno;
    EXPECT_EQ(korvos::wait_readable(fd, 0), 0);

    ASSERT_EQ(::write(peer, "abcdef", 6), 6);
    EXPECT_EQ(korvos::wait_readable(fd, 3000), 1);
    // A peek leaves the bytes queued for the next read.
    EXPECT_EQ(korvos::socket_read(fd, buffer, 4, true), 4);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(korvos::socket_read(fd, buffer, sizeof buffer, false), 6);
    EXPECT_EQ(std::string(buffer, 6), "abcdef");

    // The end of the stream reads as 0.
    ::close(peer);
    EXPECT_EQ(korvos::wait_readable(fd, 3000), 1);
    EXPECT_EQ(korvos::socket_read(fd, buffer, sizeof buffer, false), 0);
    korvos::close_fd(fd);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

TEST(Module, TcpConnectFailuresGiveMinusOne) {
    // A port nobody listens on: take one from the system, then let it go.
    int closed_port;
    {
        Listener gone;
        ASSERT_GT(gone.port, 0);
        closed_port = gone.port;
    }
    const std::string refused = std::to_string(closed_port);
    struct Case {
        const char* host;
        const char* port;
    } cases[] = {
        {"127.0.0.1", refused.c_str()},
        {"127.0.0.1", "no-such-service-name"},
    };
    for (const Case& c : cases) EXPECT_EQ(korvos::tcp_connect(c.host, c.port, 3000), -1) << c.host << ':' << c.port;
}

}  // namespace
