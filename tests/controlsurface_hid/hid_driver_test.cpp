// Surfdrv_TangentCP300 through the library the host loads, against stand-in
// raw HID devices (see fake_hid.h).
#include <gtest/gtest.h>
#include <stdio.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_hid.h"
#include "support.h"

namespace {

using namespace cstest;
using namespace hidtest;
using namespace std::chrono_literals;

constexpr int kVendor = 0x0A22;
constexpr int kProduct = 0x0101;

using Options = std::vector<std::pair<std::string, std::string>>;

int32_t code(int kind, int index) { return cs_event_code(kind, index); }

class HidDriver : public DriverTest {
protected:
    HidDriver() : DriverTest("Surfdrv_TangentCP300.so") {}

    void start(Options keys = {{"vip", "2594"}, {"pid", "257"}}) {
        keys_ = std::move(keys);
        options_.clear();
        for (auto& k : keys_) options_.push_back({k.first.c_str(), k.second.c_str()});
        options_.push_back({nullptr, nullptr});
        init(options_.data());
    }
    // Lists the panel as interface `number` and plugs it in.
    void add_panel(FakePanel& panel, int number, const Bytes& descriptor = panel_descriptor()) {
        ASSERT_TRUE(panel.plug(tree.node(number)));
        tree.list(number, kVendor, kProduct, descriptor);
    }
    // Plugs `panel` in as interface 0, starts the driver and waits until it
    // reads the panel.
    void connect(FakePanel& panel) {
        add_panel(panel, 0);
        start();
        ASSERT_TRUE(reads(panel)) << log.all();
    }
    // True once the driver reads `panel`: a step of encoder 18 comes back as
    // an event.  Earlier events are dropped.
    bool reads(FakePanel& panel, bool numbered = false, std::chrono::milliseconds limit = 60s) {
        drain(lib);
        Bytes probe = input_report({}, {{18, 1}}, numbered ? 1 : 0);
        if (!panel.send(numbered ? probe : unnumbered(probe), limit)) return false;
        // A probe sent while the driver was not reading comes first.
        auto got = collect(lib, 1, 60s);
        return !got.empty() && got.back().code == code(2, 18) && got.back().value == 1;
    }

    FakeHidTree tree;
    Options keys_;
    std::vector<CSDriverOption> options_;
};

TEST_F(HidDriver, FindsThePanelByVendorAndProductAmongOthers) {
    // A keyboard, the panel maker's other product, and two panels: the one
    // with the lower interface number is taken (hidraw5 before hidraw12).
    FakePanel keyboard, other, panel, second;
    ASSERT_TRUE(keyboard.plug(tree.node(0), 2));
    tree.list(0, 0x046D, 0xC31C, keyboard_descriptor());
    ASSERT_TRUE(other.plug(tree.node(2)));
    tree.list(2, kVendor, 0x0102, panel_descriptor());
    add_panel(second, 12);
    add_panel(panel, 5);
    // A listing without a node, and files that are no interfaces.
    tree.list(3, kVendor, kProduct, panel_descriptor());
    std::ofstream(tree.root() + "/sys/hidrawX") << "x";

    start();
    EXPECT_TRUE(log.wait_for("Tangent CP-300 Wave driver starting..."));
    ASSERT_TRUE(reads(panel)) << log.all();
    EXPECT_EQ(lib.text(nullptr, "Picked", 0), 0);
    ASSERT_TRUE(panel.wait_reports(1));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(keyboard.reports().empty());
    EXPECT_TRUE(other.reports().empty());
    EXPECT_TRUE(second.reports().empty());
    EXPECT_EQ(keyboard.stray_bytes() + other.stray_bytes() + second.stray_bytes(), 0u);
}

TEST_F(HidDriver, VendorAndProductSpellings) {
    // Decimal first; a value that reads as 0 is read again as hexadecimal.
    const Options cases[] = {
        {{"vip", "2594"}, {"pid", "257"}},
        {{"vip", "0x0a22"}, {"pid", "0x101"}},
        {{"vip", "a22"}, {"pid", "0X0101"}},
    };
    FakePanel panel;
    add_panel(panel, 1);
    for (const Options& c : cases) {
        SCOPED_TRACE(c[0].second + " " + c[1].second);
        start(c);
        EXPECT_TRUE(reads(panel)) << log.all();
        stop();
    }
    // "101" is decimal 101, not the panel's product: no panel.
    log.clear();
    start({{"vip", "2594"}, {"pid", "101"}});
    EXPECT_FALSE(reads(panel, false, 700ms));
}

struct ReportCase {
    const char* name;
    Bytes report;  // with its id byte
    std::vector<CSDriverEvent> events;
};

TEST_F(HidDriver, InputReportsBecomeEvents) {
    const ReportCase cases[] = {
        // The first report announces every button held (states start released).
        {"buttons held at start", input_report({0, 9, 40}), {{0, code(1, 0), 1}, {0, code(1, 9), 1}, {0, code(1, 40), 1}}},
        {"same report again", input_report({0, 9, 40}), {}},
        {"one released", input_report({0, 40}), {{0, code(1, 9), 0}}},
        {"encoder 0 one step back", input_report({0, 40}, {{0, -1}}), {{0, code(2, 0), -1}}},
        {"encoder extremes", input_report({0, 40}, {{18, 127}, {5, -128}}),
         {{0, code(2, 5), -128}, {0, code(2, 18), 127}}},
        {"buttons before encoders", input_report({7}, {{3, 2}}),
         {{0, code(1, 0), 0}, {0, code(1, 7), 1}, {0, code(1, 40), 0}, {0, code(2, 3), 2}}},
        {"all released, nothing turned", input_report({}), {{0, code(1, 7), 0}}},
    };
    FakePanel panel;
    ASSERT_NO_FATAL_FAILURE(connect(panel));
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(panel.send(unnumbered(c.report)));
        auto got = collect(lib, c.events.size(), 60s);
        std::this_thread::sleep_for(50ms);
        auto more = drain(lib);
        got.insert(got.end(), more.begin(), more.end());
        ASSERT_EQ(got.size(), c.events.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == c.events[i]) << i << ": " << got[i].code;
    }
}

TEST_F(HidDriver, EncoderIdTagsTheKind) {
    FakePanel panel;
    add_panel(panel, 0);
    start({{"vip", "2594"}, {"pid", "257"}, {"encoder_id", "16"}});
    ASSERT_TRUE(panel.send(unnumbered(input_report({3}, {{0, 1}}))));
    auto got = collect(lib, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].code, code(17, 3));
    EXPECT_EQ(got[0].value, 1);
    EXPECT_EQ(got[1].code, code(18, 0));
    EXPECT_EQ(got[1].value, 1);
}

TEST_F(HidDriver, ADeviceThatNumbersItsReports) {
    FakePanel panel;
    add_panel(panel, 0, numbered_panel_descriptor());
    start();
    ASSERT_TRUE(reads(panel, true)) << log.all();
    ASSERT_TRUE(panel.send(input_report({1}, {}, 1)));
    auto got = collect(lib, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, code(1, 1));
    // A report shorter than the longest counts its missing bytes as 0.
    ASSERT_TRUE(panel.send({1, 0x03}));
    got = collect(lib, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, code(1, 0));
    EXPECT_EQ(got[0].value, 1);
}

TEST_F(HidDriver, RingKeepsTheNewestWhenFull) {
    FakePanel panel;
    ASSERT_NO_FATAL_FAILURE(connect(panel));
    // Four reports of 19 encoder steps each: 76 events, the oldest 16 give way.
    std::vector<std::pair<int, int8_t>> all;
    for (int i = 0; i < 19; ++i) all.emplace_back(i, static_cast<int8_t>(i + 1));
    for (int r = 0; r < 4; ++r) ASSERT_TRUE(panel.send(unnumbered(input_report({}, all))));
    std::this_thread::sleep_for(300ms);
    auto got = drain(lib);
    ASSERT_EQ(got.size(), 60u);
    EXPECT_EQ(got[0].code, code(2, 16));
    EXPECT_EQ(got[59].code, code(2, 18));
    EXPECT_EQ(got[59].value, 19);
}

struct TextCase {
    const char* text;
    int position;
    int row, cell;
    std::string shown;
};

TEST_F(HidDriver, TextsBecomeOutputReports) {
    const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    const TextCase cases[] = {
        {"Grade 1", 7, 1, 2, "Grade 1"},
        {forty.c_str(), 0, 0, 0, forty.substr(0, 32)},
        {nullptr, 14, 2, 4, ""},
        {"Lift \xE2\x86\x91", 5, 1, 0, "Lift \xE2\x86\x91"},
    };
    FakePanel panel;
    ASSERT_NO_FATAL_FAILURE(connect(panel));
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.position);
        panel.clear();
        EXPECT_EQ(lib.text(nullptr, c.text, c.position), 0);
        ASSERT_TRUE(panel.wait_reports(1));
        auto got = panel.reports();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], text_report(c.row, c.cell, c.shown));
        EXPECT_EQ(panel.stray_bytes(), 0u);
    }
}

TEST_F(HidDriver, ReconnectsAfterThePanelIsUnplugged) {
    FakePanel panel;
    add_panel(panel, 4);
    start();
    ASSERT_TRUE(reads(panel)) << log.all();
    ASSERT_TRUE(panel.send(unnumbered(input_report({2}))));
    ASSERT_EQ(collect(lib, 1).size(), 1u);

    // Unplugged: the listing and the node go.  Texts meanwhile go nowhere.
    tree.unlist(4);
    panel.unplug();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(lib.text(nullptr, "lost", 0), 0);

    // Plugged in again, under another number: found at a later attempt.  The
    // held button 2 was never reported released; the new panel says so.
    FakePanel again;
    add_panel(again, 7);
    ASSERT_TRUE(again.send(unnumbered(input_report({}))));
    auto got = collect(lib, 1, 60s);
    ASSERT_EQ(got.size(), 1u) << log.all();
    EXPECT_EQ(got[0].code, code(1, 2));
    EXPECT_EQ(got[0].value, 0);
    EXPECT_EQ(lib.text(nullptr, "back", 1), 0);
    ASSERT_TRUE(again.wait_reports(1));
    EXPECT_EQ(again.reports()[0][6], 'b');
}

// KorvServices krrv_state (4), asked before every connection attempt: while
// it is 1 the driver makes none, once it is 0 the driver connects.
TEST_F(HidDriver, MakesNoAttemptWhileTheHostStateIsNonZero) {
    const std::string refused = "Tangent: Failed to communicate on USB/HID Device";
    // Listed with the panel's ids, its node a plain file for now: an attempt
    // would open it and refuse it, with a warning.
    tree.list(0, kVendor, kProduct, panel_descriptor());
    std::ofstream(tree.node(0)) << "";
    set_host_state(1);
    const long asked = host_state_calls();
    start();
    // Asked twice: the first cycle has decided and ended, the second has begun.
    ASSERT_TRUE(wait_host_state_calls(asked + 2)) << "the driver does not ask the host's state\n" << log.all();
    EXPECT_EQ(log.count(refused), 0) << log.all();
    FakePanel panel;
    ASSERT_TRUE(panel.plug(tree.node(0)));  // replaces the plain file
    set_host_state(0);
    EXPECT_TRUE(reads(panel)) << log.all();
    EXPECT_EQ(log.count(refused), 0) << log.all();
    EXPECT_GE(host_state_calls(), asked + 3);
}

TEST_F(HidDriver, ExitIsPrompt) {
    // In the retry pause (no panel listed).
    start();
    ASSERT_TRUE(log.wait_for("Tangent CP-300 Wave driver starting..."));
    std::this_thread::sleep_for(200ms);
    EXPECT_LT(timed_ms([&] { stop(); }), 2500);

    // With the link up and traffic both ways.
    FakePanel panel;
    ASSERT_NO_FATAL_FAILURE(connect(panel));
    expect_prompt_exit_under_traffic(
        lib, 10, [&](int i) { panel.send_now(unnumbered(input_report({i % 41}, {{i % 19, 1}}))); }, [&] { stop(); });
}

TEST_F(HidDriver, MisuseGetsAMessageNotACrash) {
    // Without options nothing can match.
    expect_misuse_answered({
        .not_running = "Tangent: CSDriverExit called while the driver is not running",
        .no_options = {"Tangent: no \"vip\" option given", "Tangent: no \"pid\" option given"},
        .already_running = "Tangent: the driver is already running",
        .bad = {{"vip", "panel"}, {"pid", nullptr}, {"encoder_id", "x1"}, {"other", "y"}, {nullptr, nullptr}},
        .bad_messages = {"Tangent: option \"vip\" is not a USB id: 'panel'", "Tangent: option \"pid\" has no value",
                         "Tangent: option \"encoder_id\" is not a number: 'x1'"},
    });
}

TEST_F(HidDriver, ANodeThatIsNoDeviceIsRefused) {
    // Listed with the panel's ids, but its node is a plain file.
    tree.list(0, kVendor, kProduct, panel_descriptor());
    std::ofstream(tree.node(0)) << "";
    testing::internal::CaptureStdout();
    start();
    bool warned = log.wait_for("Tangent: Failed to communicate on USB/HID Device : '" + tree.node(0) + "'");
    stop();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(warned) << log.all();
    EXPECT_NE(out.find("File handle is not a usb hid handle.\n"), std::string::npos) << out;
}

}  // namespace
