// Memory helpers and dates: locked buffers, aligned blocks, the threaded
// memcpy, today's date and TStamp.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "korvcore/korvcore.h"
#include "korvservices/tstamp.h"

namespace {

TEST(Memory, LockedBuffersArePageAlignedAndWritable) {
    // With a 4096-byte page, the sizes 4095, 4096 and 4097 test rounding on each side of a page
    // boundary.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    for (size_t size : {size_t(1), page - 1, page, page + 1, size_t(8) << 20}) {
        // The last argument is 0 in every call here. Every block must start on a page boundary and
        // be writable up to its last byte.
        unsigned char* buffer = static_cast<unsigned char*>(mem_alloc_locked_buffer(size, 0));
        ASSERT_NE(nullptr, buffer) << size;
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(buffer) % page);
        std::memset(buffer, 0xa5, size);
        EXPECT_EQ(0xa5, buffer[size - 1]);
        mem_free_locked_buffer(buffer);
    }
    // A zero size returns null, and freeing null is accepted.
    EXPECT_EQ(nullptr, mem_alloc_locked_buffer(0, 0));
    mem_free_locked_buffer(nullptr);
}

TEST(Memory, AlignedBlocks) {
    struct Case {
        int alignment;
        size_t expect;
    } cases[] = {{-1, 64}, {16, 16}, {4096, 4096}, {2, sizeof(void*)}};
    for (const Case& c : cases) {
        void* p = a_alloc(100, c.alignment);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % c.expect) << c.alignment;
        std::memset(p, 1, 100);
        a_free(p);
    }
    EXPECT_EQ(nullptr, a_alloc(100, 48));  // not a power of two
    // Whatever a_alloc returns for zero bytes must be accepted by a_free.
    a_free(a_alloc(0, -1));
}

TEST(Memory, ThreadedCopyMatchesForOddSizes) {
    // Sizes below, at and above the point where the copy is split.
    for (size_t size : {size_t(0), size_t(1), size_t(4u << 20), size_t((8u << 20) + 3), size_t((37u << 20) + 17)}) {
        // Two spare bytes make dst[size] exist even when size is 0.
        std::vector<unsigned char> src(size + 2), dst(size + 2, 0);
        // The pattern changes every 4 KiB through the i >> 12 term, so a chunk copied to the wrong
        // offset shows up as a mismatch.
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<unsigned char>(i * 131 + (i >> 12));
        dst[size] = 0x5a;  // the byte after the copy stays untouched
        // memcpy_mt returns the destination, as memcpy does.
        EXPECT_EQ(dst.data(), memcpy_mt(dst.data(), src.data(), size));
        EXPECT_EQ(0, std::memcmp(dst.data(), src.data(), size)) << size;
        EXPECT_EQ(0x5a, dst[size]);
    }
}

TEST(Dates, TodayInLocalTime) {
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    // A default-constructed date holds today's local date. tm_year counts from 1900 and tm_mon
    // from 0.
    date today;
    // Around midnight the two readings may straddle a day; read again then.
    if (today.day() != tm.tm_mday) {
        now = time(nullptr);
        localtime_r(&now, &tm);
    }
    EXPECT_EQ(tm.tm_year + 1900, today.year());
    EXPECT_EQ(tm.tm_mon + 1, today.month());
    EXPECT_EQ(tm.tm_mday, today.day());
}

// The fixture saves TZ and whether it was set at all. TearDown restores or unsets it, then calls
// tzset so later tests see the original zone.
class TStampText : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tz = getenv("TZ");
        saved_ = tz ? tz : "";
        had_ = tz != nullptr;
    }
    void TearDown() override {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    // tzset is needed after setenv, or local-time conversions keep the old zone.
    static void use_zone(const char* tz) {
        setenv("TZ", tz, 1);
        tzset();
    }
    std::string saved_;
    bool had_ = false;
};

// set() reads "YYYY-MM-DD HH:MM:SS[.fraction]" as local time and stores microseconds since the
// epoch, or it reads a plain integer. For example, 2023-11-14 22:13:20 UTC is 1700000000 s, so
// 1700000000000000 µs, and ".25" adds 250000. 23:13:20 in CET (UTC+1) is the same instant.
TEST_F(TStampText, ParsesLocalTimeAndPlainValues) {
    struct Case {
        const char* zone;
        const char* text;
        uint64_t value;
    } cases[] = {
        {"UTC0", "1970-01-01 00:00:00", 0},
        {"UTC0", "2023-11-14 22:13:20", 1700000000000000ULL},
        {"UTC0", "2023-11-14 22:13:20.5", 1700000000500000ULL},
        {"UTC0", "2023-11-14 22:13:20.25", 1700000000250000ULL},
        {"UTC0", "2023-11-14 22:13:20.000001", 1700000000000001ULL},
        {"UTC0", "2024-02-29 12:00:00", 1709208000000000ULL},
        // Central European time: UTC+1 in winter, UTC+2 in summer.
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2023-11-14 23:13:20", 1700000000000000ULL},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "2023-07-01 02:00:00", 1688169600000000ULL},
        {"UTC0", "1700000000123456", 1700000000123456ULL},
        {"UTC0", "  42 ", 42},
    };
    for (const Case& c : cases) {
        use_zone(c.zone);
        TStamp t;
        ASSERT_TRUE(t.set(c.text)) << c.text;
        EXPECT_EQ(c.value, t.value()) << c.text << " in " << c.zone;
    }
}

// Each rejected text makes set() return false and leaves the earlier value of 77. The list covers
// null, missing parts, impossible dates and times, a bare dot, seven fraction digits, trailing
// text, a sign, and a number past 64 bits.
TEST_F(TStampText, RefusesBadTextAndKeepsTheValue) {
    use_zone("UTC0");
    const char* bad[] = {
        nullptr, "", "  ", "2023-11-14", "2023-11-14 22:13", "2023-13-01 00:00:00", "2023-02-30 00:00:00",
        "2023-11-14 24:00:00", "2023-11-14 22:60:00", "2023-11-14 22:13:20.", "2023-11-14 22:13:20.1234567",
        "2023-11-14 22:13:20 junk", "12abc", "-5", "99999999999999999999999",
    };
    for (const char* text : bad) {
        TStamp t(77);
        EXPECT_FALSE(t.set(text)) << (text ? text : "(null)");
        EXPECT_EQ(77u, t.value());
    }
}

TEST(TStamp, NowIsCurrentMicroseconds) {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    // This converts the realtime clock to microseconds, the unit TStamp uses. now() must be at or
    // after this value and less than 5 s past it.
    uint64_t before = static_cast<uint64_t>(ts.tv_sec) * 1000000ULL + static_cast<uint64_t>(ts.tv_nsec / 1000);
    TStamp now = TStamp::now();
    EXPECT_GE(now.value(), before);
    EXPECT_LT(now.value() - before, 5000000u);
    TStamp copy;
    copy.set_value(now.value());
    EXPECT_TRUE(copy == now);
}

}  // namespace
