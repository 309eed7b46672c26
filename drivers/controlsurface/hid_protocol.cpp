/*
 * Decodes a HID report descriptor into report lengths for each direction, turns the panel's input
 * reports into button and encoder events, and builds the output report that shows a text. The
 * descriptor walk reads short items, keeps the Report Size, Count and ID globals with a Push/Pop
 * stack, and sums the bits of each Input and Output item per report id. The report parser keeps
 * each button's last state under a mutex, so a reset from the driver thread never interleaves with
 * a feed from the reader.
 */
#include "hid_protocol.h"

#include <algorithm>
#include <cstring>

namespace csd {

namespace {

// Item tags of a report descriptor (the high nibble of an item's prefix).
enum : uint8_t {
    kTypeMain = 0,
    kTypeGlobal = 1,
    kMainInput = 8,
    kMainOutput = 9,
    kGlobalReportSize = 7,
    kGlobalReportId = 8,
    kGlobalReportCount = 9,
    kGlobalPush = 10,
    kGlobalPop = 11,
    kLongItem = 0xFE,
};

struct Globals {
    uint32_t report_size = 0;
    uint32_t report_count = 0;
    uint32_t report_id = 0;
};

constexpr int kMaxPushDepth = 16;
// Reports above this size are not taken seriously (the kernel's own limit
// on a report is far below it).
constexpr uint64_t kMaxReportBits = 8ull * 65534;

}  // namespace

bool parse_report_descriptor(const uint8_t* data, size_t size, HidReportLengths* out) {
    if (!out || (!data && size)) return false;
    Globals g;
    Globals stack[kMaxPushDepth];
    int depth = 0;
    bool numbered = false;
    // One total per report id from 0 to 255; an unnumbered device counts everything under id 0.
    uint64_t input_bits[256] = {};
    uint64_t output_bits[256] = {};

    size_t i = 0;
    while (i < size) {
        uint8_t prefix = data[i++];
        if (prefix == kLongItem) {  // long item: data size, tag, data (none defined; skipped)
            // A long item needs its data-size and tag bytes before its data.
            if (size - i < 2) return false;
            size_t n = data[i];
            i += 2;
            if (size - i < n) return false;
            i += n;
            continue;
        }
        // The prefix's low two bits give the data size as 0, 1, 2 or 4 bytes, read little-endian,
        // so the two data bytes 0xFF 0x00 give 255.
        size_t n = prefix & 3;
        if (n == 3) n = 4;
        if (size - i < n) return false;
        uint32_t value = 0;
        for (size_t b = 0; b < n; ++b) value |= static_cast<uint32_t>(data[i + b]) << (8 * b);
        i += n;
        uint8_t type = (prefix >> 2) & 3;
        uint8_t tag = prefix >> 4;
        if (type == kTypeGlobal) {
            switch (tag) {
            case kGlobalReportSize: g.report_size = value; break;
            case kGlobalReportCount: g.report_count = value; break;
            case kGlobalReportId:
                if (value == 0 || value > 255) return false;  // 0 is no report id
                g.report_id = value;
                numbered = true;
                break;
            case kGlobalPush:
                if (depth == kMaxPushDepth) return false;
                stack[depth++] = g;
                break;
            case kGlobalPop:
                if (depth == 0) return false;
                g = stack[--depth];
                break;
            default: break;
            }
        } else if (type == kTypeMain && (tag == kMainInput || tag == kMainOutput)) {
            uint64_t bits = static_cast<uint64_t>(g.report_size) * g.report_count;
            uint64_t& total = (tag == kMainInput ? input_bits : output_bits)[g.report_id];
            // Capping at one past the limit keeps the sum bounded, and length() then rejects it.
            total = std::min(total + bits, kMaxReportBits + 1);
        }
    }

    auto length = [](const uint64_t* bits) -> int {
        uint64_t most = *std::max_element(bits, bits + 256);
        if (most == 0) return 0;
        if (most > kMaxReportBits) return -1;
        // Report Size 8 and Count 25 give 200 bits, which is 25 data bytes or 26 with the id byte;
        // 9 bits round up to 2 + 1.
        return static_cast<int>((most + 7) / 8 + 1);  // data bytes and the report id byte
    };
    int in = length(input_bits);
    int outl = length(output_bits);
    if (in < 0 || outl < 0) return false;
    out->numbered = numbered;
    out->input_length = in;
    out->output_length = outl;
    return true;
}

int32_t hid_event_code(int32_t tag, int kind, int index) {
    // Unsigned: a tag with its high bits set must not overflow the shift.
    uint32_t k = static_cast<uint32_t>(tag) | static_cast<uint32_t>(kind);
    // For tag 0, kind 2 and index 5 the code is 0x00020005.
    return static_cast<int32_t>((k << 16) | static_cast<uint32_t>(index));
}

void HidReportParser::reset(int32_t encoder_tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    tag_ = encoder_tag;
    std::memset(pressed_, 0, sizeof pressed_);
}

size_t HidReportParser::feed(const uint8_t* data, size_t count, int report_length, EmitFn emit, void* user) {
    if (!data || report_length <= 0) return 0;
    const size_t L = static_cast<size_t>(report_length);
    std::lock_guard<std::mutex> lock(mutex_);
    size_t reports = 0;
    // Only whole reports are walked: 53 bytes with a length of 26 give two reports, and the last
    // byte is left unparsed.
    for (size_t at = 0; count - at >= L; at += L, ++reports) {
        const uint8_t* r = data + at;
        auto byte = [&](size_t b) -> uint8_t { return b < L ? r[b] : 0; };
        for (int i = 0; i < kButtons; ++i) {
            // Button 9, for example, is bit 1 of byte 2.
            uint8_t state = (byte(1 + static_cast<size_t>(i) / 8) >> (i % 8)) & 1;
            if (state != pressed_[i]) {
                // The state is stored even when emit is null, so later reports compare against it.
                pressed_[i] = state;
                if (emit) emit(user, hid_event_code(tag_, 1, i), state);
            }
        }
        for (int i = 0; i < kEncoders; ++i) {
            uint8_t b = byte(7 + static_cast<size_t>(i));
            // The byte is read as signed, so 0xFF yields -1.
            if (b != 0 && emit) emit(user, hid_event_code(tag_, 2, i), static_cast<int8_t>(b));
        }
    }
    return reports;
}

std::vector<uint8_t> layout_hid_text(const char* text, int cell, int row, int length) {
    if (length <= 0) return {};
    constexpr size_t kHeader = 6, kMaxText = 32;
    // The area holds the whole report, and the header and text even when the
    // device's report is shorter (only its first `length` bytes are sent).
    std::vector<uint8_t> area(std::max(static_cast<size_t>(length), kHeader + kMaxText), 0x20);
    area[0] = 0;
    area[1] = 0;
    // Row and cell are cut to their low byte.
    area[2] = static_cast<uint8_t>(row);
    area[3] = static_cast<uint8_t>(cell);
    area[4] = 0x00;
    area[5] = 0x20;
    if (text) {
        size_t n = strnlen(text, kMaxText);
        // At most 32 bytes are copied, with no terminator; the blanks already in the area pad the
        // rest.
        std::memcpy(area.data() + kHeader, text, n);
    }
    area.resize(static_cast<size_t>(length));
    return area;
}

}  // namespace csd
