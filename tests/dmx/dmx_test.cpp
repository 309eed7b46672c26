// Tests of the DMX512 output library with the simulated FTDI back end
// (KORV_FTDI_SIMULATE): listing, line set-up, frames byte for byte, refresh
// rate, stopping and the adapter errors.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dmx_usb.h"
#include "korvcore/korvcore.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex g_messages_lock;
std::vector<std::string> g_errors;

void capture(int level, const char* text, void*) {
    std::lock_guard<std::mutex> lock(g_messages_lock);
    if (level == KR_MSG_ERROR) g_errors.push_back(text);
}

std::vector<std::string> errors() {
    std::lock_guard<std::mutex> lock(g_messages_lock);
    return g_errors;
}

// Polls until `done` holds, at most a minute (a sanitizer build on a busy
// machine is slow); false when it never did.
bool eventually(const std::function<bool()>& done) {
    auto limit = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < limit) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The complete lines of an adapter's log.
std::vector<std::string> log_lines(const fs::path& adapter) {
    std::string text = read_file(adapter / "log");
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

// Times (ns) of the adapter's successful writes.
std::vector<int64_t> write_times(const fs::path& adapter) {
    std::vector<int64_t> times;
    for (const std::string& line : log_lines(adapter)) {
        unsigned size;
        long long ns;
        if (std::sscanf(line.c_str(), "write %u %lld", &size, &ns) == 2) times.push_back(ns);
    }
    return times;
}

// The frames written so far (whole ones).
std::vector<std::string> frames(const fs::path& adapter) {
    std::string bytes = read_file(adapter / "frames");
    std::vector<std::string> result;
    for (size_t i = 0; i + 512 <= bytes.size(); i += 512) result.push_back(bytes.substr(i, 512));
    return result;
}

bool has_line(const fs::path& adapter, const std::string& wanted) {
    for (const std::string& line : log_lines(adapter)) {
        if (line == wanted) return true;
    }
    return false;
}

// A simulation folder with the given adapters (serial number, description),
// set as KORV_FTDI_SIMULATE; the adapter list is destroyed at the end.
class Dmx : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/dmx-test-XXXXXX";
        root_ = mkdtemp(pattern);
        setenv("KORV_FTDI_SIMULATE", root_.c_str(), 1);
        {
            std::lock_guard<std::mutex> lock(g_messages_lock);
            g_errors.clear();
        }
        kr_set_message_sink(capture, nullptr);
    }
    void TearDown() override {
        DMX_USB_Devices::Destroy();
        kr_set_message_sink(nullptr, nullptr);
        unsetenv("KORV_FTDI_SIMULATE");
        fs::remove_all(root_);
    }
    fs::path adapter(const std::string& serial, const std::string& description) {
        fs::create_directory(root_ / serial);
        write_file(root_ / serial / "description", description + "\n");
        return root_ / serial;
    }
    DMX_USB_Devices& listed() {
        DMX_USB_Devices& devices = DMX_USB_Devices::GetInstance();
        EXPECT_TRUE(devices.RefreshDeviceList());
        return devices;
    }
    // Starts the adapter and waits for its first frame.
    void start(DMX_USB_Device* device, const fs::path& folder) {
        ASSERT_TRUE(device->Start());
        ASSERT_TRUE(eventually([&] { return !write_times(folder).empty(); }));
    }

    fs::path root_;
};

TEST_F(Dmx, ListsTheAdaptersInOrderAndSkipsUnreadableOnes) {
    adapter("B200", "Second interface");
    adapter("A100", "First interface");
    fs::path broken = adapter("C300", "Unreadable");
    write_file(broken / "fail-strings", "");
    adapter("D400", std::string(80, 'x'));  // longer than the 64-byte field

    DMX_USB_Devices& devices = listed();
    ASSERT_EQ(devices.GetDeviceCount(), 3);
    EXPECT_STREQ(devices.GetDevice(0)->GetSerialNumber(), "A100");
    EXPECT_STREQ(devices.GetDevice(0)->GetDescription(), "First interface");
    EXPECT_STREQ(devices.GetDevice(1)->GetSerialNumber(), "B200");
    EXPECT_EQ(std::string(devices.GetDevice(2)->GetDescription()), std::string(63, 'x'));
    EXPECT_EQ(devices.GetDevice(-1), nullptr);
    EXPECT_EQ(devices.GetDevice(3), nullptr);
    EXPECT_EQ(&devices, &DMX_USB_Devices::GetInstance());

    // A new adapter: idle, 40 frames a second, no user index, no data taken.
    DMX_USB_Device* device = devices.GetDevice(0);
    EXPECT_FALSE(device->IsRunning());
    EXPECT_EQ(device->GetRefreshRate(), 40);
    EXPECT_EQ(device->GetUserIndex(), -1);
    device->SetUserIndex(7);
    EXPECT_EQ(device->GetUserIndex(), 7);
    const uint8_t data[3] = {1, 2, 3};
    EXPECT_FALSE(device->SetChannelData(data, 3));
    EXPECT_FALSE(device->Stop());

    // A failing count leaves the list empty.
    write_file(root_ / "fail-list", "");
    EXPECT_FALSE(devices.RefreshDeviceList());
    EXPECT_EQ(devices.GetDeviceCount(), 0);
    EXPECT_EQ(devices.GetDevice(0), nullptr);

    // No adapter at all: an empty list.
    fs::remove(root_ / "fail-list");
    for (const char* serial : {"A100", "B200", "C300", "D400"}) fs::remove_all(root_ / serial);
    EXPECT_TRUE(devices.RefreshDeviceList());
    EXPECT_EQ(devices.GetDeviceCount(), 0);
}

TEST_F(Dmx, RefreshRateIsClampedAndGivenAsPeriod) {
    adapter("A100", "Interface");
    DMX_USB_Device* device = listed().GetDevice(0);
    ASSERT_NE(device, nullptr);
    struct Case {
        int rate, period, reported;
    };
    for (Case c : {Case{0, 1000, 1}, Case{-5, 1000, 1}, Case{1, 1000, 1}, Case{30, 33, 30}, Case{33, 30, 33},
                   Case{40, 25, 40}, Case{100, 25, 40}}) {
        EXPECT_EQ(device->SetRefreshRate(c.rate), c.period) << c.rate;
        EXPECT_EQ(device->GetRefreshRate(), c.reported) << c.rate;
    }
}

TEST_F(Dmx, SetsUpTheLineAndSendsBreakAndTheChannelBytes) {
    fs::path folder = adapter("A100", "Interface");
    DMX_USB_Device* device = listed().GetDevice(0);
    start(device, folder);
    EXPECT_TRUE(device->IsRunning());
    EXPECT_EQ(frames(folder).front(), std::string(512, '\0'));  // zeros until data is given

    // Three channels: the rest is zero; no start code is put in front.
    const uint8_t three[3] = {0x00, 0xff, 0x7f};
    ASSERT_TRUE(device->SetChannelData(three, 3));
    std::string expected(512, '\0');
    expected[1] = '\xff';
    expected[2] = '\x7f';
    ASSERT_TRUE(eventually([&] { return frames(folder).back() == expected; }));

    // 600 bytes: only the first 512 go out; a later short update zeroes the
    // channels it does not give.
    std::vector<uint8_t> long_data(600);
    for (size_t i = 0; i < long_data.size(); ++i) long_data[i] = static_cast<uint8_t>(i * 7 + 1);
    ASSERT_TRUE(device->SetChannelData(long_data.data(), 600));
    std::string first512(long_data.begin(), long_data.begin() + 512);
    ASSERT_TRUE(eventually([&] { return frames(folder).back() == first512; }));
    const uint8_t one[1] = {9};
    ASSERT_TRUE(device->SetChannelData(one, 1));
    std::string nine(512, '\0');
    nine[0] = 9;
    ASSERT_TRUE(eventually([&] { return frames(folder).back() == nine; }));

    EXPECT_TRUE(device->Stop());
    EXPECT_FALSE(device->IsRunning());
    EXPECT_FALSE(device->Stop());
    EXPECT_FALSE(device->SetChannelData(one, 1));

    // Every frame is one of the updates, whole.
    for (const std::string& frame : frames(folder)) {
        EXPECT_TRUE(frame == std::string(512, '\0') || frame == expected || frame == first512 || frame == nine);
    }

    // The line set-up, then break on, break off and 512 bytes per frame.
    std::vector<std::string> lines = log_lines(folder);
    std::vector<std::string> setup = {"open",       "reset",  "divisor 12", "data 8 2 0",
                                      "flow 0 0 0", "rts 0",  "purge 2",    "purge 1"};
    ASSERT_GT(lines.size(), setup.size() + 4);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + setup.size()), setup);
    EXPECT_EQ(lines.back(), "close");
    size_t writes = 0;
    for (size_t i = setup.size(); i + 1 < lines.size(); i += 3) {
        EXPECT_EQ(lines[i].rfind("break on ", 0), 0u) << i;
        EXPECT_EQ(lines[i + 1].rfind("break off ", 0), 0u) << i;
        EXPECT_EQ(lines[i + 2].rfind("write 512 ", 0), 0u) << i;
        ++writes;
    }
    EXPECT_EQ(writes * 3 + setup.size() + 1, lines.size());
    EXPECT_EQ(frames(folder).size(), writes);
    EXPECT_TRUE(errors().empty());
}

// Every frame's break lasts at least 92 us and the mark after it at least
// 12 us before the first byte goes out (the minimums a DMX512 receiver may
// rely on), measured from the moments the adapter calls act on the line.
TEST_F(Dmx, BreakAndMarkAfterBreakKeepTheirMinimums) {
    fs::path folder = adapter("A100", "Interface");
    DMX_USB_Device* device = listed().GetDevice(0);
    start(device, folder);
    ASSERT_TRUE(eventually([&] { return write_times(folder).size() >= 5; }));
    ASSERT_TRUE(device->Stop());

    int64_t break_on = -1, break_off = -1;
    size_t frames_seen = 0;
    for (const std::string& line : log_lines(folder)) {
        long long ns = 0;
        unsigned size = 0;
        if (std::sscanf(line.c_str(), "break on %lld", &ns) == 1) {
            break_on = ns;
            break_off = -1;
        } else if (std::sscanf(line.c_str(), "break off %lld", &ns) == 1) {
            ASSERT_GE(break_on, 0) << line;
            break_off = ns;
            EXPECT_GE(break_off - break_on, 92000) << "break of frame " << frames_seen;
        } else if (std::sscanf(line.c_str(), "write %u %lld", &size, &ns) == 2) {
            ASSERT_GE(break_off, 0) << line;
            EXPECT_GE(ns - break_off, 12000) << "mark after break of frame " << frames_seen;
            ++frames_seen;
            break_on = break_off = -1;
        }
    }
    EXPECT_GE(frames_seen, 5u);
}

TEST_F(Dmx, UpdatesFromAnotherThreadGoOutWhole) {
    // Each update sets all 512 channels to one value: a frame mixing two
    // updates would hold two values.
    fs::path folder = adapter("A100", "Interface");
    DMX_USB_Device* device = listed().GetDevice(0);
    start(device, folder);
    std::thread feeder([device] {
        uint8_t data[512];
        auto until = Clock::now() + std::chrono::milliseconds(300);
        for (int round = 1; Clock::now() < until; ++round) {
            std::memset(data, round % 127 + 1, sizeof data);  // 1 to 127: never the last update's 0xaa
            ASSERT_TRUE(device->SetChannelData(data, sizeof data));
        }
    });
    feeder.join();
    const uint8_t last[1] = {0xaa};
    ASSERT_TRUE(device->SetChannelData(last, 1));
    ASSERT_TRUE(eventually([&] { return static_cast<uint8_t>(frames(folder).back()[0]) == 0xaa; }));
    device->Stop();
    std::vector<std::string> sent = frames(folder);
    for (size_t i = 0; i < sent.size(); ++i) {
        const std::string& frame = sent[i];
        if (static_cast<uint8_t>(frame[0]) == 0xaa) {
            EXPECT_EQ(frame.find_first_not_of('\0', 1), std::string::npos) << i;
        } else {
            EXPECT_EQ(frame.find_first_not_of(frame[0]), std::string::npos) << i;
        }
    }
}

TEST_F(Dmx, FramesFollowTheRefreshRate) {
    // The first frames at each rate (as many as half a second should give):
    // never closer than the period, and most of them (the median gap) not
    // far apart.  The bound is loose: a sanitizer build on a busy machine
    // wakes late now and then.
    for (int rate : {10, 40}) {
        SCOPED_TRACE(rate);
        fs::path folder = adapter("R" + std::to_string(rate), "Interface");
        DMX_USB_Devices& devices = listed();
        DMX_USB_Device* device = devices.GetDevice(devices.GetDeviceCount() - 1);
        int period = device->SetRefreshRate(rate);
        start(device, folder);
        const size_t want = static_cast<size_t>(std::max(3, rate / 2));
        EXPECT_TRUE(eventually([&] { return write_times(folder).size() >= want; }));
        device->Stop();
        std::vector<int64_t> times = write_times(folder);
        ASSERT_GE(times.size(), 2u);
        std::vector<int64_t> gaps;
        for (size_t i = 1; i < times.size(); ++i) {
            EXPECT_GE(times[i] - times[i - 1], int64_t(period) * 1000000 - 500000) << i;
            gaps.push_back(times[i] - times[i - 1]);
        }
        std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
        EXPECT_LE(gaps[gaps.size() / 2], int64_t(period) * 4000000) << "median gap";
    }
}

TEST_F(Dmx, DestroyAndRefreshStopEveryRunningAdapter) {
    fs::path a = adapter("A100", "One");
    fs::path b = adapter("B200", "Two");
    DMX_USB_Devices& devices = listed();
    for (int i = 0; i < 2; ++i) devices.GetDevice(i)->SetRefreshRate(1);  // one frame a second
    start(devices.GetDevice(0), a);
    start(devices.GetDevice(1), b);

    // Listing again stops the running adapters first.
    ASSERT_TRUE(devices.RefreshDeviceList());
    EXPECT_EQ(log_lines(a).back(), "close");
    EXPECT_EQ(log_lines(b).back(), "close");
    EXPECT_FALSE(devices.GetDevice(0)->IsRunning());

    // Destroy does not sit out the one-second period of the running threads.
    devices.GetDevice(0)->SetRefreshRate(1);
    devices.GetDevice(1)->SetRefreshRate(1);
    start(devices.GetDevice(0), a);
    start(devices.GetDevice(1), b);
    auto begun = Clock::now();
    DMX_USB_Devices::Destroy();
    EXPECT_LT(Clock::now() - begun, std::chrono::milliseconds(900));
    EXPECT_EQ(log_lines(a).back(), "close");
    EXPECT_EQ(log_lines(b).back(), "close");
    // A new, empty list afterwards.
    EXPECT_EQ(DMX_USB_Devices::GetInstance().GetDeviceCount(), 0);
}

TEST_F(Dmx, AdapterThatCannotBeOpenedReportsAndStops) {
    fs::path folder = adapter("A100", "Stage left");
    write_file(folder / "fail-open", "");
    DMX_USB_Device* device = listed().GetDevice(0);
    device->Start();
    ASSERT_TRUE(eventually([&] { return !device->IsRunning(); }));
    EXPECT_EQ(errors(), std::vector<std::string>{"Failed to open DMX USB: Stage left - A100"});
    const uint8_t data[1] = {1};
    EXPECT_FALSE(device->SetChannelData(data, 1));
    EXPECT_FALSE(device->Stop());

    // Once the adapter can be opened, it starts again.
    fs::remove(folder / "fail-open");
    start(device, folder);
    EXPECT_TRUE(device->IsRunning());
    EXPECT_TRUE(device->Stop());

    // An adapter unplugged after listing.
    fs::remove_all(folder);
    device->Start();
    ASSERT_TRUE(eventually([&] { return !device->IsRunning(); }));
    EXPECT_EQ(errors().size(), 2u);
}

TEST_F(Dmx, FailedWriteReportsAndClosesTheAdapter) {
    fs::path folder = adapter("A100", "Stage right");
    write_file(folder / "fail-write", "3\n");  // three frames go out, then writes fail
    DMX_USB_Device* device = listed().GetDevice(0);
    ASSERT_TRUE(device->Start());
    ASSERT_TRUE(eventually([&] { return !device->IsRunning(); }));
    EXPECT_EQ(errors(), std::vector<std::string>{"Failed to write DMX USB: Stage right - A100"});
    ASSERT_TRUE(eventually([&] { return !log_lines(folder).empty() && log_lines(folder).back() == "close"; }));
    EXPECT_EQ(frames(folder).size(), 3u);
    EXPECT_TRUE(has_line(folder, "write failed"));
    const uint8_t data[1] = {1};
    EXPECT_FALSE(device->SetChannelData(data, 1));
    EXPECT_FALSE(device->Stop());
}

}  // namespace
