// Which texts an XML 1.0 document can carry: valid UTF-8 whose characters
// XML allows (tab, line feed and carriage return among the controls).  The
// engine's writers and the host that writes job files judge names alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

// Length of the valid UTF-8 sequence at p (at most `left` bytes), 0 if invalid
// (overlong, a surrogate, beyond U+10FFFF, cut short).
inline size_t BgtUtf8Length(const unsigned char* p, size_t left, uint32_t* cp) {
    unsigned char c = p[0];
    size_t n;
    uint32_t v;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        n = 2;
        v = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        v = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        v = c & 0x07;
    } else {
        return 0;
    }
    if (left < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (p[i] & 0x3F);
    }
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < kMin[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return n;
}

inline bool BgtXmlCharAllowed(uint32_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// True when every character of the text can stand in an XML 1.0 document.
inline bool BgtXmlCarries(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (size_t left = text.size(); left > 0;) {
        uint32_t cp = 0;
        size_t n = BgtUtf8Length(p, left, &cp);
        if (n == 0 || !BgtXmlCharAllowed(cp)) return false;
        p += n;
        left -= n;
    }
    return true;
}
