// Fuzz target: the panel-input parser fed arbitrary blocks, and the screen
// writer fed arbitrary text.  The first input byte chooses how the rest is
// cut into blocks, as reads would deliver it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "controlsurface/csdriver.h"
#include "panel_protocol.h"

namespace {

struct Tally {
    size_t events = 0;
};

void check_event(void* user, int32_t code, int32_t value) {
    static_cast<Tally*>(user)->events++;
    int32_t kind = cs_event_kind(code), index = cs_event_index(code);
    if (kind == CS_EVENT_BUTTON) {
        if (index > 255 || (value != 0 && value != 1)) std::abort();
    } else if (kind == CS_EVENT_RELATIVE) {
        if (index < 2 || index > 255 || value < -64 || value > 63) std::abort();
    } else {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t step = 1 + data[0] % 64;
    const uint8_t* rest = data + 1;
    size_t left = size - 1;

    csd::PanelInputParser parser;
    Tally tally;
    size_t fed = 0;
    while (left > 0) {
        size_t n = left < step ? left : step;
        parser.feed(rest, n, &check_event, &tally);
        if (parser.carried() > 2) std::abort();
        rest += n;
        left -= n;
        fed += n;
        // Every event needs three bytes of input.
        if (tally.events * 3 > fed) std::abort();
    }
    // One block of everything behaves the same way bounded.
    csd::PanelInputParser whole;
    whole.feed(data + 1, size - 1, &check_event, &tally);
    if (whole.carried() > 2) std::abort();

    // The input as screen text: both messages well formed, nothing in the
    // fields that could end a panel message.
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    csd::ScreenMessage m[2];
    if (!csd::layout_panel_text(text.c_str(), data[0] & 1, m)) std::abort();
    for (const csd::ScreenMessage& s : m) {
        if (s.bytes[0] != 0xF0 || s.bytes[5] != 24 || s.bytes[30] != 0xF7) std::abort();
        for (int i = 6; i < 30; ++i)
            if (s.bytes[i] >= 0x80 || s.bytes[i] == '\\') std::abort();
    }
    return 0;
}
