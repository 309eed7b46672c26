// What the serial and TCP drivers of the MCS-Spectrum panel share: the
// panel's parser feeding the event ring, the greeting and the screen writer,
// and the reading of the host's option values.
#pragma once

#include <cstddef>
#include <cstdint>

#include "driver_frame.h"
#include "panel_protocol.h"

namespace csd {

class SpectrumDriver : public DriverFrame {
public:
    SpectrumDriver(const DriverConfig& config, const LinkProfile& profile);

    // send_panel_text: the two half-line messages of `text` on line `line`,
    // posted to the writer when the link has one.
    void send_panel_text(const char* text, int line);
    // The init message and the greeting texts, after each connection.
    void send_greeting();
    // parse_panel_input: every block the reader receives.
    static void received(const uint8_t* data, size_t count);

protected:
    // A new link starts with no partial message of an earlier one.
    void link_starting() override { parser_.reset(); }

private:
    static void emit(void* user, int32_t code, int32_t value);
    PanelInputParser parser_;  // used by the reader thread only
};

// Reads a whole decimal number (an int32); false, with a warning naming the
// key, when the value is missing or not a number.
bool option_int(const char* key, const char* value, int* out);

}  // namespace csd
