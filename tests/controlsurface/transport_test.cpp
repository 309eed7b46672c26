// The TCP transport's connection attempt: bounded in time, woken by a stop.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <thread>

#include "backlog.h"
#include "korvservices/app_state.h"
#include "korvservices_standin.h"
#include "panelsim.h"
#include "support.h"
#include "transport.h"

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

TEST(TcpConnect, ConnectsToAListener) {
    panelsim::TcpPanel panel;
    ASSERT_TRUE(panel.listen());
    int error = 0;
    auto socket = csd::open_tcp_socket(&error);
    ASSERT_TRUE(socket);
    csd::StopSignal stop;
    // The stop signal is never raised here, so only a completed handshake with the listening panel
    // can give Connected within the bound.
    EXPECT_EQ(csd::connect_tcp(*socket, kLoopback, panel.port(), 2000000, stop, &error), csd::ConnectResult::Connected);
}

// free_tcp_port gives a port with no listener, so the loopback peer refuses at once; the attempt
// must report Refused with a non-zero error rather than wait out its bound.
TEST(TcpConnect, RefusedWhenNothingListens) {
    int error = 0;
    auto socket = csd::open_tcp_socket(&error);
    ASSERT_TRUE(socket);
    csd::StopSignal stop;
    EXPECT_EQ(csd::connect_tcp(*socket, kLoopback, panelsim::free_tcp_port(), 2000000, stop, &error),
              csd::ConnectResult::Refused);
    EXPECT_NE(error, 0);
}

TEST(TcpConnect, PendingConnectIsBoundedAndWokenByStop) {
    // A listener whose backlog is full leaves connects to its port pending; both blocks below
    // depend on that to reach their time and stop checks.
    cstest::FullBacklog backlog;
    ASSERT_NE(backlog.port(), 0);
    int error = 0;
    csd::StopSignal stop;
    {
        auto socket = csd::open_tcp_socket(&error);
        ASSERT_TRUE(socket);
        csd::ConnectResult r{};
        // Each block opens its own socket, so the stopped attempt does not start on the socket
        // this attempt left pending.
        long long ms = cstest::timed_ms([&] { r = csd::connect_tcp(*socket, kLoopback, backlog.port(), 20400, stop, &error); });
        EXPECT_EQ(r, csd::ConnectResult::TimedOut);
        EXPECT_LT(ms, 1000);  // the 20 ms bound, not the system's minutes of SYN retries
    }
    {
        auto socket = csd::open_tcp_socket(&error);
        ASSERT_TRUE(socket);
        // The stop comes 100 ms in, while connect_tcp waits; its timeout of 60 * 1000000 is a
        // minute in the units of the 20400 bound above, so only the stop can end the call inside
        // the 5000 ms check.
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stop.raise();
        });
        csd::ConnectResult r{};
        long long ms = cstest::timed_ms([&] {
            r = csd::connect_tcp(*socket, kLoopback, backlog.port(), 60 * 1000000LL, stop, &error);
        });
        // Joined before the checks, so the thread never outlives stop, which it captures by
        // reference.
        stopper.join();
        EXPECT_EQ(r, csd::ConnectResult::Stopped);
        EXPECT_LT(ms, 5000);
    }
}

TEST(StopSignal, StaysRaisedUntilReset) {
    csd::StopSignal s;
    ASSERT_TRUE(s.valid());
    EXPECT_FALSE(s.raised());
    // A second raise changes nothing; the signal is a level, not a count.
    s.raise();
    s.raise();
    EXPECT_TRUE(s.raised());
    // A raised signal makes wait return true without running out its limit; after reset the short
    // wait runs out and returns false.
    EXPECT_TRUE(s.wait(1000));
    s.reset();
    EXPECT_FALSE(s.wait(10));
}

// Address texts as inet_addr reads them, in host byte order; what it cannot
// read is all bits set.
TEST(Ipv4, ReadAsInetAddrReadsIt) {
    const struct {
        const char* text;
        uint32_t address;
    } cases[] = {
        {"127.0.0.1", kLoopback},      {"127.1", kLoopback},           {"127.0.1", kLoopback},
        {"0x7f000001", kLoopback},     {"0x7F.0x0.0.01", kLoopback},   {"0177.0.0.1", kLoopback},
        {"2130706433", kLoopback},     {"017700000001", kLoopback},    {"10.1.2", 0x0A010002},
        {"192.168.1.20", 0xC0A80114},  {"0", 0},                       {"1", 1},
        {"10.0x10203", 0x0A010203u},   {"255.255.255.254", 0xFFFFFFFEu},
        // Refused: all bits set.
        {"255.255.255.255", 0xFFFFFFFFu}, {"not an address", 0xFFFFFFFFu}, {"", 0xFFFFFFFFu},
        {"256.1.1.1", 0xFFFFFFFFu},    {"127.0.0.256", 0xFFFFFFFFu},   {"1.2.3.4.5", 0xFFFFFFFFu},
        {"127.0.0.1x", 0xFFFFFFFFu},   {"08.0.0.1", 0xFFFFFFFFu},      {"4294967296", 0xFFFFFFFFu},
        {"1..1", 0xFFFFFFFFu},         {".1", 0xFFFFFFFFu},            {"0x", 0xFFFFFFFFu},
    };
    // The streamed text names the failing case in the output.
    for (const auto& c : cases) EXPECT_EQ(csd::inet_addr_host_order(c.text), c.address) << "'" << c.text << "'";
}

// The KorvServices stand-in's krrv_state: the environment's values until a
// host sets one, 0 for every other state; each call counted.  (In a child
// process: the environment is read once, at the first use.)
TEST(HostState, TheStandInAnswersTheEnvironmentThenTheHost) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Entries that are not a number, colon and number ("x:2", "9", "5:") give no value, so those
    // states answer 0 like unlisted ones. State 4 is asked before and after the host sets it,
    // hence 2 calls; waiting for 2 calls is met at once with a 0 limit, while a third never comes
    // within 10.
    EXPECT_EXIT(
        {
            setenv("KORVSERVICES_KRRV_STATE", "4:1,7:-3,x:2,9,5:", 1);
            bool ok = krrv_state(4) == 1 && krrv_state(7) == -3 && krrv_state(9) == 0 && krrv_state(5) == 0 &&
                      krrv_state(0) == 0;
            korvservices_standin::set_krrv_state(4, 0);
            ok = ok && krrv_state(4) == 0 && korvservices_standin::krrv_state_calls(4) == 2 &&
                 korvservices_standin::krrv_state_value(7) == -3 && korvservices_standin::krrv_state_calls(7) == 1 &&
                 korvservices_standin::wait_krrv_state_calls(4, 2, 0) &&
                 !korvservices_standin::wait_krrv_state_calls(4, 3, 10);
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

// Any positive rate reaches the port, inside the standard table or not
// (31250 is the rate of the panel's message format).
TEST(SerialSetup, AnyPositiveRateIsApplied) {
    const struct {
        int rate;
        csd::SerialSetup result;
    } cases[] = {
        {9600, csd::SerialSetup::Ok},          {115200, csd::SerialSetup::Ok},
        {31250, csd::SerialSetup::Ok},         {12345, csd::SerialSetup::Ok},
        {0, csd::SerialSetup::BadSettings},    {-9600, csd::SerialSetup::BadSettings},
    };
    // Each rate gets a new pseudo-terminal panel, so a refused rate is compared with that
    // terminal's own starting speed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        panelsim::PtyPanel panel;
        ASSERT_TRUE(panel.open());
        const int before = panel.line_speed();
        int error = 0;
        std::unique_ptr<csd::Channel> port = csd::open_serial_port(panel.device(), &error);
        ASSERT_TRUE(port) << error;
        csd::SerialLineSettings settings;
        settings.has_baudrate = true;
        settings.baudrate = c.rate;
        EXPECT_EQ(csd::setup_serial_port(*port, settings), c.result);
        // A refused rate must leave the line speed as it was; an accepted one, even 12345 outside
        // the standard table, must reach the terminal unchanged.
        EXPECT_EQ(panel.line_speed(), c.result == csd::SerialSetup::Ok ? c.rate : before);
        panel.hang_up();
    }
}

}  // namespace
