// Test support: the driver library loaded as the host loads it, the host's
// messages captured, the host state the drivers ask before connecting.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "controlsurface/csdriver.h"

namespace cstest {

// The host's state 4, which the drivers ask with KorvServices krrv_state (4)
// before every connection attempt (0: they may connect).  Kept by the
// KorvServices stand-in the drivers link.
void set_host_state(int value);
// How many times the drivers have asked it in this process, and a wait until
// they have asked `count` times in all (false when the limit passed first).
long host_state_calls();
bool wait_host_state_calls(long count, std::chrono::milliseconds limit = std::chrono::seconds(60));

// A driver library opened with dlopen(RTLD_NOW | RTLD_LOCAL) from the build's
// binary folder, once per process.
struct DriverLib {
    void* handle = nullptr;
    CSDriverInitFn init = nullptr;
    CSDriverPollFn poll = nullptr;
    CSDriverTextFn text = nullptr;
    CSDriverExitFn exit = nullptr;
    std::string error;

    static DriverLib& get(const std::string& file_name);
};

// Every message of the host's message functions, from any thread.
class MessageLog {
public:
    MessageLog();
    ~MessageLog();
    void clear();
    int count(const std::string& part);
    bool wait_for(const std::string& part, int times = 1, std::chrono::milliseconds limit = std::chrono::seconds(60));
    std::string all();
    // The messages of one level (KR_MSG_WARN, ...), in order.
    std::vector<std::string> at_level(int level);

private:
    static void sink(int level, const char* text, void* user);
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<int> levels_;
};

// A test of one driver library: the library must have loaded, the host lets
// the drivers connect, and a driver still started is stopped after the test.
class DriverTest : public ::testing::Test {
protected:
    explicit DriverTest(const std::string& file_name) : lib(DriverLib::get(file_name)) {}
    void SetUp() override {
        ASSERT_TRUE(lib.error.empty()) << lib.error;
        set_host_state(0);
    }
    void TearDown() override {
        if (started) lib.exit();
        set_host_state(0);
    }
    // Starts the driver with these options (a null pair ends them); it must
    // take them.
    void init(const CSDriverOption* options) {
        ASSERT_EQ(lib.init(options), 1);
        started = true;
    }
    void stop() {
        lib.exit();
        started = false;
    }

    // How the driver answers misuse, by the messages it logs.
    struct Misuse {
        std::string not_running;                  // exit before any start
        std::vector<std::string> no_options;      // started with an empty list
        std::string already_running;              // a second start
        std::vector<CSDriverOption> bad;          // malformed options, ending with a null pair
        std::vector<std::string> bad_messages;    // one for each malformed option
    };
    // Calls before any start do nothing; an empty list, malformed values and
    // a null list still start the driver; a second start is refused.  Each
    // message is logged once.
    void expect_misuse_answered(const Misuse& m);

    DriverLib& lib;
    MessageLog log;
    bool started = false;
};

// Polls until `count` events arrived (or the limit passed); returns them.
std::vector<CSDriverEvent> collect(DriverLib& lib, size_t count,
                                   std::chrono::milliseconds limit = std::chrono::seconds(60));
// Polls everything waiting now, poll by poll (the sizes of the runs in `runs`).
std::vector<CSDriverEvent> drain(DriverLib& lib, std::vector<int>* runs = nullptr);

// What the panel receives: a screen-text message (field padded to 24 blanks)
// and everything a driver sends right after it connects.
std::vector<uint8_t> screen_message(uint8_t position, std::string field);
std::vector<uint8_t> greeting_bytes();

inline int32_t button(int index) { return cs_event_code(CS_EVENT_BUTTON, index); }
inline int32_t relative(int index) { return cs_event_code(CS_EVENT_RELATIVE, index); }

// A poll gives no events and leaves the caller's pointer as it was.
void expect_no_events(DriverLib& lib);

// With the link up, one thread presses panel controls (`press(i)`, once a
// millisecond) while another sends texts to `positions` screen positions and
// polls; `stop` must end the driver within 2.5 s, after which nothing is
// polled.
void expect_prompt_exit_under_traffic(DriverLib& lib, int positions, const std::function<void(int)>& press,
                                      const std::function<void()>& stop);

// Milliseconds a call takes.
template <class F>
long long timed_ms(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace cstest

inline bool operator==(const CSDriverEvent& a, const CSDriverEvent& b) {
    return a.reserved == b.reserved && a.code == b.code && a.value == b.value;
}
