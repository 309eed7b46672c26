// Cleaning of outside texts for the process log.
#include "bgt_log.h"

namespace {

// Characters that would break a log line, or change how a viewer shows the
// rest of it: control characters, line and paragraph separators, the
// bidirectional marks and formatting characters, the byte order mark.
bool breaks_log_line(uint32_t cp) {
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

}  // namespace

int Utf8CharLength(const unsigned char* p, size_t left, uint32_t* code_point) {
    if (left == 0) return 0;
    const unsigned char c = p[0];
    if (c < 0x80) {
        *code_point = c;
        return 1;
    }
    // Example: E2 80 A8 gives n = 3, then cp = 0x2, 0x80 and finally 0x2028, so 3 is returned and
    // LogText blanks it as a line separator. C0 and C1 are refused as leads because every two-byte
    // form they start is overlong.
    const int n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || left < static_cast<size_t>(n)) return 0;
    // Keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    uint32_t cp = c & (0x7Fu >> n);
    for (int i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    // Refuses overlong three- and four-byte forms, values above U+10FFFF and surrogates; two-byte
    // overlongs are already excluded by the 0xC2 lead floor.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    *code_point = cp;
    return n;
}

bool IsValidUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t left = text.size();
    uint32_t cp = 0;
    while (left > 0) {
        const int n = Utf8CharLength(p, left, &cp);
        if (n == 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

std::string LogText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t left = text.size();
    while (left > 0) {
        uint32_t cp = 0;
        int n = Utf8CharLength(p, left, &cp);
        // A byte that starts no valid character is escaped alone and the scan moves one byte on,
        // so a valid character after a broken one still comes out whole; a lone 0xC3 becomes \xC3.
        if (n == 0) {
            static const char hex[] = "0123456789ABCDEF";
            out += "\\x";
            out += hex[p[0] >> 4];
            out += hex[p[0] & 15];
            n = 1;
        } else if (breaks_log_line(cp)) {
            out += ' ';
        } else {
            out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return out;
}
