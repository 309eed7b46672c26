#include "support.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "korvcore/korvcore.h"
#include "korvservices_standin.h"

namespace cstest {

void set_host_state(int value) { korvservices_standin::set_krrv_state(4, value); }
long host_state_calls() { return korvservices_standin::krrv_state_calls(4); }
bool wait_host_state_calls(long count, std::chrono::milliseconds limit) {
    return korvservices_standin::wait_krrv_state_calls(4, count, static_cast<int>(limit.count()));
}

DriverLib& DriverLib::get(const std::string& file_name) {
    static std::mutex mutex;
    static std::map<std::string, std::unique_ptr<DriverLib>> libs;
    std::lock_guard<std::mutex> lock(mutex);
    // operator[] creates an empty slot on first use; a failed load stays in the map with its
    // error, so later calls return the same failure without trying dlopen again.
    auto& slot = libs[file_name];
    if (slot) return *slot;
    slot = std::make_unique<DriverLib>();
    const char* bin = std::getenv("KORV_BIN_DIR");
    // With KORV_BIN_DIR unset the current folder is used, e.g. "./Surfdrv_SpectrumTCP.so".
    std::string path = std::string(bin ? bin : ".") + "/" + file_name;
    slot->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!slot->handle) {
        const char* e = dlerror();
        slot->error = e ? e : "dlopen failed";
        return *slot;
    }
    slot->init = reinterpret_cast<CSDriverInitFn>(dlsym(slot->handle, "CSDriverInit"));
    slot->poll = reinterpret_cast<CSDriverPollFn>(dlsym(slot->handle, "CSDriverPoll"));
    slot->text = reinterpret_cast<CSDriverTextFn>(dlsym(slot->handle, "CSDriverText"));
    slot->exit = reinterpret_cast<CSDriverExitFn>(dlsym(slot->handle, "CSDriverExit"));
    // Any missing symbol sets error, which DriverTest::SetUp turns into a failed assertion.
    if (!slot->init || !slot->poll || !slot->text || !slot->exit) slot->error = "an entry point is missing";
    return *slot;
}

// The object itself is the sink's user pointer; the destructor unregisters the sink before the
// object goes.
MessageLog::MessageLog() { kr_set_message_sink(&MessageLog::sink, this); }
MessageLog::~MessageLog() { kr_set_message_sink(nullptr, nullptr); }

// lines_ and levels_ grow together, so index i pairs a text with its level; the notify comes after
// the lock is released.
void MessageLog::sink(int level, const char* text, void* user) {
    auto* self = static_cast<MessageLog*>(user);
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.emplace_back(text);
        self->levels_.push_back(level);
    }
    self->changed_.notify_all();
}

void MessageLog::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    levels_.clear();
}

std::vector<std::string> MessageLog::at_level(int level) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (size_t i = 0; i < lines_.size(); ++i)
        if (levels_[i] == level) out.push_back(lines_[i]);
    return out;
}

int MessageLog::count(const std::string& part) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
}

// The predicate is rechecked on each notify and counts matching lines, not occurrences: a line
// holding the part twice counts once. False means the limit passed first.
bool MessageLog::wait_for(const std::string& part, int times, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
        int n = 0;
        for (const auto& l : lines_) n += l.find(part) != std::string::npos;
        return n >= times;
    });
}

std::string MessageLog::all() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
}

// Sleeps 2 ms only after an empty poll; the result can exceed count when one poll overshoots, e.g.
// count 1 and a poll of 3 gives 3 events.
std::vector<CSDriverEvent> collect(DriverLib& lib, size_t count, std::chrono::milliseconds limit) {
    std::vector<CSDriverEvent> got;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        CSDriverEvent* events = nullptr;
        int n = lib.poll(&events);
        if (n > 0)
            got.insert(got.end(), events, events + n);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return got;
}

// Stops at the first poll giving 0 or less; runs records each poll's size, e.g. {3, 2} when the
// ring wraps.
std::vector<CSDriverEvent> drain(DriverLib& lib, std::vector<int>* runs) {
    std::vector<CSDriverEvent> got;
    for (;;) {
        CSDriverEvent* events = nullptr;
        int n = lib.poll(&events);
        if (n <= 0) break;
        if (runs) runs->push_back(n);
        got.insert(got.end(), events, events + n);
    }
    return got;
}

// Header of four bytes, position, length 24, the 24 field bytes, then 0xF7: 31 bytes; resize pads
// a short field and cuts a longer one.
std::vector<uint8_t> screen_message(uint8_t position, std::string field) {
    field.resize(24, ' ');
    std::vector<uint8_t> m;
    m.reserve(31);
    for (uint8_t b : {0xF0, 0x15, 0x28, 0x01}) m.push_back(b);
    m.push_back(position);
    m.push_back(24);
    for (char c : field) m.push_back(static_cast<uint8_t>(c));
    m.push_back(0xF7);
    return m;
}

// A 7-byte message, then screens at 0, 32, 64 and 96: 7 + 4 * 31 = 131 bytes.
std::vector<uint8_t> greeting_bytes() {
    std::vector<uint8_t> all = {0xF0, 0x15, 0x28, 0x04, 0x03, 0x03, 0xF7};
    for (const auto& m : {screen_message(0, "Lumeth"), screen_message(32, ""), screen_message(64, "Connected"),
                          screen_message(96, "")})
        all.insert(all.end(), m.begin(), m.end());
    return all;
}

void expect_no_events(DriverLib& lib) {
    CSDriverEvent sentinel{};
    // The sentinel shows whether the poll wrote the pointer even while returning 0.
    CSDriverEvent* events = &sentinel;
    EXPECT_EQ(lib.poll(&events), 0);
    EXPECT_EQ(events, &sentinel);
}

void expect_prompt_exit_under_traffic(DriverLib& lib, int positions, const std::function<void(int)>& press,
                                      const std::function<void()>& stop) {
    std::atomic<bool> run{true};
    std::thread presser([&] {
        for (int i = 0; run; ++i) {
            press(i);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::thread texter([&] {
        for (int i = 0; run; ++i) {
            lib.text(nullptr, ("frame " + std::to_string(i)).c_str(), i % positions);
            CSDriverEvent* e = nullptr;
            lib.poll(&e);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Both threads still run while stop is timed; run is cleared only afterwards, then both are
    // joined before the last empty poll.
    EXPECT_LT(timed_ms(stop), 2500);
    run = false;
    presser.join();
    texter.join();
    expect_no_events(lib);
}

void DriverTest::expect_misuse_answered(const Misuse& m) {
    expect_no_events(lib);  // before any start
    EXPECT_EQ(lib.text(nullptr, "nobody listens", 0), 0);
    EXPECT_EQ(lib.exit(), 0);
    EXPECT_EQ(log.count(m.not_running), 1);

    CSDriverOption none[] = {{nullptr, nullptr}};
    // An empty list must still start the driver, so the following lib.init is a second start and
    // must return 0.
    ASSERT_NO_FATAL_FAILURE(init(none));
    for (const std::string& message : m.no_options) EXPECT_EQ(log.count(message), 1) << message;
    EXPECT_EQ(lib.init(none), 0);
    EXPECT_EQ(log.count(m.already_running), 1);
    stop();

    ASSERT_NO_FATAL_FAILURE(init(m.bad.data()));
    for (const std::string& message : m.bad_messages) EXPECT_EQ(log.count(message), 1) << message;
    stop();
    ASSERT_NO_FATAL_FAILURE(init(nullptr));
    stop();
}

}  // namespace cstest
