// Fuzz target: the calibration plug-in's message parser, fed arbitrary
// message bytes as the server could send them.  Every value read is a number
// the text held (or -1), and what follows a NUL never changes the result.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "patch_message.h"

namespace {

void check_group(const PatchGroup& g) {
    for (double v : {g.x, g.y, g.cx, g.cy})
        if (!std::isfinite(v)) std::abort();
}

bool same_group(const PatchGroup& a, const PatchGroup& b) {
    // Compared bit for bit: -0.0 and 0.0 must not pass for each other.
    return a.red == b.red && a.green == b.green && a.blue == b.blue && std::memcmp(&a.x, &b.x, sizeof a.x) == 0 &&
           std::memcmp(&a.y, &b.y, sizeof a.y) == 0 && std::memcmp(&a.cx, &b.cx, sizeof a.cx) == 0 &&
           std::memcmp(&a.cy, &b.cy, sizeof a.cy) == 0;
}

bool same(const PatchMessage& a, const PatchMessage& b) {
    return a.has_patch == b.has_patch && a.has_background == b.has_background && same_group(a.patch, b.patch) &&
           same_group(a.background, b.background);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size, unterminated copy, so that a read past the end is seen.
    std::unique_ptr<char[]> text(new char[size ? size : 1]);
    if (size) std::memcpy(text.get(), data, size);
    PatchMessage m = parse_patch_message(text.get(), size);
    check_group(m.patch);
    check_group(m.background);
    // Up to the first NUL, a shorter length reads the same text.
    size_t text_length = strnlen(text.get(), size);
    if (!same(m, parse_patch_message(text.get(), text_length))) std::abort();
    // Bytes after a NUL are ignored.
    if (text_length < size) {
        std::unique_ptr<char[]> cut(new char[text_length + 1]);
        std::memcpy(cut.get(), text.get(), text_length);
        cut[text_length] = 0;
        if (!same(m, parse_patch_message(cut.get(), text_length + 1))) std::abort();
    }
    if (!same(parse_patch_message(nullptr, size), PatchMessage{})) std::abort();
    return 0;
}
