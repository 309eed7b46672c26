/*
 * Turns the panel's byte stream into events and the host's texts into screen messages. feed joins
 * the carried bytes to each new block, passes every whole three-byte group from the first 0x80 to
 * decode and keeps the leftover bytes for the next call. layout_panel_text fits a text into two
 * half-lines, and build writes each half as one fixed message.
 */
#include "panel_protocol.h"

#include <cstring>

#include "controlsurface/csdriver.h"

namespace csd {

void PanelInputParser::decode(uint8_t a, uint8_t b, int32_t* code, int32_t* value) {
    if (a == 0 || a == 1) {
        *code = cs_event_code(CS_EVENT_BUTTON, b);
        *value = a == 0 ? 1 : 0;
        return;
    }
    *code = cs_event_code(CS_EVENT_RELATIVE, a);
    // Bit 6 is the sign: b = 0x7E gives 126 - 128 = -2 steps, b = 0x03 gives +3; bit 7 of b is
    // ignored.
    int32_t steps = b & 0x7F;
    *value = (steps & 0x40) ? steps - 0x80 : steps;
}

void PanelInputParser::feed(const uint8_t* data, size_t count, EmitFn emit, void* user) {
    // The carried bytes and the new block are read as one stream without
    // copying them together, so no block size can overrun a buffer.
    const size_t carry = carry_len_;
    const size_t total = carry + count;
    // A copy, because the carry is rewritten below while at() may still read the old carried
    // bytes, as when two bytes are carried into an empty block.
    uint8_t held[2] = {carry_[0], carry_[1]};
    auto at = [&](size_t i) -> uint8_t { return i < carry ? held[i] : data[i - carry]; };

    size_t start = 0;
    while (start < total && at(start) != 0x80) ++start;
    if (start == total) {
        carry_len_ = 0;
        return;
    }
    size_t groups = (total - start) / 3;
    for (size_t g = 0; g < groups; ++g) {
        int32_t code = 0, value = 0;
        decode(at(start + 3 * g + 1), at(start + 3 * g + 2), &code, &value);
        if (emit) emit(user, code, value);
    }
    // Example: five bytes from the first 0x80 make one group and carry two.
    size_t rest = (total - start) % 3;
    for (size_t i = 0; i < rest; ++i) carry_[i] = at(total - rest + i);
    carry_len_ = rest;
}

namespace {

uint8_t screen_byte(unsigned char c) {
    if (c == '\\') return '/';
    if (c >= 0x80) return '?';
    return c;
}

void build(ScreenMessage& m, uint8_t position, const char* chars, size_t n) {
    static const uint8_t head[4] = {0xF0, 0x15, 0x28, 0x01};
    std::memcpy(m.bytes, head, sizeof head);
    m.bytes[4] = position;
    m.bytes[5] = static_cast<uint8_t>(kScreenFieldWidth);
    uint8_t* field = m.bytes + 6;
    std::memset(field, ' ', kScreenFieldWidth);
    for (size_t i = 0; i < n && i < kScreenFieldWidth; ++i) field[i] = screen_byte(static_cast<unsigned char>(chars[i]));
    m.bytes[6 + kScreenFieldWidth] = 0xF7;
}

}  // namespace

bool layout_panel_text(const char* text, int line, ScreenMessage out[2]) {
    if (!text) return false;
    size_t n = std::strlen(text);
    char shown[2 * kScreenFieldWidth];
    if (n > sizeof shown) {
        std::memcpy(shown, text + n - sizeof shown, sizeof shown);
        std::memcpy(shown, "...", 3);
        n = sizeof shown;
    } else {
        std::memcpy(shown, text, n);
    }
    const bool first_line = line == 0;
    build(out[0], first_line ? 0 : 64, shown, n < kScreenFieldWidth ? n : kScreenFieldWidth);
    build(out[1], first_line ? 32 : 96, shown + kScreenFieldWidth, n > kScreenFieldWidth ? n - kScreenFieldWidth : 0);
    return true;
}

}  // namespace csd
