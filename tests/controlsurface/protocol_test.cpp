// The panel's wire format and the event ring, tested on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "event_ring.h"
#include "link.h"
#include "panel_protocol.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A parsed event. operator== compares both fields, so EXPECT_EQ can compare whole vectors of
// events.
struct Ev {
    int32_t code, value;
    bool operator==(const Ev& o) const { return code == o.code && value == o.value; }
};
// gtest calls this to print an Ev in a failure message: the code's high and low 16-bit halves,
// then the value.
void PrintTo(const Ev& e, std::ostream* os) { *os << "{" << (e.code >> 16) << ":" << (e.code & 0xFFFF) << "=" << e.value << "}"; }

// All blocks go into the same parser in order, so carried bytes cross block boundaries; the lambda
// appends each code and value to out through the void* user pointer.
std::vector<Ev> feed_blocks(csd::PanelInputParser& p, const std::vector<Bytes>& blocks) {
    std::vector<Ev> out;
    for (const Bytes& b : blocks)
        p.feed(b.data(), b.size(), [](void* u, int32_t c, int32_t v) { static_cast<std::vector<Ev>*>(u)->push_back({c, v}); },
               &out);
    return out;
}

constexpr int32_t B(int i) { return cs_event_code(CS_EVENT_BUTTON, i); }
constexpr int32_t R(int i) { return cs_event_code(CS_EVENT_RELATIVE, i); }

// Each entry of blocks is one separate feed call; carry is the number of bytes the parser should
// still hold at the end.
struct ParseCase {
    const char* name;
    std::vector<Bytes> blocks;
    std::vector<Ev> events;
    size_t carry;
};

TEST(PanelInputParser, Table) {
    // In these cases a group is 0x80 and two bytes. A second byte of 0x00 or 0x01 presses or
    // releases the button the third byte numbers. Any other second byte names a relative control,
    // whose value is the third byte's low 7 bits read as signed: 0x40 gives -64, 0x7F gives -1,
    // and 0xC1 gives -63.
    const ParseCase cases[] = {
        {"leading garbage dropped", {{0x10, 0x20, 0x80, 0x00, 0x05}}, {{B(5), 1}}, 0},
        {"split over two reads", {{0x80, 0x02}, {0x7F}}, {{R(2), -1}}, 0},
        {"release", {{0x80, 0x01, 0x07}}, {{B(7), 0}}, 0},
        {"most negative", {{0x80, 0x03, 0x40}}, {{R(3), -64}}, 0},
        {"most positive", {{0x80, 0x03, 0x3F}}, {{R(3), 63}}, 0},
        {"bit 7 ignored", {{0x80, 0x03, 0xC1}}, {{R(3), -63}}, 0},
        {"carry then completion", {{0x05, 0x06, 0x80, 0x00}, {0x09}}, {{B(9), 1}}, 0},
        {"button 255 and control 255", {{0x80, 0x00, 0xFF, 0x80, 0xFF, 0x01}}, {{B(255), 1}, {R(255), 1}}, 0},
        {"no 0x80 at all drops everything", {{0x01, 0x02, 0x03, 0x7F}}, {}, 0},
        {"one byte at a time", {{0x80}, {0x00}, {0x11}, {0x80}, {0x01}, {0x11}}, {{B(0x11), 1}, {B(0x11), 0}}, 0},
        {"two bytes left over", {{0x80, 0x00, 0x01, 0x80, 0x04}}, {{B(1), 1}}, 2},
        // After the first 0x80 the first byte of a group is not examined.
        {"misaligned stream keeps grouping", {{0x80, 0x00, 0x01, 0x00, 0x00, 0x02}}, {{B(1), 1}, {B(2), 1}}, 0},
        // A carry that does not start with 0x80 is realigned by the next block.
        {"realigns at next block", {{0x80, 0x00, 0x01, 0x22}, {0x33, 0x80, 0x01, 0x02}}, {{B(1), 1}, {B(2), 0}}, 0},
    };
    // A fresh parser for each case, so no carry leaks from one case into the next.
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        csd::PanelInputParser p;
        EXPECT_EQ(feed_blocks(p, c.blocks), c.events);
        EXPECT_EQ(p.carried(), c.carry);
    }
}

TEST(PanelInputParser, LongBlocksNeverGrowTheCarry) {
    csd::PanelInputParser p;
    Bytes garbage(100000, 0x55);
    // 100000 bytes with no 0x80 are all dropped and nothing is carried.
    EXPECT_TRUE(feed_blocks(p, {garbage}).empty());
    EXPECT_EQ(p.carried(), 0u);
    Bytes many;
    for (int i = 0; i < 10000; ++i) {
        many.push_back(0x80);
        many.push_back(0x00);
        many.push_back(static_cast<uint8_t>(i));
    }
    many.push_back(0x80);
    auto ev = feed_blocks(p, {many});
    ASSERT_EQ(ev.size(), 10000u);
    // Button numbers are i's low byte, so the last event is for 9999 & 0xFF = 15.
    EXPECT_EQ(ev.back(), (Ev{B(9999 & 0xFF), 1}));
    // Only the final lone 0x80 is left over.
    EXPECT_EQ(p.carried(), 1u);
}

// ---- screen texts ------------------------------------------------------------

Bytes screen_message(uint8_t position, const std::string& field) {
    // The expected message: six header bytes carrying the position and a field length of 24, the
    // text padded with spaces to 24, and 0xF7; 6 + 24 + 1 = 31, the byte count compared below.
    Bytes m = {0xF0, 0x15, 0x28, 0x01, position, 24};
    std::string f = field;
    f.resize(24, ' ');
    m.insert(m.end(), f.begin(), f.end());
    m.push_back(0xF7);
    return m;
}

struct TextCase {
    const char* name;
    const char* text;
    int line;
    std::string left, right;
    uint8_t left_pos, right_pos;
};

TEST(PanelText, Layout) {
    const std::string fifty = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwx";  // 50 characters
    ASSERT_EQ(fifty.size(), 50u);
    // last45 is characters 5 to 49. A text longer than 48 becomes "..." and its last 45
    // characters, 48 in all, so the left half gets "..." and the first 21 of them and the right
    // half the other 24.
    const std::string last45 = fifty.substr(5);
    const TextCase cases[] = {
        {"short text, any non-zero line is the second", "Lumeth!", 1, "Lumeth!", "", 64, 96},
        {"first line", "Connected", 0, "Connected", "", 0, 32},
        {"exactly 24 blanks the right half", "123456789012345678901234", 0, "123456789012345678901234", "", 0, 32},
        {"25 characters", "1234567890123456789012345", 0, "123456789012345678901234", "5", 0, 32},
        {"48 characters fill both halves", "123456789012345678901234abcdefghijklmnopqrstuvwx", 2,
         "123456789012345678901234", "abcdefghijklmnopqrstuvwx", 64, 96},
        {"longer than 48: dots and the last 45", fifty.c_str(), 0, "..." + last45.substr(0, 21), last45.substr(21), 0, 32},
        {"backslash shows as slash", "C:\\media\\clip", 0, "C:/media/clip", "", 0, 32},
        {"bytes outside 7-bit ASCII", "caf\xC3\xA9 \xF7\xF0", 0, "caf?? ??", "", 0, 32},
        {"empty text blanks the line", "", 1, "", "", 64, 96},
    };
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.name);
        csd::ScreenMessage m[2];
        ASSERT_TRUE(csd::layout_panel_text(c.text, c.line, m));
        EXPECT_EQ(Bytes(m[0].bytes, m[0].bytes + 31), screen_message(c.left_pos, c.left));
        EXPECT_EQ(Bytes(m[1].bytes, m[1].bytes + 31), screen_message(c.right_pos, c.right));
    }
    csd::ScreenMessage m[2];
    // A null text is refused.
    EXPECT_FALSE(csd::layout_panel_text(nullptr, 0, m));
}

// ---- the event ring ------------------------------------------------------------

std::vector<int> runs_of(csd::EventRing& ring, std::vector<int32_t>* codes) {
    // Polls until the ring gives 0, recording each run's length and each event's value; the tests
    // push sequence numbers as values, so codes gets those numbers.
    std::vector<int> runs;
    for (;;) {
        CSDriverEvent* e = nullptr;
        int n = ring.poll(&e);
        if (n == 0) break;
        runs.push_back(n);
        for (int i = 0; i < n; ++i) codes->push_back(e[i].value);
    }
    return runs;
}

struct RingCase {
    const char* name;
    int before;  // events pushed and polled first (moves the read position)
    int pushed;  // then pushed without polling
    std::vector<int> runs;
    int first_value;  // the value (sequence number) of the first event handed out
};

TEST(EventRing, WrapAroundAndFullRing) {
    // E.g. "far more than 60": seq ends at 1010, the newest 60 are 950 to 1009, and 950 mod 60 =
    // 50, so the first run covers slots 50 to 59 (10 events) and the next the other 50.
    const RingCase cases[] = {
        {"empty", 0, 0, {}, 0},
        {"one run", 0, 5, {5}, 0},
        {"wrapped writer: slots 57-59, then 0-1", 57, 5, {3, 2}, 57},
        {"exactly 60 between polls are all kept", 0, 60, {60}, 0},
        {"exactly 60 after a wrap", 30, 60, {30, 30}, 30},
        {"more than 60 keep the newest 60", 0, 75, {45, 15}, 15},
        {"far more than 60", 10, 1000, {10, 50}, 950},
    };
    for (const RingCase& c : cases) {
        SCOPED_TRACE(c.name);
        csd::EventRing ring;
        // The ring must be started, since an inactive ring takes no pushes (see
        // InactiveRingTakesAndGivesNothing).
        ring.start();
        int seq = 0;
        for (int i = 0; i < c.before; ++i) ring.push(B(1), seq++);
        std::vector<int32_t> skip;
        // Draining the first events moves the read position to slot before mod 60.
        runs_of(ring, &skip);
        for (int i = 0; i < c.pushed; ++i) ring.push(B(1), seq++);
        std::vector<int32_t> values;
        EXPECT_EQ(runs_of(ring, &values), c.runs);
        if (!values.empty()) {
            EXPECT_EQ(values.front(), c.first_value);
            // Consecutive values show that nothing in the kept window was dropped or repeated.
            for (size_t i = 1; i < values.size(); ++i) EXPECT_EQ(values[i], values[i - 1] + 1) << "in order, none lost";
            EXPECT_EQ(values.back(), seq - 1);
        }
    }
}

// Every count of events between two polls, from read positions all round
// the ring: the newest 60 (all of them when there are 60 or fewer) come out
// in order, none twice, the run stopping at the ring's last slot and the rest
// following with the next poll.  Event k lands in slot k mod 60.
TEST(EventRing, EveryCountBetweenPollsFromEveryReadPosition) {
    for (int count : {1, 5, 59, 60, 61, 90, 119, 120, 121, 200}) {
        for (int position : {0, 1, 29, 30, 58, 59}) {
            SCOPED_TRACE("count " + std::to_string(count) + " from slot " + std::to_string(position));
            csd::EventRing ring;
            ring.start();
            int seq = 0;
            for (int i = 0; i < position; ++i) ring.push(B(1), seq++);
            std::vector<int32_t> skip;
            runs_of(ring, &skip);
            for (int i = 0; i < count; ++i) ring.push(B(1), seq++);
            const int kept = std::min(count, csd::EventRing::kSlots);
            const int first = seq - kept;
            // E.g. count 90 from slot 29: seq ends at 119, 60 are kept, first is 59, and 59 mod 60
            // leaves to_end 1, so the runs are {1, 59}.
            const int to_end = csd::EventRing::kSlots - first % csd::EventRing::kSlots;
            std::vector<int> want = {std::min(kept, to_end)};
            if (kept > to_end) want.push_back(kept - to_end);
            std::vector<int32_t> values;
            EXPECT_EQ(runs_of(ring, &values), want);
            ASSERT_EQ(int(values.size()), kept);
            for (int i = 0; i < kept; ++i) EXPECT_EQ(values[size_t(i)], first + i);
        }
    }
}

TEST(EventRing, InactiveRingTakesAndGivesNothing) {
    csd::EventRing ring;
    CSDriverEvent sentinel{};
    CSDriverEvent* events = &sentinel;
    // Before start, push reports failure and poll leaves the caller's pointer as it was.
    EXPECT_FALSE(ring.push(B(1), 1));
    EXPECT_EQ(ring.poll(&events), 0);
    EXPECT_EQ(events, &sentinel);
    ring.start();
    ring.push(B(1), 1);
    ring.stop();
    // Events pushed before stop are not handed out afterwards.
    EXPECT_EQ(ring.poll(&events), 0);
    EXPECT_EQ(events, &sentinel);
}

TEST(EventRing, PolledRunIsACopy) {
    csd::EventRing ring;
    ring.start();
    ring.push(B(1), 1);
    CSDriverEvent* events = nullptr;
    ASSERT_EQ(ring.poll(&events), 1);
    // The reader going on writing (a full ring's worth) leaves the lent run alone.
    for (int i = 0; i < 100; ++i) ring.push(B(2), 7);
    EXPECT_EQ(events[0].code, B(1));
    EXPECT_EQ(events[0].value, 1);
    // The reserved field of a polled event is expected to be zero.
    EXPECT_EQ(events[0].reserved, 0);
}

TEST(LineErrorText, Table) {
    // Each flag adds its own name and several names are joined by " and ". Zero gives "NULL
    // Error", and the break flag's text follows the parity text.
    const struct {
        unsigned flags;
        const char* text;
    } cases[] = {
        {0, "NULL Error"},
        {csd::kLineFrame, "CE_FRAME"},
        {csd::kLineOverrun, "CE_OVERRUN"},
        {csd::kLineParity, "CE_RXPARITY"},
        {csd::kLineFrame | csd::kLineOverrun | csd::kLineParity, "CE_FRAME and CE_OVERRUN and CE_RXPARITY"},
        {csd::kLineBreak | csd::kLineParity, "CE_RXPARITY and EV_ERR Unknown EvtMask"},
    };
    for (const auto& c : cases) {
        char text[256];
        csd::line_error_text(c.flags, text, sizeof text);
        EXPECT_STREQ(text, c.text);
    }
}

}  // namespace
