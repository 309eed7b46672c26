// The operating-system side of a panel link, behind an interface the driver
// frame uses without touching the system itself: a stop signal every wait
// wakes on, and a channel (serial port or socket) that reads and writes
// while watching the stop signal.  Implemented in the transport_*.cpp files,
// the only files of the drivers that call the operating system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace csd {

// A manual-reset signal: once raised it stays raised until reset, and every
// wait of a channel that is given it returns.
class StopSignal {
public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    bool valid() const { return fd_ >= 0; }
    int error() const { return error_; }  // why it could not be made
    void raise();
    void reset();
    bool raised() const;
    // Sleeps until the signal is raised or `milliseconds` have passed;
    // true when raised.
    bool wait(int milliseconds) const;
    int handle() const { return fd_; }

private:
    int fd_ = -1;
    int error_ = 0;
};

enum class IoStatus {
    Ok,       // data moved
    Stopped,  // the stop signal was raised
    Closed,   // the other side ended the stream (a read of no bytes)
    Failed,   // an error; see IoResult::fault and error
};

enum class IoFault {
    None,
    HandleGone,  // the device or handle is no longer there
    PeerClosed,  // the other side reset or closed the connection
    Other,
};

struct IoResult {
    IoStatus status = IoStatus::Ok;
    IoFault fault = IoFault::None;
    int error = 0;     // the system's error number of a failure
    size_t bytes = 0;  // bytes read
};

// Error flags of a serial line, as the driver reports them.
enum : unsigned {
    kLineOverrun = 0x0002,
    kLineParity = 0x0004,
    kLineFrame = 0x0008,
    kLineBreak = 0x0010,
};

class Channel {
public:
    virtual ~Channel() = default;
    // Waits for input (or the stop signal) and reads up to `capacity` bytes.
    virtual IoResult read_some(uint8_t* buffer, size_t capacity, const StopSignal& stop) = 0;
    // Writes all bytes, waiting as needed; a stop ends it early.
    virtual IoResult write_all(const uint8_t* data, size_t size, const StopSignal& stop) = 0;
    // Drops pending input or output (serial ports; nothing for sockets).
    virtual void purge_input() {}
    virtual void purge_output() {}
    // Line errors seen since the last call (serial ports), kLine* flags.
    virtual unsigned take_line_errors() { return 0; }
};

// ---- serial port ----------------------------------------------------------

// Line settings as the host gives them (Windows-style codes); a setting the
// host left out keeps the port's current value.
struct SerialLineSettings {
    bool has_baudrate = false;
    int baudrate = 0;
    bool has_stopbits = false;
    int stopbits = 0;  // 0 one, 1 one and a half, 2 two
    bool has_bytesize = false;
    int bytesize = 0;
    bool has_parity = false;
    int parity = 0;  // 0 none, 1 odd, 2 even, 3 mark, 4 space
    bool has_flowcontrol = false;
    int flowcontrol = 0;  // RTS: 0 off, 1 on, 2 handshake, 3 toggle
};

enum class SerialSetup {
    Ok,
    NotATerminal,  // the name is not a serial device
    BadSettings,   // the line settings could not be applied
};

// Opens the serial device `path` for exclusive use without waiting; null and
// *error set when it cannot be opened.
std::unique_ptr<Channel> open_serial_port(const std::string& path, int* error);
// Checks that the channel is a terminal and applies raw mode, the line
// settings, no software flow control and the read time-outs.
SerialSetup setup_serial_port(Channel& port, const SerialLineSettings& settings);

// ---- TCP ------------------------------------------------------------------

// A TCP socket not yet connected; null and *error set when none can be made.
std::unique_ptr<Channel> open_tcp_socket(int* error);

enum class ConnectResult {
    Connected,
    NonBlockingFailed,  // the socket could not be made non-blocking
    Refused,            // the connection failed (error set)
    TimedOut,           // no answer within the bound
    Stopped,            // the stop signal was raised while waiting
};
// Connects to IPv4 `address`:`port` (host byte order) without blocking,
// waiting at most `bound_microseconds` of wall-clock time and waking at once
// on `stop`.  *error receives the system's error number of a failure.
ConnectResult connect_tcp(Channel& socket, uint32_t address, uint16_t port, int64_t bound_microseconds,
                          const StopSignal& stop, int* error);

// An IPv4 address text read as the platform's inet_addr reads it, in host
// byte order: one to four numbers separated by dots, each decimal, octal
// (leading 0) or hexadecimal (leading 0x), the last filling the remaining
// bytes ("127.1", "0x7f000001", "0177.0.0.1", "2130706433"); a text it
// cannot read gives all bits set (0xFFFFFFFF).  `text` is not null.
uint32_t inet_addr_host_order(const char* text);

// ---- diagnostics ----------------------------------------------------------

// Writes one diagnostic line to the process's standard output.
void write_stdout(const char* text);

}  // namespace csd
