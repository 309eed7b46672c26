// The frame every control-surface driver is built on: the four entry points'
// common work, the event ring, and the driver thread that keeps a link to
// the panel open, re-opening it after the retry interval when it drops.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "controlsurface/csdriver.h"
#include "korvcore/korvcore.h"
#include "event_ring.h"
#include "link.h"
#include "transport.h"

namespace csd {

struct DriverConfig {
    const char* thread_name;
    const char* start_line;  // written with msginfo when the driver thread starts
    int retry_ms;            // pause between connection attempts
    int join_ms;             // how long CSDriverExit waits for the driver thread
    const char* tag = "JLC";       // the driver's name at the start of its messages to the host
    bool yield_after_start = true;  // CSDriverInit yields once after starting the thread
};

class DriverFrame {
public:
    DriverFrame(const DriverConfig& config, const LinkProfile& profile) : config_(config), link_(profile) {}
    virtual ~DriverFrame() = default;

    int Init(const CSDriverOption* options);
    int Poll(CSDriverEvent** events) { return ring_.poll(events); }
    int Exit();

    EventRing& ring() { return ring_; }
    CCommunication& link() { return link_; }

protected:
    // The driver's option record from the host's list; null when it cannot
    // be made (the driver then does not start).
    virtual void* make_options(const CSDriverOption* options) = 0;
    virtual void free_options(void* options) = 0;
    // A handle for one connection attempt, or null (no attempt, no wait).
    // Setting *fatal ends the driver thread for good.
    virtual std::unique_ptr<Channel> obtain(void* options, bool* fatal) = 0;
    // The driver's own set-up of a fresh handle; false fails the attempt.
    virtual bool prepare(Channel& channel, void* options, const StopSignal& stop) = 0;
    // Called after each attempt that obtained a handle.
    virtual void opened(void* options) = 0;
    virtual void open_failed(void* options) = 0;
    // Called when a new link is about to start (input state is reset here).
    virtual void link_starting() {}
    // Called on the driver thread when it starts, before its first attempt.
    virtual void thread_starting(void* /*options*/) {}

private:
    struct Run;
    static int driver_thread(void* argument);

    const DriverConfig& config_;
    EventRing ring_;
    CCommunication link_;
    std::mutex api_mutex_;  // Init and Exit one at a time
    std::shared_ptr<Run> run_;
    int thread_id_ = -1;
    int stuck_thread_id_ = -1;  // a driver thread that did not end in time
};

// Formats a link diagnostic (at most 511 bytes) and writes it to the
// process's standard output; the serial and HID links report this way.
void stdout_diag(const char* format, ...) KR_PRINTF(1, 2);

// Reads a whole decimal number (an int32, blanks after it allowed); false,
// with a warning that starts with `tag` and names the key, when the value is
// missing or not a number.
bool parse_option_int(const char* tag, const char* key, const char* value, int* out);

}  // namespace csd
