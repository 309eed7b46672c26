// Serial ports through termios.
#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "transport_fd.h"
#include "transport_serial_rate.h"

namespace csd {

namespace {

class SerialChannel : public FdChannel {
public:
    using FdChannel::FdChannel;

    void purge_input() override { tcflush(fd_, TCIFLUSH); }
    void purge_output() override { tcflush(fd_, TCOFLUSH); }

    unsigned take_line_errors() override {
        serial_icounter_struct now{};
        if (ioctl(fd_, TIOCGICOUNT, &now) != 0) return 0;  // not a UART (a pseudo-terminal, a USB modem)
        unsigned flags = 0;
        if (have_counts_) {
            if (now.frame != counts_.frame) flags |= kLineFrame;
            if (now.overrun != counts_.overrun || now.buf_overrun != counts_.buf_overrun) flags |= kLineOverrun;
            if (now.parity != counts_.parity) flags |= kLineParity;
            if (now.brk != counts_.brk) flags |= kLineBreak;
        }
        counts_ = now;
        have_counts_ = true;
        return flags;
    }

private:
    serial_icounter_struct counts_{};
    bool have_counts_ = false;
};

bool baud_constant(int rate, speed_t* out) {
    static const struct {
        int rate;
        speed_t code;
    } table[] = {
        {50, B50},         {75, B75},           {110, B110},         {134, B134},         {150, B150},
        {200, B200},       {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
        {2400, B2400},     {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
        {57600, B57600},   {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000}, {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    for (const auto& e : table) {
        if (e.rate == rate) {
            *out = e.code;
            return true;
        }
    }
    return false;
}

}  // namespace

std::unique_ptr<Channel> open_serial_port(const std::string& path, int* error) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = errno;
        return nullptr;
    }
    // The port is the driver's alone while it holds it.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (error) *error = errno;
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<SerialChannel>(fd);
}

SerialSetup setup_serial_port(Channel& port, const SerialLineSettings& s) {
    int fd = static_cast<FdChannel&>(port).fd();
    if (!isatty(fd)) return SerialSetup::NotATerminal;
    termios t{};
    if (tcgetattr(fd, &t) != 0) return SerialSetup::BadSettings;

    // A serial port carries bytes unchanged: no line editing, echo, signals,
    // character translation or software flow control.
    cfmakeraw(&t);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cflag |= CLOCAL | CREAD;
    // Reads return as soon as any byte is there.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;

    // A rate of the standard table goes in with the other settings; any
    // other positive rate is set on its own once they are in place.
    bool other_rate = false;
    if (s.has_baudrate) {
        if (s.baudrate <= 0) return SerialSetup::BadSettings;
        speed_t code;
        if (baud_constant(s.baudrate, &code)) {
            cfsetispeed(&t, code);
            cfsetospeed(&t, code);
        } else {
            other_rate = true;
        }
    }
    int bytesize = s.has_bytesize ? (s.bytesize & 0xFF) : -1;
    if (s.has_bytesize) {
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
        switch (bytesize) {
        case 5: t.c_cflag |= CS5; break;
        case 6: t.c_cflag |= CS6; break;
        case 7: t.c_cflag |= CS7; break;
        case 8: t.c_cflag |= CS8; break;
        default: return SerialSetup::BadSettings;
        }
    }
    if (s.has_stopbits) {
        switch (s.stopbits & 0xFF) {
        case 0: t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB); break;
        case 1:  // one and a half: the UART gives it for two stop bits at five data bits only
            if ((t.c_cflag & CSIZE) != CS5) return SerialSetup::BadSettings;
            t.c_cflag |= CSTOPB;
            break;
        case 2: t.c_cflag |= CSTOPB; break;
        default: return SerialSetup::BadSettings;
        }
    }
    if (s.has_parity) {
        t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
        switch (s.parity & 0xFF) {
        case 0: break;
        case 1: t.c_cflag |= PARENB | PARODD; break;
        case 2: t.c_cflag |= PARENB; break;
        case 3: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
        case 4: t.c_cflag |= PARENB | CMSPAR; break;
        default: return SerialSetup::BadSettings;
        }
    }
    int rts = -1;  // leave the line alone
    if (s.has_flowcontrol) {
        int mode = s.flowcontrol & 3;
        if (mode == 2)
            t.c_cflag |= CRTSCTS;
        else
            t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
        // Without a half-duplex toggle in termios, "toggle" keeps RTS raised.
        if (mode == 0) rts = 0;
        if (mode == 1 || mode == 3) rts = 1;
    }
    if (tcsetattr(fd, TCSANOW, &t) != 0) return SerialSetup::BadSettings;
    if (other_rate && !set_any_serial_rate(fd, s.baudrate)) return SerialSetup::BadSettings;
    if (rts >= 0) {
        int bit = TIOCM_RTS;
        ioctl(fd, rts ? TIOCMBIS : TIOCMBIC, &bit);  // devices without modem lines refuse; that is fine
    }
    return SerialSetup::Ok;
}

}  // namespace csd
