// The MCS-Spectrum panel's wire format: the parser of the panel's 3-byte
// messages and the builders of the messages the host sends to the panel.
// Pure code: no threads, no operating-system calls.
#pragma once

#include <cstddef>
#include <cstdint>

namespace csd {

// Panel to host: a stream of messages 0x80, a, b.
//   a = 0: button b pressed; a = 1: button b released;
//   a >= 2: relative control a moved by the low seven bits of b read as a
//   two's-complement number of steps.
// Bytes before the first 0x80 of a block are dropped; from there the bytes
// are taken in groups of three and the 0 to 2 bytes after the last whole
// group are carried to the next block.  The carry never exceeds two bytes,
// whatever the size of the blocks.
class PanelInputParser {
public:
    using EmitFn = void (*)(void* user, int32_t code, int32_t value);

    void feed(const uint8_t* data, size_t count, EmitFn emit, void* user);
    void reset() { carry_len_ = 0; }
    size_t carried() const { return carry_len_; }

    // The event of one message (a, b).
    static void decode(uint8_t a, uint8_t b, int32_t* code, int32_t* value);

private:
    uint8_t carry_[2] = {0, 0};
    size_t carry_len_ = 0;
};

// Host to panel: system-exclusive messages.
inline constexpr uint8_t kPanelInitMessage[7] = {0xF0, 0x15, 0x28, 0x04, 0x03, 0x03, 0xF7};

inline constexpr size_t kScreenFieldWidth = 24;
inline constexpr size_t kScreenMessageSize = 31;  // F0 15 28 01 pos len <24 bytes> F7

struct ScreenMessage {
    uint8_t bytes[kScreenMessageSize];
};

// Lays `text` out on screen line `line` (0: first line, any other: second)
// as the two half-line messages the panel shows: a text of more than 48
// characters shows "..." and its last 45, a text of 24 or fewer blanks the
// right half, a backslash shows as a slash and every byte outside 7-bit
// ASCII (which could end the panel message early) as '?'.
// Returns false (and builds nothing) for a null text.
bool layout_panel_text(const char* text, int line, ScreenMessage out[2]);

}  // namespace csd
