// TCP sockets.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "transport_fd.h"

namespace csd {

namespace {

class TcpChannel : public FdChannel {
public:
    using FdChannel::FdChannel;

protected:
    // With flags 0, recv acts like read. A return of 0 from a peer that has closed becomes Closed
    // in read_some.
    long read_once(uint8_t* buffer, size_t capacity) override { return ::recv(fd_, buffer, capacity, 0); }
    // MSG_NOSIGNAL: a peer that has gone gives EPIPE, never SIGPIPE.
    long write_once(const uint8_t* data, size_t size) override { return ::send(fd_, data, size, MSG_NOSIGNAL); }
};

}  // namespace

// The socket is created blocking. connect_tcp switches it to non-blocking before connecting.
std::unique_ptr<Channel> open_tcp_socket(int* error) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        if (error) *error = errno;
        return nullptr;
    }
    return std::make_unique<TcpChannel>(fd);
}

ConnectResult connect_tcp(Channel& socket, uint32_t address, uint16_t port, int64_t bound_microseconds,
                          const StopSignal& stop, int* error) {
    int fd = static_cast<FdChannel&>(socket).fd();
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        if (error) *error = errno;
        return ConnectResult::NonBlockingFailed;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    // A connect that finishes at once, as it can on the loopback address, needs no wait.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return ConnectResult::Connected;
    // An interrupted connect keeps going in the background, so EINTR is waited on just like
    // EINPROGRESS.
    if (errno != EINPROGRESS && errno != EINTR) {
        if (error) *error = errno;
        return ConnectResult::Refused;
    }
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::microseconds(bound_microseconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - clock::now()).count();
        if (left <= 0) {
            if (error) *error = ETIMEDOUT;
            return ConnectResult::TimedOut;
        }
        pollfd p[2] = {{stop.handle(), POLLIN, 0}, {fd, POLLOUT, 0}};
        // The microseconds left are split for ppoll. For example, 1500000 gives {1 s, 500000000
        // ns}.
        timespec wait{static_cast<time_t>(left / 1000000), static_cast<long>(left % 1000000) * 1000};
        int r = ::ppoll(p, 2, &wait, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            if (error) *error = errno;
            return ConnectResult::Refused;
        }
        // A timeout goes back to the top of the loop, where the spent deadline returns TimedOut.
        if (r == 0) continue;
        if (p[0].revents) return ConnectResult::Stopped;
        if (p[1].revents) {
            int so_error = 0;
            socklen_t len = sizeof so_error;
            // Once the socket is writable, SO_ERROR holds the outcome of the background connect: 0
            // for connected, otherwise its errno.
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
            if (so_error == 0) return ConnectResult::Connected;
            if (error) *error = so_error;
            return ConnectResult::Refused;
        }
    }
}

uint32_t inet_addr_host_order(const char* text) {
    return ntohl(inet_addr(text));
}

}  // namespace csd
