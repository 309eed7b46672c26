// The CP-300 panel's HID reports: the lengths of a device's reports from its
// report descriptor, the parser of the panel's input reports and the builder
// of the output report that shows a text.  Pure code: no threads of its own,
// no operating-system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace csd {

// What a device's report descriptor says about its reports, counted the way
// the driver sees them: every report starts with its report id byte (0 when
// the device numbers none), so a length is 1 + the largest report's data
// bytes, or 0 when the device has no report of that direction.
struct HidReportLengths {
    bool numbered = false;  // the device puts a report id before each report
    int input_length = 0;
    int output_length = 0;
};

// Reads a report descriptor; false when it is cut short or not well formed
// (an item running past the end, a Pop without a Push, nesting too deep).
bool parse_report_descriptor(const uint8_t* data, size_t size, HidReportLengths* out);

// The code of an event: the driver's encoder tag or-ed into the kind, the
// control index below.
int32_t hid_event_code(int32_t tag, int kind, int index);

// Panel to host: input reports of `report_length` bytes.
//   byte 0      report id
//   bytes 1-6   buttons: button i (0 to 40) is bit i % 8 of byte 1 + i / 8
//   bytes 7-25  encoders 0 to 18: a signed step count each
// A button event (kind 1, value 1 pressed / 0 released) comes for every
// button whose bit differs from its last known state; an encoder event
// (kind 2, value the signed count) for every encoder byte that is not 0.
// Button events first, in ascending index, then encoder events.
class HidReportParser {
public:
    static constexpr int kButtons = 41;
    static constexpr int kEncoders = 19;
    using EmitFn = void (*)(void* user, int32_t code, int32_t value);

    // Forgets every button (all released) and takes the encoder tag.
    void reset(int32_t encoder_tag);
    // Parses every whole report of `report_length` bytes in `data` in turn
    // and returns how many there were.  A report shorter than the panel's
    // layout counts its missing bytes as 0; bytes after the last whole
    // report are not parsed.
    size_t feed(const uint8_t* data, size_t count, int report_length, EmitFn emit, void* user);

private:
    std::mutex mutex_;  // the reader parses, the driver thread resets
    int32_t tag_ = 0;
    uint8_t pressed_[kButtons] = {};
};

// Host to panel: the output report that shows `text` (its first 32
// characters; none for a null text) in cell `cell` of row `row`, padded with
// blanks to the device's output report length:
//   bytes 0, 1   0, 0
//   byte 2       row
//   byte 3       cell
//   bytes 4, 5   0x00, 0x20
//   bytes 6...   the text, then blanks (0x20)
// Empty when `length` is 0 or less.
std::vector<uint8_t> layout_hid_text(const char* text, int cell, int row, int length);

}  // namespace csd
