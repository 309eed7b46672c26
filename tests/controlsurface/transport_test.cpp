// The TCP transport's connection attempt: bounded in time, woken by a stop.
#include <gtest/gtest.h>

#include <thread>

#include "backlog.h"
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
    EXPECT_EQ(csd::connect_tcp(*socket, kLoopback, panel.port(), 2000000, stop, &error), csd::ConnectResult::Connected);
}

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
    cstest::FullBacklog backlog;
    ASSERT_NE(backlog.port(), 0);
    int error = 0;
    csd::StopSignal stop;
    {
        auto socket = csd::open_tcp_socket(&error);
        ASSERT_TRUE(socket);
        csd::ConnectResult r{};
        long long ms = cstest::timed_ms([&] { r = csd::connect_tcp(*socket, kLoopback, backlog.port(), 20400, stop, &error); });
        EXPECT_EQ(r, csd::ConnectResult::TimedOut);
        EXPECT_LT(ms, 1000);  // the 20 ms bound, not the system's minutes of SYN retries
    }
    {
        auto socket = csd::open_tcp_socket(&error);
        ASSERT_TRUE(socket);
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stop.raise();
        });
        csd::ConnectResult r{};
        long long ms = cstest::timed_ms([&] {
            r = csd::connect_tcp(*socket, kLoopback, backlog.port(), 60 * 1000000LL, stop, &error);
        });
        stopper.join();
        EXPECT_EQ(r, csd::ConnectResult::Stopped);
        EXPECT_LT(ms, 5000);
    }
}

TEST(StopSignal, StaysRaisedUntilReset) {
    csd::StopSignal s;
    ASSERT_TRUE(s.valid());
    EXPECT_FALSE(s.raised());
    s.raise();
    s.raise();
    EXPECT_TRUE(s.raised());
    EXPECT_TRUE(s.wait(1000));
    s.reset();
    EXPECT_FALSE(s.wait(10));
}

TEST(Ipv4, Parse) {
    uint32_t a = 0;
    EXPECT_TRUE(csd::parse_ipv4("127.0.0.1", &a));
    EXPECT_EQ(a, kLoopback);
    EXPECT_FALSE(csd::parse_ipv4("not an address", &a));
    EXPECT_FALSE(csd::parse_ipv4("256.1.1.1", &a));
    EXPECT_FALSE(csd::parse_ipv4(nullptr, &a));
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
        EXPECT_EQ(panel.line_speed(), c.result == csd::SerialSetup::Ok ? c.rate : before);
        panel.hang_up();
    }
}

}  // namespace
