/*
 * Implements the pair list's storage and ordering and the text codecs declared in request_util.h.
 * The list keeps its pairs in a calloc'd array that Add grows 16 slots at a time through Resize.
 * Resize also frees the texts, so the destructor empties the list by resizing to zero. The Base64
 * coders share one alphabet; the percent coders take zero-terminated texts and return an empty
 * string for null input.
 */
#include "request_util.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

// The Base64 alphabet; the decoder maps a character back to its index.
const std::string g_base64_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Empty and null texts both become null, so the list stores an empty text as absent; each copy is
// later released with free in Resize.
char* copy_text(const char* text) {
    if (!text || !*text) return nullptr;
    return strdup(text);
}

int name_compare(const char* a, const char* b) {
    // An absent name sorts as the empty text.
    return std::strcmp(a ? a : "", b ? b : "");
}

// Inverse of the alphabet ('A' is 0, 'a' is 26, '0' is 52); -1 marks any character outside it, '='
// included.
int base64_index(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

VParameterList::~VParameterList() { Resize(0); }

void VParameterList::Add(const char* name, const char* value) {
    if (!name && !value) return;
    // Grows only once every slot is used; if Resize fails, the pair is dropped without any report.
    if (capacity - count < 1 && !Resize(capacity + 16)) return;
    pairs[count].name = copy_text(name);
    pairs[count].value = copy_text(value);
    ++count;
}

bool VParameterList::Resize(int new_capacity) {
    VParameterPair* fresh = nullptr;
    if (new_capacity > 0) {
        fresh = static_cast<VParameterPair*>(std::calloc(static_cast<size_t>(new_capacity), sizeof(VParameterPair)));
        if (!fresh) return false;
    }
    // Example: count 10, capacity 16, Resize(4) keeps pairs 0..3, frees the texts of slots 4..15
    // and leaves count 4. Slots past count stay zeroed by calloc, so freeing them frees null.
    int kept = count < new_capacity ? count : (new_capacity > 0 ? new_capacity : 0);
    for (int i = 0; i < kept; ++i) fresh[i] = pairs[i];
    for (int i = kept; i < capacity; ++i) {
        std::free(pairs[i].name);
        std::free(pairs[i].value);
    }
    // The old array is released only after the new one was allocated, which is why a failed
    // allocation leaves the list as it was.
    std::free(pairs);
    pairs = fresh;
    count = kept;
    capacity = new_capacity > 0 ? new_capacity : 0;
    return true;
}

void VParameterList::SortRange(VParameterPair* pairs, int first, int end) {
    // Quicksort with the first entry as pivot: names greater than it are swapped to the back,
    // shrinking i, until j meets i. The pivot then moves to j - 1, and equal names stay on its
    // left. The left part recurses and the loop sorts the right part.
    while (end - first >= 2) {
        const char* pivot = pairs[first].name;
        int j = first + 1, i = end;
        while (j < i) {
            if (name_compare(pairs[j].name, pivot) > 0) {
                std::swap(pairs[j], pairs[i - 1]);
                --i;
            } else {
                ++j;
            }
        }
        std::swap(pairs[first], pairs[j - 1]);
        SortRange(pairs, first, j - 1);
        first = j;
    }
}

std::string base64_encode(const void* data, size_t size) {
    const auto* in = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    size_t i = 0;
    // Each full group of 3 bytes becomes 4 characters of 6 bits each; "Man" gives "TWFu".
    for (; i + 3 <= size; i += 3) {
        unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += g_base64_alphabet[(v >> 18) & 63];
        out += g_base64_alphabet[(v >> 12) & 63];
        out += g_base64_alphabet[(v >> 6) & 63];
        out += g_base64_alphabet[v & 63];
    }
    // One leftover byte gives 2 characters and "=="; two leftover bytes give 3 characters and one
    // '=', e.g. "Ma" gives "TWE=".
    size_t rest = size - i;
    if (rest) {
        unsigned v = in[i] << 16;
        if (rest == 2) v |= in[i + 1] << 8;
        out += g_base64_alphabet[(v >> 18) & 63];
        out += g_base64_alphabet[(v >> 12) & 63];
        out += rest == 2 ? g_base64_alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64_encode(const std::string& bytes) { return base64_encode(bytes.data(), bytes.size()); }

std::string base64_decode(const std::string& text) {
    std::string out;
    unsigned acc = 0;
    int k = 0;
    for (unsigned char c : text) {
        int v = base64_index(c);
        if (v < 0) break;  // '=' and every other character end the decoding
        acc = (acc << 6) | static_cast<unsigned>(v);
        if (++k == 4) {
            out += static_cast<char>((acc >> 16) & 0xFF);
            out += static_cast<char>((acc >> 8) & 0xFF);
            out += static_cast<char>(acc & 0xFF);
            acc = 0;
            k = 0;
        }
    }
    // Leftover characters hold the bits of a partial group: 2 give one byte, 3 give two. For
    // example, "TWE=" stops at '=' with k 3 and yields "Ma". A single leftover character yields
    // nothing.
    if (k == 2) {
        out += static_cast<char>((acc >> 4) & 0xFF);
    } else if (k == 3) {
        out += static_cast<char>((acc >> 10) & 0xFF);
        out += static_cast<char>((acc >> 2) & 0xFF);
    }
    return out;
}

std::string url_decode(const char* text) {
    std::string out;
    if (!text) return out;
    for (const char* p = text; *p;) {
        if (*p == '+') {
            out += ' ';
            ++p;
        } else if (*p == '%') {
            // The second digit is read only when the first is valid, so a '%' near the terminator
            // never reads past it. An invalid escape gives '?' and consumes only the '%', so "%zz"
            // decodes to "?zz".
            int hi = p[1] ? hex_value(p[1]) : -1;
            int lo = (hi >= 0 && p[2]) ? hex_value(p[2]) : -1;
            if (hi >= 0 && lo >= 0) {
                char c = static_cast<char>(hi * 16 + lo);
                if (c == '\0') break;  // the result is a zero-terminated text
                out += c;
                p += 3;
            } else {
                out += '?';
                ++p;
            }
        } else {
            out += *p++;
        }
    }
    return out;
}

std::string url_encode(const char* text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    if (!text) return out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        unsigned char c = *p;
        // Only letters, digits and '-', '_', '.', '~' pass unchanged; every other byte, including
        // space and UTF-8 bytes, becomes '%' and two upper-case hex digits, so ' ' gives "%20".
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}
