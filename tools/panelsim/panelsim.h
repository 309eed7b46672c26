// A simulated MCS-Spectrum panel for tests and for trying the drivers by hand.
//
// The panel is reached over a pseudo-terminal (PtyPanel: the driver opens the
// terminal's device, or a fixed link to it) or a loopback TCP port
// (TcpPanel: the driver connects to it).  It records what the driver sends,
// splits it into panel messages (init messages and screen texts, keeping a
// model of the two-line screen), and sends presses, releases and control
// moves as the panel's 3-byte messages.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace panelsim {

using Bytes = std::vector<uint8_t>;

// The panel's messages.
Bytes press(int button);
Bytes release(int button);
Bytes turn(int control, int steps);  // control 2..255, steps -64..63

// Splits what the driver sends into system-exclusive messages and keeps the
// screen the panel would show.
class Recorder {
public:
    static constexpr int kLineWidth = 48;

    void feed(const uint8_t* data, size_t size);
    void clear();

    const Bytes& raw() const { return raw_; }                        // every byte received
    const std::vector<Bytes>& messages() const { return messages_; }  // complete F0 .. F7 messages
    size_t stray_bytes() const { return stray_; }                    // bytes outside any message
    int init_count() const;                                          // init messages seen
    int text_count() const;                                          // screen-text messages seen
    // The screen line (0 or 1), 48 characters; blanks where nothing was shown.
    std::string line(int index) const;

private:
    void message_done();
    Bytes raw_;
    Bytes current_;
    bool in_message_ = false;
    std::vector<Bytes> messages_;
    size_t stray_ = 0;
    std::string screen_[2] = {std::string(kLineWidth, ' '), std::string(kLineWidth, ' ')};
};

// What both panels share: the record and waiting for it.
class Panel {
public:
    virtual ~Panel() = default;
    // Sends bytes to the driver; false when no driver is connected.
    virtual bool send(const Bytes& bytes) = 0;
    // Waits until `done` holds for the record (checked under its lock).
    bool wait_until(const std::function<bool(const Recorder&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Runs `look` on the record under its lock.
    void inspect(const std::function<void(const Recorder&)>& look);
    // Forgets what was recorded so far.
    void clear();
    // Number of times a driver connected (TCP) or the terminal was opened.
    int connections();
    // Waits until there were at least `count` connections.
    bool wait_connections(int count, std::chrono::milliseconds limit = std::chrono::seconds(60));

protected:
    void record(const uint8_t* data, size_t size);
    void connected();
    std::mutex mutex_;
    std::condition_variable changed_;
    Recorder recorder_;
    int connections_ = 0;
};

// A panel on a pseudo-terminal.  The driver opens device() or, when a link
// path is given, that path (a symbolic link that follows the terminal when
// hang_up() and open() make a new one).
// The output speed of terminal `fd` in bits per second (any rate); -1 when
// it cannot be read.
int terminal_speed(int fd);

class PtyPanel : public Panel {
public:
    ~PtyPanel() override;
    bool open(const std::string& link_path = "");
    void hang_up();  // closes the terminal: the driver sees the port vanish
    const std::string& device() const { return device_; }
    bool send(const Bytes& bytes) override;
    // Bytes sent to the driver that it has not read yet.
    int unread_by_driver();
    // The terminal's line settings as the driver left them (tcgetattr).
    bool line_settings(void* termios_out);
    // The terminal's output speed in bits per second as the driver set it,
    // any rate included; -1 when it cannot be read.
    int line_speed();
    // While held, the panel reads nothing, so the driver's writes back up.
    void hold_reading(bool hold) { hold_ = hold; }

private:
    void run();
    int master_ = -1;
    int slave_ = -1;  // held open so the terminal stays up between the driver's opens
    int wake_[2] = {-1, -1};
    std::atomic<bool> hold_{false};
    std::string device_;
    std::string link_;
    std::thread reader_;
};

// A panel listening on 127.0.0.1.  One driver connection at a time; a new
// one replaces the old.
class TcpPanel : public Panel {
public:
    ~TcpPanel() override;
    // Listens on `port` (0: a free one); false when it cannot.
    bool listen(uint16_t port = 0);
    uint16_t port() const { return port_; }
    void stop_listening();  // closes the listener and any connection
    void drop_client();     // closes the current connection (peer closed)
    bool send(const Bytes& bytes) override;
    bool has_client();

private:
    void run();
    int listener_ = -1;
    int client_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex fd_mutex_;  // guards client_ between the thread and senders
};

// A port on 127.0.0.1 that was free a moment ago.
uint16_t free_tcp_port();

std::string hex(const Bytes& bytes);

}  // namespace panelsim
