// Surfdrv_SpectrumTCP through the library the host loads, against the panel
// simulator on a loopback port.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "backlog.h"
#include "korvcore/korvcore.h"
#include "panelsim.h"
#include "support.h"

namespace {

using panelsim::Bytes;
using namespace cstest;
using namespace std::chrono_literals;

bool greeted(const panelsim::Recorder& r) { return r.init_count() >= 1 && r.text_count() >= 4; }

const char kFailed[] = "JLC: Failed to connect to the control surface..";
const char kReconnected[] = "JLC: RE-Connected to the control surface..";

class TcpDriver : public DriverTest {
protected:
    TcpDriver() : DriverTest("Surfdrv_SpectrumTCP.so") {}
    void TearDown() override {
        DriverTest::TearDown();
        panel.stop_listening();
    }
    void start(uint16_t port, const char* address = "127.0.0.1") {
        port_text = std::to_string(port);
        address_text = address;
        CSDriverOption options[] = {{"ip_address", address_text.c_str()},
                                    {"gateway", "127.0.0.254"},
                                    {"netmask", "255.0.0.0"},
                                    {"port", port_text.c_str()},
                                    {"idle_timeout", "30"},
                                    {nullptr, nullptr}};
        init(options);
    }
    void connect() {
        ASSERT_TRUE(panel.listen());
        start(panel.port());
        ASSERT_TRUE(panel.wait_until(greeted)) << log.all();
    }

    panelsim::TcpPanel panel;
    std::string port_text, address_text;
};

TEST_F(TcpDriver, GreetsThePanelWithExactBytes) {
    connect();
    panel.inspect([](const panelsim::Recorder& r) { EXPECT_EQ(panelsim::hex(r.raw()), panelsim::hex(greeting_bytes())); });
    EXPECT_TRUE(log.wait_for("JLCooper tcp thread starting..."));
    EXPECT_EQ(log.count(kFailed), 0);
}

TEST_F(TcpDriver, PanelInputAndTexts) {
    connect();
    Bytes input = {0x33, 0x80, 0x00, 0x0C};
    Bytes tail = {0x80, 0x01, 0x0C, 0x80, 0x10};
    ASSERT_TRUE(panel.send(input));
    ASSERT_TRUE(panel.send(tail));
    ASSERT_TRUE(panel.send({0x45}));
    auto got = collect(lib, 3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (CSDriverEvent{0, button(12), 1}));
    EXPECT_EQ(got[1], (CSDriverEvent{0, button(12), 0}));
    EXPECT_EQ(got[2], (CSDriverEvent{0, relative(16), -59}));

    panel.clear();
    lib.text(nullptr, "Node 3 \\ Serial", 0);
    ASSERT_TRUE(panel.wait_until([](const panelsim::Recorder& r) { return r.text_count() >= 2; }));
    panel.inspect([](const panelsim::Recorder& r) {
        EXPECT_EQ(panelsim::hex(r.messages()[0]), panelsim::hex(screen_message(0, "Node 3 / Serial")));
        EXPECT_EQ(panelsim::hex(r.messages()[1]), panelsim::hex(screen_message(32, "")));
    });
}

TEST_F(TcpDriver, ReconnectsWhenThePeerCloses) {
    connect();
    panel.drop_client();
    ASSERT_TRUE(panel.wait_connections(2, 60s)) << log.all();
    ASSERT_TRUE(panel.wait_until(greeted, 60s)) << log.all();
    panel.inspect([](const panelsim::Recorder& r) { EXPECT_EQ(panelsim::hex(r.raw()), panelsim::hex(greeting_bytes())); });
    EXPECT_TRUE(log.wait_for("Read thread shutting down"));
    ASSERT_TRUE(panel.send(panelsim::press(3)));
    auto got = collect(lib, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, button(3));
}

TEST_F(TcpDriver, UnreachablePanelWarnsOnceAndReconnectsWhenBack) {
    const uint16_t port = panelsim::free_tcp_port();
    start(port);  // nothing listens yet
    ASSERT_TRUE(log.wait_for(kFailed)) << log.all();
    std::this_thread::sleep_for(2500ms);  // further attempts fail silently
    EXPECT_EQ(log.count(kFailed), 1);
    ASSERT_TRUE(panel.listen(port));
    ASSERT_TRUE(panel.wait_until(greeted, 60s)) << log.all();
    EXPECT_TRUE(log.wait_for(kReconnected));
    ASSERT_TRUE(panel.send(panelsim::turn(9, 1)));
    ASSERT_EQ(collect(lib, 1).size(), 1u);

    // The panel goes away again: one more warning, then back once more.
    panel.stop_listening();
    ASSERT_TRUE(log.wait_for(kFailed, 2)) << log.all();
    ASSERT_TRUE(panel.listen(port));
    ASSERT_TRUE(panel.wait_connections(2, 60s));
    ASSERT_TRUE(panel.wait_until(greeted, 60s));
    EXPECT_TRUE(log.wait_for(kReconnected, 2));
}

// "ip_address" is read as inet_addr reads it: one to four
// numbers, each decimal, octal or hexadecimal, the last filling the bytes
// left.  Every form of 127.0.0.1 reaches the panel listening there, with no
// warning.
TEST_F(TcpDriver, TheAddressIsReadAsInetAddrReadsIt) {
    ASSERT_TRUE(panel.listen());
    const char* forms[] = {
        "127.0.0.1",     "127.1",        "127.0.1",      "0x7f000001", "0X7F000001", "0x7f.1",
        "0x7F.0x0.0.01", "0177.0.0.1",   "0177.1",       "2130706433", "017700000001",
        "127.000.000.001",
    };
    int connections = 0;
    for (const char* form : forms) {
        SCOPED_TRACE(std::string("ip_address '") + form + "'");
        log.clear();
        panel.clear();
        start(panel.port(), form);
        ASSERT_TRUE(panel.wait_connections(++connections)) << log.all();
        EXPECT_TRUE(panel.wait_until(greeted)) << log.all();
        stop();
        EXPECT_TRUE(log.at_level(KR_MSG_WARN).empty()) << log.all();
    }
}

// A text inet_addr cannot read is its error value, all bits set: the driver
// dials 255.255.255.255 (as for that text itself), which fails at every
// attempt, and the host hears of it once.  The panel on 127.0.0.1 is never
// reached.
TEST_F(TcpDriver, AnAddressInetAddrCannotReadIsAllBitsSet) {
    ASSERT_TRUE(panel.listen());
    // What a connection attempt to 255.255.255.255 gives here, as the driver
    // reports it.
    int probe = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(probe, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(panel.port());
    to.sin_addr.s_addr = htonl(INADDR_NONE);
    const int refused = ::connect(probe, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 ? 0 : errno;
    ::close(probe);
    ASSERT_NE(refused, 0);
    ASSERT_NE(refused, EINPROGRESS);
    char dialled[64];
    snprintf(dialled, sizeof dialled, "Unable to Connect: %x", static_cast<unsigned>(refused));

    const char* forms[] = {"255.255.255.255", "panel.local", "", "127.0.0.256", "127.0.0.1x", "08.0.0.1"};
    for (const char* form : forms) {
        SCOPED_TRACE(std::string("ip_address '") + form + "'");
        log.clear();
        start(panel.port(), form);
        // Two attempts (a retry interval apart), each refused as the probe was.
        ASSERT_TRUE(log.wait_for(dialled, 2)) << log.all();
        stop();
        EXPECT_EQ(log.at_level(KR_MSG_WARN), std::vector<std::string>{kFailed}) << log.all();
        EXPECT_EQ(panel.connections(), 0);
    }
}

TEST_F(TcpDriver, ConnectAttemptsAreBoundedAndExitIsPrompt) {
    FullBacklog backlog;  // connections to it stay pending
    ASSERT_NE(backlog.port(), 0);
    start(backlog.port());
    // Each attempt gives up by itself instead of waiting on the system.
    ASSERT_TRUE(log.wait_for(kFailed, 1, 60s)) << log.all();
    // Exit while attempts are pending or pausing: no waiting out the pause.
    for (int delay_ms : {0, 5, 13, 400}) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        EXPECT_LT(timed_ms([&] { stop(); }), 800) << delay_ms;
        start(backlog.port());
    }
}

TEST_F(TcpDriver, ExitUnderTrafficWhileThePeerGoes) {
    connect();
    std::atomic<bool> run{true};
    std::thread presser([&] {
        for (int i = 0; run; ++i) {
            panel.send(panelsim::turn(2 + (i & 7), 1));
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread texter([&] {
        for (int i = 0; run; ++i) {
            lib.text(nullptr, "Scene 12 / take 4 / a long text to keep the writer busy", i & 1);
            CSDriverEvent* e = nullptr;
            lib.poll(&e);
        }
    });
    std::this_thread::sleep_for(200ms);
    panel.drop_client();  // writes to a closed peer must not raise SIGPIPE
    ASSERT_TRUE(panel.wait_connections(2, 60s));
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(timed_ms([&] { stop(); }), 3000);
    run = false;
    presser.join();
    texter.join();
}

// KorvServices krrv_state (4), asked before every connection attempt: while
// it is non-zero the driver makes none, once it is 0 the driver connects.
TEST_F(TcpDriver, MakesNoAttemptWhileTheHostStateIsNonZero) {
    const uint16_t port = panelsim::free_tcp_port();
    set_host_state(1);
    long asked = host_state_calls();
    start(port);  // nothing listens yet: an attempt would fail, with a warning
    // Asked twice: the first cycle has decided and ended, the second has begun.
    ASSERT_TRUE(wait_host_state_calls(asked + 2)) << "the driver does not ask the host's state\n" << log.all();
    EXPECT_EQ(log.count(kFailed), 0) << log.all();
    EXPECT_EQ(log.count("Unable to Connect"), 0) << log.all();
    ASSERT_TRUE(panel.listen(port));
    set_host_state(0);
    ASSERT_TRUE(panel.wait_until(greeted, 60s)) << log.all();
    EXPECT_EQ(log.count(kFailed), 0) << log.all();
    EXPECT_EQ(panel.connections(), 1);

    // Asked again before the next attempt: the panel closes the link while
    // the host says 2, and the driver stays away until it says 0.
    set_host_state(2);
    asked = host_state_calls();
    panel.drop_client();
    ASSERT_TRUE(wait_host_state_calls(asked + 2)) << log.all();
    EXPECT_EQ(panel.connections(), 1);
    set_host_state(0);
    EXPECT_TRUE(panel.wait_connections(2, 60s)) << log.all();
}

}  // namespace
