#include "patch_message.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string_view>

namespace {

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where the attribute `name` (ending in '=') starts in text[from, to): the
// name must not be the tail of a longer name ("x=" inside "cx=").  npos when
// it does not occur.
size_t find_attribute(std::string_view text, std::string_view name, size_t from, size_t to) {
    while (from < to) {
        size_t at = text.find(name, from);
        if (at == std::string_view::npos || at + name.size() > to) return std::string_view::npos;
        if (at == 0 || !is_name_char(text[at - 1])) return at;
        from = at + 1;
    }
    return std::string_view::npos;
}

// The text after the first double quote that follows the name, within the
// range; empty when there is none.
std::string_view value_text(std::string_view text, std::string_view name, size_t from, size_t to, bool* found) {
    *found = false;
    size_t at = find_attribute(text, name, from, to);
    if (at == std::string_view::npos) return {};
    *found = true;
    size_t quote = text.find('"', at + name.size());
    if (quote == std::string_view::npos || quote + 1 >= to) return {};
    return text.substr(quote + 1, to - quote - 1);
}

int read_int(std::string_view text, std::string_view name, size_t from, size_t to, bool* found) {
    std::string_view v = value_text(text, name, from, to, found);
    int value = -1;
    if (v.empty() || std::from_chars(v.data(), v.data() + v.size(), value).ec != std::errc()) return -1;
    return value;
}

double read_double(std::string_view text, std::string_view name, size_t from, size_t to, bool* found) {
    std::string_view v = value_text(text, name, from, to, found);
    double value = -1;
    if (v.empty() || std::from_chars(v.data(), v.data() + v.size(), value).ec != std::errc() ||
        !std::isfinite(value))
        return -1;
    return value;
}

// Reads the seven values of a group in text[from, to); `complete` says
// whether red, green, x, y, cx and cy were all present.
PatchGroup read_group(std::string_view text, size_t from, size_t to, bool* complete, bool* has_colour) {
    PatchGroup g;
    bool red, green, blue, x, y, cx, cy;
    g.red = read_int(text, "red=", from, to, &red);
    g.green = read_int(text, "green=", from, to, &green);
    g.blue = read_int(text, "blue=", from, to, &blue);
    g.x = read_double(text, "x=", from, to, &x);
    g.y = read_double(text, "y=", from, to, &y);
    g.cx = read_double(text, "cx=", from, to, &cx);
    g.cy = read_double(text, "cy=", from, to, &cy);
    *complete = red && green && x && y && cx && cy;
    *has_colour = red && green;
    return g;
}

}  // namespace

PatchMessage parse_patch_message(const char* data, size_t length) {
    PatchMessage m;
    if (!data) return m;
    std::string_view text(data, strnlen(data, length));
    size_t split = std::string_view::npos;
    size_t cy = find_attribute(text, "cy=", 0, text.size());
    if (cy != std::string_view::npos) split = find_attribute(text, "red=", cy + 3, text.size());
    bool complete = false, colour = false;
    if (split == std::string_view::npos) {
        m.patch = read_group(text, 0, text.size(), &complete, &colour);
        m.has_patch = complete;
    } else {
        m.background = read_group(text, 0, split, &complete, &colour);
        m.has_background = colour;
        m.patch = read_group(text, split, text.size(), &complete, &colour);
        m.has_patch = complete;
    }
    return m;
}
