// The CP-300 panel's reports on their own: report lengths from descriptors,
// input reports to events, texts to output reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_hid.h"
#include "hid_protocol.h"
#include "transport_hid.h"

namespace {

using hidtest::Bytes;

struct DescriptorCase {
    const char* name;
    Bytes descriptor;
    bool ok;
    bool numbered;
    int input_length, output_length;
};

TEST(HidDescriptor, ReportLengths) {
    const DescriptorCase cases[] = {
        {"panel", hidtest::panel_descriptor(), true, false, 26, 65},
        {"numbered panel", hidtest::numbered_panel_descriptor(), true, true, 26, 65},
        {"keyboard, bit fields", hidtest::keyboard_descriptor(), true, false, 9, 2},
        {"no reports", {0x06, 0x00, 0xFF, 0xA1, 0x01, 0xC0}, true, false, 0, 0},
        // The largest report of several ids counts.
        {"two input ids", {0x75, 0x08, 0x85, 0x01, 0x95, 0x04, 0x81, 0x02, 0x85, 0x02, 0x95, 0x10, 0x81, 0x02}, true,
         true, 17, 0},
        // Push keeps size and count; Pop brings them back.
        {"push and pop",
         {0x75, 0x08, 0x95, 0x02, 0xA4, 0x95, 0x0A, 0x81, 0x02, 0xB4, 0x91, 0x02}, true, false, 11, 3},
        {"4-byte report count", {0x75, 0x01, 0x97, 0x10, 0x00, 0x00, 0x00, 0x81, 0x02}, true, false, 3, 0},
        {"long item skipped", {0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x75, 0x08, 0x95, 0x01, 0x81, 0x02}, true, false, 2, 0},
        {"item cut short", {0x75, 0x08, 0x96, 0x01}, false, false, 0, 0},
        {"long item cut short", {0xFE, 0x05, 0x10, 0x00}, false, false, 0, 0},
        {"pop without push", {0xB4}, false, false, 0, 0},
        {"report id 0", {0x85, 0x00}, false, false, 0, 0},
        {"absurd report", {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02}, false, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        csd::HidReportLengths l;
        ASSERT_EQ(csd::parse_report_descriptor(c.descriptor.data(), c.descriptor.size(), &l), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(l.numbered, c.numbered);
        EXPECT_EQ(l.input_length, c.input_length);
        EXPECT_EQ(l.output_length, c.output_length);
    }
    // Push nesting is bounded.
    Bytes deep(64, 0xA4);
    csd::HidReportLengths l;
    EXPECT_FALSE(csd::parse_report_descriptor(deep.data(), deep.size(), &l));
}

struct Event {
    int32_t code, value;
    bool operator==(const Event& o) const { return code == o.code && value == o.value; }
};

void collect(void* user, int32_t code, int32_t value) { static_cast<std::vector<Event>*>(user)->push_back({code, value}); }

int32_t code(int kind, int index) { return (kind << 16) | index; }

TEST(HidReports, SeveralReportsInOneReadAndShortLayouts) {
    csd::HidReportParser p;
    p.reset(0);
    std::vector<Event> got;
    // Two whole reports and a piece of a third: the piece is not parsed.
    Bytes block = hidtest::input_report({2});
    Bytes second = hidtest::input_report({}, {{1, 3}});
    block.insert(block.end(), second.begin(), second.end());
    block.insert(block.end(), {0, 0xFF, 0xFF});
    EXPECT_EQ(p.feed(block.data(), block.size(), hidtest::kPanelInputLength, &collect, &got), 2u);
    EXPECT_EQ(got, (std::vector<Event>{{code(1, 2), 1}, {code(1, 2), 0}, {code(2, 1), 3}}));

    // A device whose reports are shorter than the panel's layout: the bytes
    // it lacks count as 0 and nothing past its report is read.
    got.clear();
    Bytes shortr = {0, 0x01, 0x00, 0xFF};  // report id, button 0, button byte 2, (buttons 16-23 pressed)
    EXPECT_EQ(p.feed(shortr.data(), shortr.size(), 4, &collect, &got), 1u);
    ASSERT_EQ(got.size(), 9u);
    EXPECT_EQ(got[0], (Event{code(1, 0), 1}));
    EXPECT_EQ(got[8], (Event{code(1, 23), 1}));

    // No report length (a device without input reports): nothing is parsed.
    got.clear();
    EXPECT_EQ(p.feed(block.data(), block.size(), 0, &collect, &got), 0u);
    EXPECT_TRUE(got.empty());
}

TEST(HidReports, EncoderTagIsOredIntoTheKind) {
    const struct {
        int32_t tag;
        int32_t button_code, encoder_code;
    } cases[] = {
        {0, code(1, 3), code(2, 0)},
        {16, code(17, 3), code(18, 0)},
        {3, code(3, 3), code(3, 0)},
        {-1, static_cast<int32_t>(0xFFFF0003u), static_cast<int32_t>(0xFFFF0000u)},  // no overflow on the shift
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        csd::HidReportParser p;
        p.reset(c.tag);
        std::vector<Event> got;
        Bytes r = hidtest::input_report({3}, {{0, 1}});
        p.feed(r.data(), r.size(), hidtest::kPanelInputLength, &collect, &got);
        EXPECT_EQ(got, (std::vector<Event>{{c.button_code, 1}, {c.encoder_code, 1}}));
    }
}

TEST(HidText, OutputReportLayout) {
    using hidtest::text_report;
    const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    EXPECT_EQ(csd::layout_hid_text("Grade", 2, 1, 65), text_report(1, 2, "Grade", 65));
    EXPECT_EQ(csd::layout_hid_text(forty.c_str(), 0, 0, 65), text_report(0, 0, forty.substr(0, 32), 65));
    EXPECT_EQ(csd::layout_hid_text(nullptr, 4, 3, 65), text_report(3, 4, "", 65));
    // A report longer than 128 bytes is built whole; a short one is cut.
    EXPECT_EQ(csd::layout_hid_text("Wide", 1, 0, 300), text_report(0, 1, "Wide", 300));
    EXPECT_EQ(csd::layout_hid_text("Narrow", 1, 0, 9), text_report(0, 1, "Nar", 9));
    EXPECT_TRUE(csd::layout_hid_text("x", 0, 0, 0).empty());
}

}  // namespace

namespace {

// Only a raw HID node passes as an HID device on the system; a stand-in tree
// (the tests' own device folder) may use any character device.
TEST(HidNode, OnlyRawHidNodesPassOutsideAStandInTree) {
    hidtest::FakeHidTree tree;
    tree.list(0, 0x1234, 0x5678, hidtest::panel_descriptor());
    hidtest::FakePanel panel;
    ASSERT_TRUE(panel.plug(tree.node(0)));

    csd::HidDevice found;
    ASSERT_TRUE(csd::find_hid_device(csd::hid_roots_from_environment(), 0x1234, 0x5678, &found));
    int error = 0;
    std::unique_ptr<csd::Channel> stand_in = csd::open_hid_device(found, &error);
    ASSERT_TRUE(stand_in) << error;
    EXPECT_TRUE(csd::is_hid_node(*stand_in));

    struct Case {
        const char* path;  // character devices that are no raw HID node
    } cases[] = {{"/dev/null"}, {"/dev/zero"}, {"/dev/tty"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        csd::HidDevice device;
        device.path = c.path;
        device.lengths = found.lengths;
        std::unique_ptr<csd::Channel> channel = csd::open_hid_device(device, &error);
        if (!channel) continue;  // /dev/tty without a terminal
        EXPECT_FALSE(csd::is_hid_node(*channel));
    }
}

}  // namespace
