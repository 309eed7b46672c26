// Surfdrv_TangentCP300: the CP-300 panel, a USB HID device.  The driver finds
// the panel by its vendor and product id, turns its input reports into
// button and encoder events and shows the host's texts with output reports.
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "driver_frame.h"
#include "hid_protocol.h"
#include "korvcore/korvcore.h"
#include "transport_hid.h"

namespace csd {
namespace {

// The option record.
struct TangentOptions {
    int vip = 0;           // vendor id
    int pid = 0;           // product id
    int encoder_id = 0;    // tag or-ed into the kind of every event
    int idle_timeout = 0;  // not read
    HidRoots roots;        // where devices are listed, from the environment
};

void received(const uint8_t* data, size_t count);

// The HID link reports its failures as the serial one does: the purges are
// asked for (there is nothing to purge on a raw HID node) and there are no
// lines about a peer closing a connection.
constexpr LinkProfile kProfile{
    &stdout_diag, &stdout_diag, true, "Already have a comm file open\n", "TangentCP300 Read", "TangentCP300 Write", &received,
};
constexpr DriverConfig kConfig{"TangentCP300", "Tangent CP-300 Wave driver starting...", 5000, 30000, "Tangent", false};

// A vendor or product id: read as a decimal number and, when that gives 0,
// again as a hexadecimal one (so "1240", "0x4d8" and "d8" all read).
int option_id(const char* key, const char* value) {
    if (!value) {
        msgwarn("Tangent: option \"%s\" has no value; no panel will match", key);
        return 0;
    }
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(value, &end, 10);
    if (errno == 0 && v == 0) v = std::strtoll(value, &end, 16);
    if (errno == ERANGE || v <= 0 || v > 0xFFFF) {
        msgwarn("Tangent: option \"%s\" is not a USB id: '%s'; no panel will match", key, value);
        return 0;
    }
    return static_cast<int>(v);
}

// A whole decimal number; false, with a warning naming the key, otherwise.
bool option_int(const char* key, const char* value, int* out) { return parse_option_int("Tangent", key, value, out); }

class TangentDriver : public DriverFrame {
public:
    TangentDriver() : DriverFrame(kConfig, kProfile) {}

    // send_hid_text: one output report with the text at (cell, row), posted
    // to the writer when the link has one.
    void send_hid_text(const char* text, int cell, int row) {
        int length = output_length_.load();
        if (length <= 0) return;
        std::vector<uint8_t> report = layout_hid_text(text, cell, row, length);
        link().Post(report.data(), report.size());
    }

    // parse_hid_report: every block the reader receives.
    void parse(const uint8_t* data, size_t count) {
        parser_.feed(data, count, input_length_.load(), &TangentDriver::emit, this);
    }

protected:
    void* make_options(const CSDriverOption* options) override {
        auto* o = new (std::nothrow) TangentOptions;
        if (!o) return nullptr;
        bool has_vip = false, has_pid = false;
        for (const CSDriverOption* e = options; e && e->key; ++e) {
            const char* k = e->key;
            if (!std::strcmp(k, "vip")) {
                o->vip = option_id(k, e->value);
                has_vip = true;
            } else if (!std::strcmp(k, "pid")) {
                o->pid = option_id(k, e->value);
                has_pid = true;
            } else if (!std::strcmp(k, "encoder_id")) {
                option_int(k, e->value, &o->encoder_id);
            } else if (!std::strcmp(k, "idle_timeout")) {
                option_int(k, e->value, &o->idle_timeout);
            }
        }
        if (!has_vip) msgwarn("Tangent: no \"vip\" option given; no panel will match");
        if (!has_pid) msgwarn("Tangent: no \"pid\" option given; no panel will match");
        o->roots = hid_roots_from_environment();
        return o;
    }

    void free_options(void* options) override { delete static_cast<TangentOptions*>(options); }

    void thread_starting(void* options) override {
        // Every button counts as released until the panel says otherwise.
        parser_.reset(static_cast<TangentOptions*>(options)->encoder_id);
    }

    std::unique_ptr<Channel> obtain(void* options, bool*) override {
        auto* o = static_cast<TangentOptions*>(options);
        HidDevice device;
        if (!find_hid_device(o->roots, o->vip, o->pid, &device)) return nullptr;
        input_length_ = device.lengths.input_length;
        output_length_ = device.lengths.output_length;
        path_ = device.path;
        int error = 0;
        std::unique_ptr<Channel> channel = open_hid_device(device, &error);
        if (!channel) msgwarn("Tangent: Failed to open USB/HID Device: '%s'", path_.c_str());
        return channel;
    }

    bool prepare(Channel& channel, void*, const StopSignal&) override {
        if (is_hid_node(channel)) return true;
        stdout_diag("File handle is not a usb hid handle.\n");
        return false;
    }

    void opened(void*) override {}  // the panel gets no greeting

    void open_failed(void*) override {
        msgwarn("Tangent: Failed to communicate on USB/HID Device : '%s'", path_.c_str());
    }

private:
    static void emit(void* user, int32_t code, int32_t value) {
        static_cast<TangentDriver*>(user)->ring().push(code, value);
    }

    HidReportParser parser_;
    std::atomic<int> input_length_{0};   // of the device found last
    std::atomic<int> output_length_{0};
    std::string path_;  // the device node of the current attempt (driver thread only)
};

TangentDriver g_tangent;

void received(const uint8_t* data, size_t count) { g_tangent.parse(data, count); }

}  // namespace
}  // namespace csd

extern "C" {

int CSDriverInit(const CSDriverOption* options) { return csd::g_tangent.Init(options); }
int CSDriverPoll(CSDriverEvent** events) { return csd::g_tangent.Poll(events); }
int CSDriverText(void*, const char* text, int position) {
    csd::g_tangent.send_hid_text(text, position % 5, position / 5);
    return 0;
}
int CSDriverExit() { return csd::g_tangent.Exit(); }

}  // extern "C"
