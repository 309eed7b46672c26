// Surfdrv_SpectrumUSB: the MCS-Spectrum panel on a serial port.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "korvcore/korvcore.h"
#include "spectrum_panel.h"

namespace csd {
namespace {

// The option record.  Every line setting the host leaves out keeps the
// port's current value.
struct SpectrumSerialOptions {
    int serial_number = 0;  // not read
    char* com_port = nullptr;
    SerialLineSettings line;
    int idle_timeout = 0;  // not read
};

// With serial set, this link purges on stop, reports line errors and uses the serial message
// texts; diagnostics and peer-closed lines both go to standard output.
constexpr LinkProfile kProfile{
    &stdout_diag, &stdout_diag, true, "Already have a comm file open\n",
    "JLCooper_MCS_Spectrum Read", "JLCooper_MCS_Spectrum Write", &SpectrumDriver::received,
};
constexpr DriverConfig kConfig{"JLCooper_MCS_Spectrum", "JLCoopper thread starting...", 5000, 3000};

class SerialDriver : public SpectrumDriver {
public:
    SerialDriver() : SpectrumDriver(kConfig, kProfile) {}

protected:
    void* make_options(const CSDriverOption* options) override {
        auto* o = new (std::nothrow) SpectrumSerialOptions;
        if (!o) return nullptr;
        // Walks the list up to the first null key. Unknown keys are ignored, and a repeated key
        // overrides the earlier one, so a later bad value of a line setting clears its has_ flag
        // again.
        for (const CSDriverOption* e = options; e && e->key; ++e) {
            const char* k = e->key;
            SerialLineSettings& l = o->line;
            if (!std::strcmp(k, "serial_number")) {
                option_int(k, e->value, &o->serial_number);
            } else if (!std::strcmp(k, "com_port")) {
                std::free(o->com_port);
                // The previous copy is freed first, so a repeated com_port does not leak; a null
                // value clears the port.
                o->com_port = e->value ? strdup(e->value) : nullptr;
            } else if (!std::strcmp(k, "baudrate")) {
                // has_baudrate records whether the value parsed, so a bad value leaves the port's
                // baud rate as it is.
                l.has_baudrate = option_int(k, e->value, &l.baudrate);
            } else if (!std::strcmp(k, "stopbits")) {
                l.has_stopbits = option_int(k, e->value, &l.stopbits);
            } else if (!std::strcmp(k, "bytesize")) {
                l.has_bytesize = option_int(k, e->value, &l.bytesize);
            } else if (!std::strcmp(k, "parity")) {
                l.has_parity = option_int(k, e->value, &l.parity);
            } else if (!std::strcmp(k, "flowcontrol")) {
                l.has_flowcontrol = option_int(k, e->value, &l.flowcontrol);
            } else if (!std::strcmp(k, "idle_timeout")) {
                option_int(k, e->value, &o->idle_timeout);
            }
        }
        // A missing port only warns: the record is still returned, and obtain then returns no
        // channel.
        if (!o->com_port || !*o->com_port)
            msgwarn("JLC: no \"com_port\" option given; the driver has no port to open");
        return o;
    }

    void free_options(void* options) override {
        auto* o = static_cast<SpectrumSerialOptions*>(options);
        // Tolerates a null record, which make_options returns when allocation fails.
        if (!o) return;
        std::free(o->com_port);
        delete o;
    }

    // *fatal is left untouched, so neither a missing port nor a failed open is reported as fatal.
    std::unique_ptr<Channel> obtain(void* options, bool*) override {
        auto* o = static_cast<SpectrumSerialOptions*>(options);
        if (!o->com_port || !*o->com_port) return nullptr;
        int error = 0;
        std::unique_ptr<Channel> port = open_serial_port(o->com_port, &error);
        if (!port) msgwarn("JLC: Failed to open COM port: '%s'", o->com_port);
        return port;
    }

    bool prepare(Channel& channel, void* options, const StopSignal&) override {
        auto* o = static_cast<SpectrumSerialOptions*>(options);
        // Maps the setup result to a diagnostic; every failure returns false.
        switch (setup_serial_port(channel, o->line)) {
        case SerialSetup::Ok:
            return true;
        case SerialSetup::NotATerminal:
            stdout_diag("File handle is not a comm handle.\n");
            return false;
        case SerialSetup::BadSettings:
            stdout_diag("failed to set commstate\n");
            return false;
        }
        // Reached only for a value outside the enum.
        return false;
    }

    void opened(void*) override { send_greeting(); }

    void open_failed(void* options) override {
        msgwarn("JLC: Failed to communicate on COM port: '%s'", static_cast<SpectrumSerialOptions*>(options)->com_port);
    }
};

// Constructing this object makes it the g_driver that SpectrumDriver::received feeds.
SerialDriver g_serial;

}  // namespace
}  // namespace csd

extern "C" {

int CSDriverInit(const CSDriverOption* options) { return csd::g_serial.Init(options); }
int CSDriverPoll(CSDriverEvent** events) { return csd::g_serial.Poll(events); }
// The first argument is ignored and position is the screen line: 0 is the first, any other the
// second. A null text sends nothing, and 0 is returned either way.
int CSDriverText(void*, const char* text, int position) {
    csd::g_serial.send_panel_text(text, position);
    return 0;
}
int CSDriverExit() { return csd::g_serial.Exit(); }

}  // extern "C"
