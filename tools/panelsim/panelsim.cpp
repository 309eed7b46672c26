/*
 * Implements the simulated panel: builders for its 3-byte messages, a Recorder that splits the
 * driver's bytes into F0..F7 messages and keeps a two-line screen model, and two transports.
 * PtyPanel and TcpPanel each run one background thread that reads the driver's bytes and passes
 * them to Panel::record, which feeds the shared Recorder under mutex_ and wakes waiters on
 * changed_. A new driver session resets the record and raises connections_. Other threads call
 * send() to talk to the driver and inspect() or wait_until() to look at the record. Each thread
 * blocks in poll() and is stopped by a byte written to its wake_ pipe, so hang_up() or
 * stop_listening() must run before the descriptors it polls are closed.
 */
#include "panelsim.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace panelsim {

// Press and release differ only in the second byte; the button number is cast to a byte, so 256
// would be sent as 0.
Bytes press(int button) { return {0x80, 0x00, static_cast<uint8_t>(button)}; }
Bytes release(int button) { return {0x80, 0x01, static_cast<uint8_t>(button)}; }
// Steps are sent as 7-bit two's complement: -1 & 0x7F gives 0x7F, -64 gives 0x40 and 63 gives
// 0x3F; values outside -64..63 wrap into the same 7 bits.
Bytes turn(int control, int steps) {
    return {0x80, static_cast<uint8_t>(control), static_cast<uint8_t>(steps & 0x7F)};
}

// Joins bytes as uppercase two-digit hex with single spaces between them, e.g. {0xF0, 0x07} gives
// "F0 07"; an empty vector gives an empty string.
std::string hex(const Bytes& bytes) {
    std::string out;
    char b[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // b holds a space, two digits and the terminator, the most one byte can print.
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
        out += b;
    }
    return out;
}

// ---- Recorder --------------------------------------------------------------

void Recorder::feed(const uint8_t* data, size_t size) {
    // raw_ keeps every byte, stray ones included, before any parsing.
    raw_.insert(raw_.end(), data, data + size);
    for (size_t i = 0; i < size; ++i) {
        uint8_t c = data[i];
        // An F0 always starts a new message; if one was already open, its bytes so far (e.g. F0 15
        // 28, three bytes) are counted as stray and dropped.
        if (c == 0xF0) {
            if (in_message_) stray_ += current_.size();  // an unfinished message
            current_.assign(1, c);
            in_message_ = true;
        } else if (in_message_) {
            current_.push_back(c);
            if (c == 0xF7) message_done();
        } else {
            // Bytes between an F7 and the next F0 belong to no message.
            ++stray_;
        }
    }
}

void Recorder::message_done() {
    in_message_ = false;
    const Bytes& m = current_;
    // Screen text: F0 15 28 01 position length <text> F7.
    if (m.size() >= 7 && m[1] == 0x15 && m[2] == 0x28 && m[3] == 0x01 && m.size() == 7u + m[5]) {
        int position = m[4];
        int line = position >= 64 ? 1 : 0;
        int column = (position % 64) >= 32 ? kLineWidth / 2 : 0;
        for (int i = 0; i < m[5] && column + i < kLineWidth; ++i)
            screen_[line][static_cast<size_t>(column + i)] = static_cast<char>(m[6 + static_cast<size_t>(i)]);
    }
    // Every complete message is logged, screen text or not, and current_ is emptied for the next
    // one.
    messages_.push_back(m);
    current_.clear();
}

// Assigning a fresh Recorder also returns the screen to blanks along with the log and the stray
// count.
void Recorder::clear() { *this = Recorder(); }

int Recorder::init_count() const {
    // Only exact byte-for-byte matches of this seven-byte message count; any other length or
    // content is not an init.
    static const Bytes init = {0xF0, 0x15, 0x28, 0x04, 0x03, 0x03, 0xF7};
    int n = 0;
    for (const Bytes& m : messages_) n += m == init;
    return n;
}

int Recorder::text_count() const {
    int n = 0;
    // Counts messages longer than four bytes whose fourth byte is 01, whatever their other header
    // bytes.
    for (const Bytes& m : messages_) n += m.size() > 4 && m[3] == 0x01;
    return n;
}

std::string Recorder::line(int index) const { return screen_[index ? 1 : 0]; }

// ---- Panel -----------------------------------------------------------------

bool Panel::wait_until(const std::function<bool(const Recorder&)>& done, std::chrono::milliseconds limit) {
    // wait_for with a predicate checks done before waiting and after each wakeup and returns its
    // last result, so false means the limit passed with done still false.
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return done(recorder_); });
}

void Panel::inspect(const std::function<void(const Recorder&)>& look) {
    std::lock_guard<std::mutex> lock(mutex_);
    look(recorder_);
}

void Panel::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    recorder_.clear();
}

int Panel::connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

bool Panel::wait_connections(int count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return connections_ >= count; });
}

void Panel::record(const uint8_t* data, size_t size) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        recorder_.feed(data, size);
    }
    // Notifying after the lock is released lets woken waiters take mutex_ at once.
    changed_.notify_all();
}

void Panel::connected() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A new session starts with an empty record, so messages from an earlier one cannot
        // satisfy a wait for this one.
        recorder_.clear();
        ++connections_;
    }
    changed_.notify_all();
}

namespace {

// Loops until every byte is accepted; returns false on a zero-byte write or on any error other
// than EINTR or EAGAIN.
bool write_all(int fd, const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a closed TCP peer into an EPIPE error instead of SIGPIPE; on a
        // terminal send fails with ENOTSOCK and write is used instead.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // With a full buffer on a non-blocking descriptor, waits up to 100 ms for room and tries
        // again, with no overall limit.
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
        return false;
    }
    return true;
}

// Setting fd to -1 makes a second call a no-op, which lets hang_up and stop_listening run more
// than once.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

// ---- PtyPanel --------------------------------------------------------------

PtyPanel::~PtyPanel() { hang_up(); }

bool PtyPanel::open(const std::string& link_path) {
    // Closing any previous terminal first stops its reader thread, so at most one reader runs.
    hang_up();
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) return false;
    char name[128];
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
        close_fd(master_);
        return false;
    }
    device_ = name;
    // The panel opens the slave itself and keeps it, so the terminal stays up while the driver
    // closes and reopens it.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        close_fd(slave_);
        close_fd(master_);
        return false;
    }
    link_ = link_path;
    if (!link_.empty()) {
        // The link is made under a temporary name and renamed over link_, so the path is replaced
        // in one step; a temp left from an earlier run is unlinked first.
        std::string temp = link_ + ".new";
        ::unlink(temp.c_str());
        if (::symlink(device_.c_str(), temp.c_str()) != 0 || ::rename(temp.c_str(), link_.c_str()) != 0) {
            hang_up();
            return false;
        }
    }
    {
        // The record is reset and the opening counted before the reader starts, so no received
        // byte is lost to the reset.
        std::lock_guard<std::mutex> lock(mutex_);
        recorder_.clear();
        ++connections_;
    }
    reader_ = std::thread([this] { run(); });
    return true;
}

void PtyPanel::run() {
    uint8_t buffer[4096];
    for (;;) {
        pollfd p[2] = {{wake_[0], POLLIN, 0}, {master_, POLLIN, 0}};
        // While held, only the wake pipe is polled, every 10 ms, so the driver's writes stay
        // queued in the terminal and a change of hold_ is seen within that time.
        if (hold_) {
            if (::poll(p, 1, 10) > 0) return;
            continue;
        }
        // The 50 ms limit lets the loop notice hold_ turning on even when nothing arrives.
        if (::poll(p, 2, 50) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any readiness on the wake pipe, such as the byte hang_up writes, ends the thread.
        if (p[0].revents) return;
        if (p[1].revents & POLLIN) {
            ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n > 0) record(buffer, static_cast<size_t>(n));
        } else if (p[1].revents) {
            // No reader on the other side for now; look again shortly.
            pollfd w{wake_[0], POLLIN, 0};
            if (::poll(&w, 1, 10) > 0) return;
        }
    }
}

void PtyPanel::hang_up() {
    // The reader is woken and joined before the descriptors close, so it never polls a closed or
    // reused descriptor.
    if (reader_.joinable()) {
        char c = 1;
        ssize_t r = ::write(wake_[1], &c, 1);
        (void)r;
        reader_.join();
    }
    close_fd(wake_[0]);
    close_fd(wake_[1]);
    close_fd(slave_);
    close_fd(master_);
    if (!link_.empty()) ::unlink(link_.c_str());
}

// Writes to the master side, which the driver reads from the slave; false once the terminal is
// closed.
bool PtyPanel::send(const Bytes& bytes) { return master_ >= 0 && write_all(master_, bytes); }

int PtyPanel::unread_by_driver() {
    int n = 0;
    // FIONREAD on the slave counts bytes queued for the driver; -1 when there is no terminal or
    // the query fails.
    if (slave_ < 0 || ioctl(slave_, FIONREAD, &n) != 0) return -1;
    return n;
}

bool PtyPanel::line_settings(void* termios_out) {
    return slave_ >= 0 && tcgetattr(slave_, static_cast<termios*>(termios_out)) == 0;
}

// ---- TcpPanel --------------------------------------------------------------

TcpPanel::~TcpPanel() { stop_listening(); }

bool TcpPanel::listen(uint16_t port) {
    stop_listening();
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0) return false;
    int on = 1;
    // SO_REUSEADDR lets a restarted panel bind the same port while old connections linger.
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // With port 0 the kernel picks a free port; getsockname then reads the port actually bound,
    // which is stored in port_.
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        // Only the listener is closed here; no thread has been started.
        close_fd(listener_);
        return false;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
    return true;
}

void TcpPanel::run() {
    uint8_t buffer[4096];
    for (;;) {
        int client;
        {
            // client_ is read under fd_mutex_ like every other access to it; a copy of -1 makes
            // poll ignore the third entry.
            std::lock_guard<std::mutex> lock(fd_mutex_);
            client = client_;
        }
        pollfd p[3] = {{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}, {client, POLLIN, 0}};
        // Waits with no limit; only the wake pipe, a new connection or client data wakes the
        // thread.
        if (::poll(p, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Wake commands are handled first: 'q' or a failed read ends the thread, and 'd' closes
        // the current connection without touching the record or the count.
        if (p[0].revents) {
            char cmd = 0;
            if (::read(wake_[0], &cmd, 1) != 1 || cmd == 'q') return;
            if (cmd == 'd') {
                std::lock_guard<std::mutex> lock(fd_mutex_);
                close_fd(client_);
            }
            continue;
        }
        if (p[1].revents & POLLIN) {
            // A new connection replaces any current one and, through connected(), clears the
            // record and raises connections_.
            int fresh = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fresh >= 0) {
                {
                    std::lock_guard<std::mutex> lock(fd_mutex_);
                    close_fd(client_);
                    client_ = fresh;
                }
                connected();
            }
            continue;
        }
        // recv returning 0 means the driver closed; any error other than EINTR or EAGAIN also
        // closes the connection, and client_ is closed only while it is still the descriptor that
        // was polled.
        if (client >= 0 && p[2].revents) {
            ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n > 0) {
                record(buffer, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                std::lock_guard<std::mutex> lock(fd_mutex_);
                if (client_ == client) close_fd(client_);
            }
        }
    }
}

void TcpPanel::stop_listening() {
    if (thread_.joinable()) {
        char c = 'q';
        ssize_t r = ::write(wake_[1], &c, 1);
        (void)r;
        thread_.join();
    }
    close_fd(wake_[0]);
    close_fd(wake_[1]);
    close_fd(listener_);
    // client_ is closed under fd_mutex_ so it cannot go away while send() is writing.
    std::lock_guard<std::mutex> lock(fd_mutex_);
    close_fd(client_);
}

// Returns at once when not listening; otherwise asks the thread to close the connection and checks
// has_client every 1 ms, giving up after 1000 tries, about a second.
void TcpPanel::drop_client() {
    if (!thread_.joinable()) return;
    char c = 'd';
    ssize_t r = ::write(wake_[1], &c, 1);
    (void)r;
    // Wait until the connection is gone, so a following has_client() is false.
    for (int i = 0; i < 1000 && has_client(); ++i) ::usleep(1000);
}

bool TcpPanel::has_client() {
    std::lock_guard<std::mutex> lock(fd_mutex_);
    return client_ >= 0;
}

bool TcpPanel::send(const Bytes& bytes) {
    // Holding fd_mutex_ for the whole write keeps run() from closing or replacing client_ in the
    // middle of a message; a blocked write also holds run() at its next lock.
    std::lock_guard<std::mutex> lock(fd_mutex_);
    return client_ >= 0 && write_all(client_, bytes);
}

uint16_t free_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

}  // namespace panelsim
