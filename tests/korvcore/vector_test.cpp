// kr_vector: the growth rule, the out-of-memory report, erase and clear.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvcore/kr_vector.h"

// Huge requests must come back as null under AddressSanitizer too, as they
// do from the system allocator.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

struct Captured {
    std::vector<std::pair<int, std::string>> lines;
};

void capture(int level, const char* text, void* user) {
    static_cast<Captured*>(user)->lines.emplace_back(level, text);
}

TEST(KrVector, CapacitiesFollowTheGrowthRule) {
    // First ensure(reserve), then push `fill` elements, then ensure(added).
    struct Case {
        uint32_t reserve, fill, added, capacity;
    } cases[] = {
        {0, 0, 0, 0},          // nothing needed, nothing allocated
        {0, 0, 1, 16},         // below 16 becomes 16
        {0, 0, 16, 16},
        {0, 0, 17, 32},        // 16 doubled
        {16, 16, 1, 32},       // full at 16: doubled
        {16, 10, 6, 16},       // still fits
        {16, 10, 10, 32},
        {16, 16, 100, 128},    // 116: 32, 64, 128
        {0, 0, 1000, 1024},    // 16 doubled up to 1024
        {0, 0, 1023, 1024},    // 1023 is not above 1023
        {0, 0, 1024, 1024},    // above 1023: multiple of 128
        {0, 0, 1025, 1152},
        {1000, 1000, 30, 1152},  // 1030 -> 1152
        {1024, 1024, 1, 1152},
        {1152, 1152, 1, 1280},
        {32, 32, 1, 64},
        {600, 600, 600, 1280},   // 1200 -> 1280, not 2048
    };
    for (const Case& c : cases) {
        kr_vector<int> v;
        ASSERT_TRUE(v.ensure(c.reserve));
        for (uint32_t i = 0; i < c.fill; ++i) ASSERT_TRUE(v.push_back(static_cast<int>(i)));
        ASSERT_TRUE(v.ensure(c.added));
        EXPECT_EQ(c.capacity, v.capacity()) << c.reserve << "/" << c.fill << " + " << c.added;
        EXPECT_EQ(c.fill, v.count());
    }
}

TEST(KrVector, ElementsSurviveGrowthInOrder) {
    kr_vector<std::string> v;
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(v.push_back("item " + std::to_string(i)));
    EXPECT_EQ(2000u, v.count());
    EXPECT_EQ(2048u, v.capacity());  // 2000 rounded up to a multiple of 128
    for (int i = 0; i < 2000; ++i) ASSERT_EQ("item " + std::to_string(i), v[i]);
    EXPECT_EQ(v.begin() + 2000, v.end());
}

TEST(KrVector, OutOfMemoryIsReportedAndNothingAdded) {
    Captured captured;
    void* previous_user = nullptr;
    kr_msg_sink previous = kr_set_message_sink(capture, &captured, &previous_user);

    // The capacity does not fit 32 bits.
    kr_vector<char> small;
    ASSERT_TRUE(small.push_back('x'));
    EXPECT_FALSE(small.ensure(0xFFFFFFFFu));
    EXPECT_EQ(1u, small.count());
    EXPECT_EQ(16u, small.capacity());
    EXPECT_EQ('x', small[0]);

    // The bytes cannot be had: 2^20 elements of 64 MiB.
    struct Huge {
        char bytes[64 << 20];
    };
    kr_vector<Huge> huge;
    EXPECT_FALSE(huge.ensure(1u << 20));
    EXPECT_EQ(0u, huge.count());
    EXPECT_EQ(0u, huge.capacity());

    kr_set_message_sink(previous, previous_user);
    ASSERT_EQ(2u, captured.lines.size());
    EXPECT_EQ(KR_MSG_ERROR, captured.lines[0].first);
    EXPECT_EQ("Vector ensure: Not enough memory..(1 + -1 * 1)", captured.lines[0].second);
    EXPECT_EQ("Vector ensure: Not enough memory..(0 + 1048576 * 67108864)", captured.lines[1].second);
}

TEST(KrVector, EraseKeepsOrderAndClearKeepsStorage) {
    kr_vector<std::string> v;
    for (const char* s : {"a", "b", "c", "d"}) v.push_back(s);
    v.erase(1);
    ASSERT_EQ(3u, v.count());
    EXPECT_EQ("a", v[0]);
    EXPECT_EQ("c", v[1]);
    EXPECT_EQ("d", v[2]);
    v.erase(2);  // last
    v.erase(7);  // out of range: nothing
    ASSERT_EQ(2u, v.count());
    EXPECT_EQ("c", v[1]);
    uint32_t capacity = v.capacity();
    v.clear();
    EXPECT_TRUE(v.empty());
    EXPECT_EQ(capacity, v.capacity());
    EXPECT_EQ(v.begin(), v.end());
    v.push_back("again");
    EXPECT_EQ("again", v[0]);
}

}  // namespace
