/*
 * Routes the reader's blocks through the one parser into the frame's event ring, and sends the
 * host's texts out as screen messages posted to the link.
 */
#include "spectrum_panel.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "korvcore/korvcore.h"

namespace csd {

namespace {
SpectrumDriver* g_driver = nullptr;  // the library's one driver
}

SpectrumDriver::SpectrumDriver(const DriverConfig& config, const LinkProfile& profile) : DriverFrame(config, profile) {
    g_driver = this;
}

void SpectrumDriver::emit(void* user, int32_t code, int32_t value) {
    static_cast<SpectrumDriver*>(user)->ring().push(code, value);
}

void SpectrumDriver::received(const uint8_t* data, size_t count) {
    // The profile's parser hook has no context argument, so the driver is reached through
    // g_driver, which the constructor sets; a block that arrives before any driver exists is
    // dropped.
    if (!g_driver) return;
    g_driver->parser_.feed(data, count, &SpectrumDriver::emit, g_driver);
}

void SpectrumDriver::send_panel_text(const char* text, int line) {
    ScreenMessage halves[2];
    if (!layout_panel_text(text, line, halves)) return;
    for (const ScreenMessage& m : halves) link().Post(m.bytes, sizeof m.bytes);
}

void SpectrumDriver::send_greeting() {
    link().Post(kPanelInitMessage, sizeof kPanelInitMessage);
    send_panel_text("Lumeth", 0);
    send_panel_text("Connected", 1);
}

bool option_int(const char* key, const char* value, int* out) { return parse_option_int("JLC", key, value, out); }

}  // namespace csd
