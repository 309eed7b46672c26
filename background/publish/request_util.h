// Helpers shared by every web client of the background process: a list of
// name/value pairs (query parameters, headers, form fields, metadata), Base64
// and percent coding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "bgt_log.h"  // LogText, the UTF-8 checks

struct VParameterPair {
    char* name;   // null when absent
    char* value;  // null when absent
};

// A growable list of name/value pairs.  The list owns its texts; an empty text
// is stored as absent, and readers treat an absent value as empty.
// Its one virtual operation, in slot 0, is the deleting destructor: one slot
// that takes flags (bit 0: free the object), declared as DeletingDestructor
// because a C++ virtual destructor takes two slots on this platform.
struct VParameterList final {
    VParameterPair* pairs = nullptr;
    int count = 0;
    int capacity = 0;

    VParameterList() = default;
    VParameterList(const VParameterList&) = delete;
    VParameterList& operator=(const VParameterList&) = delete;
    ~VParameterList();
    // slot 0: runs the destructor and, when bit 0 of `flags` is set, frees
    // the list; returns its address.
    virtual void* DeletingDestructor(unsigned int flags) {
        this->~VParameterList();
        if (flags & 1) ::operator delete(static_cast<void*>(this));
        return this;
    }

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
