// Surfdrv_SpectrumTCP: the MCS-Spectrum panel over a TCP connection.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "korvcore/korvcore.h"
#include "spectrum_panel.h"

namespace csd {
namespace {

struct SpectrumTcpOptions {
    bool has_address = false;
    uint32_t ip_address = 0;  // host byte order
    uint32_t gateway = 0;     // not read
    uint32_t netmask = 0;     // not read
    bool has_port = false;
    int port = 0;             // its low 16 bits are used
    int idle_timeout = 0;     // not read
};

// A connection attempt gives up when the panel has not answered within this
// much wall-clock time (51 polls of 400 microseconds).
constexpr int64_t kConnectBoundMicroseconds = 51 * 400;

// Link diagnostics of the TCP driver go to the host's debug messages.
void vmessage(void (*sink)(const char*, ...), const char* format, va_list args) {
    char text[512];
    vsnprintf(text, sizeof text, format, args);
    size_t n = std::strlen(text);
    if (n && text[n - 1] == '\n') text[n - 1] = 0;  // the host ends each message itself
    sink("%s", text);
}
void tcp_diag(const char* format, ...) KR_PRINTF(1, 2);
void tcp_diag(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vmessage(&msgdebug, format, args);
    va_end(args);
}
void tcp_peer_closed(const char* format, ...) KR_PRINTF(1, 2);
void tcp_peer_closed(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vmessage(&msginfo, format, args);
    va_end(args);
}

constexpr LinkProfile kProfile{
    &tcp_diag, &tcp_peer_closed, false, "Already have a seocket open\n",
    "JLCooper_MCS_Spectrum_TCP Read", "JLCooper_MCS_Spectrum_TCP Write", &SpectrumDriver::received,
};
constexpr DriverConfig kConfig{"JLCooper_MCS_Spectrum_TCP", "JLCooper tcp thread starting...", 1000, 30000};

// An address option is stored as inet_addr reads it, in host byte order: a
// text it cannot read is all bits set, which the driver then dials
// (255.255.255.255) like any other address, so the host hears of it through
// the one warning of a panel that cannot be reached.  A null value counts as
// the key left out.
bool option_address(const char* value, uint32_t* out) {
    if (!value) return false;
    *out = inet_addr_host_order(value);
    return true;
}

class TcpDriver : public SpectrumDriver {
public:
    TcpDriver() : SpectrumDriver(kConfig, kProfile) {}

protected:
    void* make_options(const CSDriverOption* options) override {
        auto* o = new (std::nothrow) SpectrumTcpOptions;
        if (!o) return nullptr;
        for (const CSDriverOption* e = options; e && e->key; ++e) {
            const char* k = e->key;
            if (!std::strcmp(k, "ip_address")) {
                o->has_address = option_address(e->value, &o->ip_address);
            } else if (!std::strcmp(k, "gateway")) {
                option_address(e->value, &o->gateway);
            } else if (!std::strcmp(k, "netmask")) {
                option_address(e->value, &o->netmask);
            } else if (!std::strcmp(k, "port")) {
                o->has_port = option_int(k, e->value, &o->port);
            } else if (!std::strcmp(k, "idle_timeout")) {
                option_int(k, e->value, &o->idle_timeout);
            }
        }
        if (!o->has_address) msgwarn("JLC: no usable \"ip_address\" option; the driver cannot connect");
        if (!o->has_port) msgwarn("JLC: no usable \"port\" option; the driver cannot connect");
        failed_ = false;
        return o;
    }

    void free_options(void* options) override { delete static_cast<SpectrumTcpOptions*>(options); }

    std::unique_ptr<Channel> obtain(void*, bool* fatal) override {
        int error = 0;
        std::unique_ptr<Channel> socket = open_tcp_socket(&error);
        if (!socket) {
            msgwarn("JLC: no socket could be made (%x); the driver stops", static_cast<unsigned>(error));
            *fatal = true;
        }
        return socket;
    }

    bool prepare(Channel& channel, void* options, const StopSignal& stop) override {
        auto* o = static_cast<SpectrumTcpOptions*>(options);
        if (!o->has_address || !o->has_port) return false;
        int error = 0;
        switch (connect_tcp(channel, o->ip_address, static_cast<uint16_t>(o->port & 0xFFFF), kConnectBoundMicroseconds,
                            stop, &error)) {
        case ConnectResult::Connected:
            return true;
        case ConnectResult::NonBlockingFailed:
            tcp_diag("ioctlsocket failed to set set socket to non-blocking: %x", static_cast<unsigned>(error));
            return false;
        case ConnectResult::Refused:
            tcp_diag("Unable to Connect: %x", static_cast<unsigned>(error));
            return false;
        case ConnectResult::TimedOut:
        case ConnectResult::Stopped:
            return false;
        }
        return false;
    }

    void opened(void*) override {
        send_greeting();
        if (failed_) {
            msginfo("JLC: RE-Connected to the control surface..");
            failed_ = false;
        }
    }

    void open_failed(void*) override {
        if (!failed_) {
            msgwarn("JLC: Failed to connect to the control surface..");
            failed_ = true;
        }
    }

private:
    bool failed_ = false;  // the last attempt failed (driver thread only, and Init)
};

TcpDriver g_tcp;

}  // namespace
}  // namespace csd

extern "C" {

int CSDriverInit(const CSDriverOption* options) { return csd::g_tcp.Init(options); }
int CSDriverPoll(CSDriverEvent** events) { return csd::g_tcp.Poll(events); }
int CSDriverText(void*, const char* text, int position) {
    csd::g_tcp.send_panel_text(text, position);
    return 0;
}
int CSDriverExit() { return csd::g_tcp.Exit(); }

}  // extern "C"
