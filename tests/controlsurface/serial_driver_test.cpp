// Surfdrv_SpectrumUSB through the library the host loads, against the panel
// simulator on a pseudo-terminal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "panelsim.h"
#include "support.h"

namespace {

using panelsim::Bytes;
using namespace cstest;
using namespace std::chrono_literals;

bool greeted(const panelsim::Recorder& r) { return r.init_count() >= 1 && r.text_count() >= 4; }

class SerialDriver : public DriverTest {
protected:
    SerialDriver() : DriverTest("Surfdrv_SpectrumUSB.so") {}
    void SetUp() override {
        DriverTest::SetUp();
        char tmpl[] = "/tmp/cs-serial-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        port = dir + "/panel";
    }
    void TearDown() override {
        DriverTest::TearDown();
        panel.hang_up();
        std::filesystem::remove_all(dir);
    }

    // Starts the driver on the simulator's link with the given line settings.
    void start(std::vector<std::pair<std::string, std::string>> settings = {}) {
        keys.clear();
        keys.emplace_back("com_port", port);
        keys.emplace_back("serial_number", "1");
        for (auto& s : settings) keys.push_back(s);
        options.clear();
        for (auto& k : keys) options.push_back({k.first.c_str(), k.second.c_str()});
        options.push_back({nullptr, nullptr});
        init(options.data());
    }
    void connect(std::vector<std::pair<std::string, std::string>> settings = {}) {
        ASSERT_TRUE(panel.open(port));
        start(settings);
        ASSERT_TRUE(panel.wait_until(greeted)) << log.all();
    }
    // Waits until the driver has read everything sent and parsed it.
    void settle() {
        for (int i = 0; i < 60000 && panel.unread_by_driver() != 0; ++i) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(300ms);
    }

    panelsim::PtyPanel panel;
    std::string dir, port;
    std::vector<std::pair<std::string, std::string>> keys;
    std::vector<CSDriverOption> options;
};

TEST_F(SerialDriver, GreetsThePanelWithExactBytes) {
    connect();
    panel.inspect([](const panelsim::Recorder& r) {
        EXPECT_EQ(panelsim::hex(r.raw()), panelsim::hex(greeting_bytes()));
        EXPECT_EQ(r.line(0), "Lumeth" + std::string(42, ' '));
        EXPECT_EQ(r.line(1), "Connected" + std::string(39, ' '));
    });
    EXPECT_TRUE(log.wait_for("JLCoopper thread starting..."));
}

struct LineCase {
    std::vector<std::pair<std::string, std::string>> settings;
    speed_t speed;
    tcflag_t parity;  // PARENB | PARODD | CMSPAR bits expected
    bool two_stop;
    bool rtscts;
};

TEST_F(SerialDriver, AppliesTheLineSettings) {
    const LineCase cases[] = {
        {{{"baudrate", "19200"}, {"stopbits", "0"}, {"bytesize", "8"}, {"parity", "0"}, {"flowcontrol", "0"}},
         B19200, 0, false, false},
        {{{"baudrate", "9600"}, {"stopbits", "2"}, {"bytesize", "7"}, {"parity", "2"}, {"flowcontrol", "2"}},
         B9600, PARENB, true, true},
        {{{"baudrate", "115200"}, {"bytesize", "8"}, {"parity", "1"}, {"flowcontrol", "1"}},
         B115200, PARENB | PARODD, false, false},
        {{{"baudrate", "38400"}, {"bytesize", "8"}, {"parity", "3"}}, B38400, PARENB | PARODD | CMSPAR, false, false},
        {{{"baudrate", "57600"}, {"bytesize", "6"}, {"parity", "4"}, {"flowcontrol", "6"}},  // 6 & 3 = handshake
         B57600, PARENB | CMSPAR, false, true},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.settings[0].second);
        connect(c.settings);
        termios t{};
        ASSERT_TRUE(panel.line_settings(&t));
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        // A pseudo-terminal always reports eight data bits and no parity
        // enable; the parity kind (odd, mark, space) and the rest do show.
        EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), c.parity & (PARODD | CMSPAR));
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw mode";
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u) << "no software flow control or translation";
        stop();
        panel.hang_up();
    }
}

// A rate outside the standard table, such as the 31250 of the panel's
// message format, is set as given.
TEST_F(SerialDriver, TakesARateOutsideTheStandardTable) {
    testing::internal::CaptureStdout();
    connect({{"baudrate", "31250"}, {"bytesize", "8"}, {"stopbits", "0"}, {"parity", "0"}});
    EXPECT_EQ(panel.line_speed(), 31250);
    stop();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("failed to set commstate"), std::string::npos) << out;
}

TEST_F(SerialDriver, SettingsThePortCannotTakeFailTheAttempt) {
    const std::vector<std::pair<std::string, std::string>> cases[] = {
        {{"baudrate", "0"}},
        {{"baudrate", "-31250"}},
        {{"bytesize", "4"}},
        {{"parity", "9"}},
        {{"bytesize", "8"}, {"stopbits", "1"}},  // one and a half needs five data bits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0].first + "=" + c[0].second);
        log.clear();
        ASSERT_TRUE(panel.open(port));
        start(c);
        EXPECT_TRUE(log.wait_for("JLC: Failed to communicate on COM port: '" + port + "'")) << log.all();
        stop();
        panel.inspect([](const panelsim::Recorder& r) { EXPECT_TRUE(r.raw().empty()); });
        panel.hang_up();
    }
}

struct InputCase {
    const char* name;
    std::vector<Bytes> chunks;  // separate writes
    std::vector<CSDriverEvent> events;
};

TEST_F(SerialDriver, PanelInputArrivesAsEvents) {
    const InputCase cases[] = {
        {"press after garbage", {{0x10, 0x20, 0x80, 0x00, 0x05}}, {{0, button(5), 1}}},
        {"release", {panelsim::release(7)}, {{0, button(7), 0}}},
        {"control split across reads", {{0x80, 0x02}, {0x7F}}, {{0, relative(2), -1}}},
        {"control -64, +63, -63", {{0x80, 0x03, 0x40, 0x80, 0x03, 0x3F, 0x80, 0x03, 0xC1}},
         {{0, relative(3), -64}, {0, relative(3), 63}, {0, relative(3), -63}}},
        {"carried start completed later", {{0x05, 0x06, 0x80, 0x00}, {0x09}}, {{0, button(9), 1}}},
        {"button 255, control 255", {panelsim::press(255), panelsim::turn(255, 5)},
         {{0, button(255), 1}, {0, relative(255), 5}}},
        {"over-long garbage, then a press", {Bytes(5000, 0x41), panelsim::press(1)}, {{0, button(1), 1}}},
    };
    connect();
    for (const InputCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (const Bytes& chunk : c.chunks) {
            ASSERT_TRUE(panel.send(chunk));
            settle();
        }
        auto got = collect(lib, c.events.size(), 60s);
        EXPECT_EQ(got.size(), c.events.size());
        for (size_t i = 0; i < got.size() && i < c.events.size(); ++i) {
            EXPECT_EQ(got[i].reserved, 0);
            EXPECT_EQ(got[i].code, c.events[i].code) << i;
            EXPECT_EQ(got[i].value, c.events[i].value) << i;
        }
        EXPECT_TRUE(drain(lib).empty());
    }
}

TEST_F(SerialDriver, RingWrapsAroundAndAFullRingKeepsTheNewest) {
    connect();
    // Presses of the buttons from `first` on, `count` of them, in one send.
    auto presses = [](int first, int count) {
        Bytes burst;
        for (int i = first; i < first + count; ++i) {
            Bytes m = panelsim::press(i);
            burst.insert(burst.end(), m.begin(), m.end());
        }
        return burst;
    };
    // 57 events move the read position to slot 57.
    ASSERT_TRUE(panel.send(presses(0, 57)));
    ASSERT_EQ(collect(lib, 57).size(), 57u);
    // Five more fill slots 57-59 and 0-1: handed out as 3, then 2.
    ASSERT_TRUE(panel.send(presses(100, 5)));
    settle();
    std::vector<int> runs;
    auto got = drain(lib, &runs);
    EXPECT_EQ(runs, (std::vector<int>{3, 2}));
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got[static_cast<size_t>(i)].code, button(100 + i));

    // 75 events between two polls: the oldest 15 give way, the newest 60 stay in order.
    ASSERT_TRUE(panel.send(presses(0, 75)));
    settle();
    got = drain(lib);
    ASSERT_EQ(got.size(), 60u);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(got[static_cast<size_t>(i)].code, button(15 + i));
}

struct TextCase {
    const char* text;
    int position;
    Bytes left, right;
};

TEST_F(SerialDriver, TextsReachTheScreen) {
    const std::string fifty = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
    const TextCase cases[] = {
        {"Grade 1", 1, screen_message(64, "Grade 1"), screen_message(96, "")},
        {fifty.c_str(), 0, screen_message(0, "..." + fifty.substr(5, 21)), screen_message(32, fifty.substr(26))},
        {"D:\\reels\\A001", 0, screen_message(0, "D:/reels/A001"), screen_message(32, "")},
        {"Lift \xE2\x86\x91", 3, screen_message(64, "Lift ???"), screen_message(96, "")},
    };
    connect();
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.text);
        panel.clear();
        lib.text(nullptr, nullptr, 0);  // a null text sends nothing
        EXPECT_EQ(lib.text(nullptr, c.text, c.position), 0);
        ASSERT_TRUE(panel.wait_until([](const panelsim::Recorder& r) { return r.text_count() >= 2; }));
        panel.inspect([&](const panelsim::Recorder& r) {
            ASSERT_EQ(r.messages().size(), 2u);
            EXPECT_EQ(panelsim::hex(r.messages()[0]), panelsim::hex(c.left));
            EXPECT_EQ(panelsim::hex(r.messages()[1]), panelsim::hex(c.right));
            EXPECT_EQ(r.stray_bytes(), 0u);
        });
    }
}

TEST_F(SerialDriver, ReconnectsAfterThePortVanishes) {
    connect();
    ASSERT_TRUE(panel.send(panelsim::press(1)));
    ASSERT_EQ(collect(lib, 1).size(), 1u);
    panel.hang_up();  // the port and its link are gone
    EXPECT_TRUE(log.wait_for("JLC: Failed to open COM port: '" + port + "'", 1, 60s)) << log.all();
    ASSERT_TRUE(panel.open(port));  // a new terminal behind the same name
    ASSERT_TRUE(panel.wait_until(greeted, 60s)) << log.all();
    panel.inspect([](const panelsim::Recorder& r) { EXPECT_EQ(panelsim::hex(r.raw()), panelsim::hex(greeting_bytes())); });
    ASSERT_TRUE(panel.send(panelsim::turn(4, -2)));
    auto got = collect(lib, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, relative(4));
    EXPECT_EQ(got[0].value, -2);
}

// KorvServices krrv_state (4), asked before every connection attempt: while
// it is 1 the driver makes none, once it is 0 the driver connects.
TEST_F(SerialDriver, MakesNoAttemptWhileTheHostStateIsNonZero) {
    set_host_state(1);
    const long asked = host_state_calls();
    start();  // the port does not exist yet: an attempt would fail to open it, with a warning
    // Asked twice: the first cycle has decided and ended, the second has begun.
    ASSERT_TRUE(wait_host_state_calls(asked + 2)) << "the driver does not ask the host's state\n" << log.all();
    EXPECT_EQ(log.count("JLC: Failed to open COM port"), 0) << log.all();
    ASSERT_TRUE(panel.open(port));
    set_host_state(0);
    EXPECT_TRUE(panel.wait_until(greeted, 60s)) << log.all();
    EXPECT_EQ(log.count("JLC: Failed to open COM port"), 0) << log.all();
    EXPECT_GE(host_state_calls(), asked + 3);
}

TEST_F(SerialDriver, ExitIsPrompt) {
    // In the retry pause (the port does not exist).
    start();
    ASSERT_TRUE(log.wait_for("JLC: Failed to open COM port"));
    EXPECT_LT(timed_ms([&] { stop(); }), 2500);

    // With the link up and traffic both ways.
    connect();
    expect_prompt_exit_under_traffic(
        lib, 2, [&](int i) { panel.send(panelsim::press(i & 0xFF)); }, [&] { stop(); });
}

TEST_F(SerialDriver, ExitIsPromptWithTheWriterBlocked) {
    connect();
    panel.hold_reading(true);  // the panel takes nothing more: writes back up
    for (int i = 0; i < 3000; ++i) lib.text(nullptr, "a text the panel will not take in time", i & 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(timed_ms([&] { stop(); }), 2500);
    panel.hold_reading(false);
}

TEST_F(SerialDriver, APortHeldByAnotherProgramIsNotShared) {
    ASSERT_TRUE(panel.open(port));
    int other = ::open(port.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
    start();
    EXPECT_TRUE(log.wait_for("JLC: Failed to open COM port: '" + port + "'"));
    ::close(other);  // free again: the next attempt gets it
    EXPECT_TRUE(panel.wait_until(greeted, 60s)) << log.all();
}

TEST_F(SerialDriver, MisuseGetsAMessageNotACrash) {
    // Without options the driver has no port to open; malformed values are
    // named.
    expect_misuse_answered({
        .not_running = "CSDriverExit called while the driver is not running",
        .no_options = {"no \"com_port\" option"},
        .already_running = "already running",
        .bad = {{"baudrate", "fast"}, {"parity", nullptr}, {"unknown_key", "x"}, {nullptr, nullptr}},
        .bad_messages = {"\"baudrate\" is not a number: 'fast'", "\"parity\" has no value"},
    });
}

TEST_F(SerialDriver, AFileThatIsNotAPortIsRefused) {
    std::string file = dir + "/plain";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    port = file;
    start();
    EXPECT_TRUE(log.wait_for("JLC: Failed to communicate on COM port: '" + file + "'"));
}

}  // namespace
