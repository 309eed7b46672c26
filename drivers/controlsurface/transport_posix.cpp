// The stop signal and the descriptor channel.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>

#include "transport_fd.h"

namespace csd {

// eventfd gives a non-blocking counter that starts at 0. When creation fails, errno is kept in
// error_ and fd_ stays negative. In that case raise and reset do nothing, and raised and wait
// always report false.
StopSignal::StopSignal() {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0) error_ = errno;
}

StopSignal::~StopSignal() {
    if (fd_ >= 0) close(fd_);
}

void StopSignal::raise() {
    if (fd_ < 0) return;
    uint64_t one = 1;
    // The counter only grows while raised; a full counter is still raised.
    ssize_t r = write(fd_, &one, sizeof one);
    (void)r;
}

// One read of an eventfd returns the whole counter and sets it back to 0, so a single reset clears
// any number of raises. On a signal that is not raised, the non-blocking read fails with EAGAIN,
// and that failure is ignored.
void StopSignal::reset() {
    if (fd_ < 0) return;
    uint64_t value = 0;
    ssize_t r = read(fd_, &value, sizeof value);
    (void)r;
}

bool StopSignal::raised() const { return wait(0); }

// The signal counts as raised while the counter is non-zero, because that makes the descriptor
// readable. The time left is worked out again on each pass, so an EINTR does not stretch the total
// wait. For example, wait(0) or a negative value polls with a timeout of 0 and returns at once.
bool StopSignal::wait(int milliseconds) const {
    if (fd_ < 0) return false;
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left < 0) left = 0;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

FdChannel::~FdChannel() {
    if (fd_ >= 0) close(fd_);
}

// Maps an errno value to the fault kind that callers act on. For example, ENXIO gives HandleGone,
// EPIPE gives PeerClosed, and any value not listed gives Other.
IoFault FdChannel::classify(int error) {
    switch (error) {
    case EBADF:
    case EIO:
    case ENXIO:
    case ENODEV:
        return IoFault::HandleGone;
    case ECONNRESET:
    case EPIPE:
    case ENOTCONN:
    case ECONNABORTED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
        return IoFault::PeerClosed;
    default:
        return IoFault::Other;
    }
}

long FdChannel::read_once(uint8_t* buffer, size_t capacity) { return ::read(fd_, buffer, capacity); }

long FdChannel::write_once(const uint8_t* data, size_t size) { return ::write(fd_, data, size); }

IoResult FdChannel::read_some(uint8_t* buffer, size_t capacity, const StopSignal& stop) {
    IoResult result;
    for (;;) {
        // The stop handle is put first and checked first, so a raised stop wins even when data is
        // already waiting. The timeout of -1 means only the stop, data or an error ends the wait.
        pollfd p[2] = {{stop.handle(), POLLIN, 0}, {fd_, POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            result.status = IoStatus::Failed;
            result.error = errno;
            result.fault = classify(errno);
            return result;
        }
        if (p[0].revents) {
            result.status = IoStatus::Stopped;
            return result;
        }
        if (p[1].revents & POLLNVAL) {
            result.status = IoStatus::Failed;
            result.error = EBADF;
            result.fault = IoFault::HandleGone;
            return result;
        }
        if (!p[1].revents) continue;
        long n = read_once(buffer, capacity);
        if (n > 0) {
            result.bytes = static_cast<size_t>(n);
            return result;
        }
        if (n == 0) {
            result.status = IoStatus::Closed;
            return result;
        }
        // Readiness can pass without data (for instance, another reader took it), so EAGAIN after
        // poll means waiting again rather than failing.
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        result.status = IoStatus::Failed;
        result.error = errno;
        result.fault = classify(errno);
        return result;
    }
}

// Writes first and polls only when the descriptor is full. The stop is checked before every
// attempt, so it can end a write partway through. A size of 0 returns the default result without
// any call.
IoResult FdChannel::write_all(const uint8_t* data, size_t size, const StopSignal& stop) {
    IoResult result;
    size_t done = 0;
    while (done < size) {
        if (stop.raised()) {
            result.status = IoStatus::Stopped;
            return result;
        }
        long n = write_once(data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // A return of 0, or EAGAIN/EWOULDBLOCK, falls through to the poll wait below.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            result.status = IoStatus::Failed;
            result.error = errno;
            result.fault = classify(errno);
            return result;
        }
        // Full: wait until the descriptor takes more, or the stop.
        pollfd p[2] = {{stop.handle(), POLLIN, 0}, {fd_, POLLOUT, 0}};
        int r = ::poll(p, 2, -1);
        // An EINTR from poll goes back to the top of the loop and writes again.
        if (r < 0 && errno != EINTR) {
            result.status = IoStatus::Failed;
            result.error = errno;
            result.fault = classify(errno);
            return result;
        }
        if (r > 0 && p[0].revents) {
            result.status = IoStatus::Stopped;
            return result;
        }
        // An error state without POLLOUT ends the write. POLLNVAL becomes EBADF and POLLERR
        // becomes EIO, both HandleGone, while POLLHUP is reported as PeerClosed.
        if (r > 0 && (p[1].revents & (POLLERR | POLLHUP | POLLNVAL)) && !(p[1].revents & POLLOUT)) {
            result.status = IoStatus::Failed;
            result.error = (p[1].revents & POLLNVAL) ? EBADF : EIO;
            result.fault = classify(result.error);
            if (p[1].revents & POLLHUP) result.fault = IoFault::PeerClosed;
            return result;
        }
    }
    return result;
}

// The flush makes each text appear at once, even when stdout is a pipe or file and so is fully
// buffered.
void write_stdout(const char* text) {
    fputs(text, stdout);
    fflush(stdout);
}

}  // namespace csd
