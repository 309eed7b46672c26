// Helpers shared by every web client of the background process: a list of
// name/value pairs (query parameters, headers, form fields, metadata), Base64
// and percent coding.
#pragma once

#include <string>

struct VParameterPair {
    char* name;   // null when absent
    char* value;  // null when absent
};

// A growable list of name/value pairs.  The list owns its texts; an empty text
// is stored as absent, and readers treat an absent value as empty.
struct VParameterList {
    VParameterPair* pairs = nullptr;
    int count = 0;
    int capacity = 0;

    VParameterList() = default;
    VParameterList(const VParameterList&) = delete;
    VParameterList& operator=(const VParameterList&) = delete;
    virtual ~VParameterList();

    // Appends one pair; (null, null) is ignored.  Grows by 16 pairs when full.
    void Add(const char* name, const char* value);
    // Keeps the first min(count, n) pairs in an array of n entries (n <= 0:
    // empties the list and frees everything).  False when memory ran out; the
    // list is then unchanged.
    bool Resize(int new_capacity);
    // Sorts entries first <= i < end by name, byte for byte as strcmp.
    static void SortRange(VParameterPair* pairs, int first, int end);
};

std::string base64_encode(const std::string& bytes);
std::string base64_encode(const void* data, size_t size);
std::string base64_decode(const std::string& text);
std::string url_decode(const char* text);
std::string url_encode(const char* text);

// A text from outside (a server's reply, a file or blob name) made fit for one
// log line: every control byte (below 0x20, and 0x7F) becomes a blank.  The
// result is logged through "%s", never used as a format.
std::string LogText(const std::string& text);
inline std::string LogText(const char* text) { return LogText(std::string(text ? text : "")); }
