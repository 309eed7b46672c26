// TStamp: a point in time as microseconds since 1970-01-01 00:00:00 UTC.
//
// Header only.  Text is read either as a plain decimal value (the
// microseconds themselves) or as "YYYY-MM-DD HH:MM:SS" in local time, with an
// optional fraction of a second (".5", ".25", up to six digits).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

class TStamp {
public:
    TStamp() = default;
    explicit TStamp(uint64_t value) : value_(value) {}

    static TStamp now() {
        const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
        return TStamp(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count()));
    }

    // Parses `text`; false (and the value unchanged) when it is neither form
    // or names no real date and time.
    bool set(const char* text) {
        if (!text) return false;
        const char* p = text;
        while (*p == ' ' || *p == '\t') ++p;
        // Plain decimal value.
        {
            const char* q = p;
            uint64_t v = 0;
            bool any = false;
            while (*q >= '0' && *q <= '9') {
                unsigned digit = static_cast<unsigned>(*q - '0');
                if (v > (UINT64_MAX - digit) / 10) return false;
                v = v * 10 + digit;
                ++q;
                any = true;
            }
            const char* end = q;
            while (*end == ' ' || *end == '\t') ++end;
            if (any && *end == '\0') {
                value_ = v;
                return true;
            }
        }
        // "YYYY-MM-DD HH:MM:SS[.f...]"
        int fields[6];
        static const char seps[6] = {'-', '-', ' ', ':', ':', '\0'};
        static const int widths[6] = {4, 2, 2, 2, 2, 2};
        for (int i = 0; i < 6; ++i) {
            int v = 0;
            for (int d = 0; d < widths[i]; ++d, ++p) {
                if (*p < '0' || *p > '9') return false;
                v = v * 10 + (*p - '0');
            }
            fields[i] = v;
            if (i < 5) {
                if (*p != seps[i] && !(i == 2 && *p == 'T')) return false;
                ++p;
            }
        }
        uint64_t micro = 0;
        if (*p == '.') {
            ++p;
            int digits = 0;
            while (*p >= '0' && *p <= '9') {
                if (digits >= 6) return false;
                micro = micro * 10 + static_cast<uint64_t>(*p - '0');
                ++digits;
                ++p;
            }
            if (digits == 0) return false;
            for (; digits < 6; ++digits) micro *= 10;
        }
        while (*p == ' ' || *p == '\t') ++p;
        if (*p != '\0') return false;
        if (fields[1] < 1 || fields[1] > 12 || fields[2] < 1 || fields[2] > 31 || fields[3] > 23 || fields[4] > 59 ||
            fields[5] > 59 || fields[0] < 1970)
            return false;
        std::tm t{};
        t.tm_year = fields[0] - 1900;
        t.tm_mon = fields[1] - 1;
        t.tm_mday = fields[2];
        t.tm_hour = fields[3];
        t.tm_min = fields[4];
        t.tm_sec = fields[5];
        t.tm_isdst = -1;
        std::time_t seconds = std::mktime(&t);
        // mktime moves an impossible day (30 February) on; refuse it instead.
        if (seconds == static_cast<std::time_t>(-1) || t.tm_mday != fields[2] || t.tm_mon != fields[1] - 1 ||
            seconds < 0)
            return false;
        value_ = static_cast<uint64_t>(seconds) * 1000000ULL + micro;
        return true;
    }

    uint64_t value() const { return value_; }
    void set_value(uint64_t value) { value_ = value; }

    bool operator==(const TStamp& o) const { return value_ == o.value_; }
    bool operator<(const TStamp& o) const { return value_ < o.value_; }

private:
    uint64_t value_ = 0;
};
