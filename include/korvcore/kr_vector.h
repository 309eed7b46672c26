// kr_vector: the maker's growable array.
//
// Holds data, end, a 32-bit count and a 32-bit capacity.  When count plus the
// added number exceeds the capacity, a needed count above 1023 is rounded up
// to a multiple of 128; otherwise the capacity becomes 16 when it is below 16
// and is doubled when it is not, and is doubled again until it holds the
// needed count.  When memory runs out, "Vector ensure: Not enough memory..
// (%d + %d * %d)" (count, added, element size) is reported through msgerror
// and nothing is added.
//
// Elements are moved with their move constructor when the storage grows, so
// the vector suits trivially copyable records as well as classes.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>

#include "korvcore/korvcore.h"

// The capacity the growth rule gives for `needed` elements when the current
// capacity is `capacity` (only called when needed > capacity).
inline uint32_t kr_vector_grown_capacity(uint32_t capacity, uint64_t needed) {
    if (needed > 1023) {
        uint64_t rounded = (needed + 127) / 128 * 128;
        return rounded > UINT32_MAX ? 0 : static_cast<uint32_t>(rounded);
    }
    uint64_t cap = capacity < 16 ? 16 : static_cast<uint64_t>(capacity) * 2;
    while (cap < needed) cap *= 2;
    return cap > UINT32_MAX ? 0 : static_cast<uint32_t>(cap);
}

template <typename T>
class kr_vector {
public:
    kr_vector() = default;
    kr_vector(const kr_vector&) = delete;
    kr_vector& operator=(const kr_vector&) = delete;
    virtual ~kr_vector() { clear_and_free(); }

    T* data() { return data_; }
    const T* data() const { return data_; }
    T* begin() { return data_; }
    T* end() { return end_; }
    const T* begin() const { return data_; }
    const T* end() const { return end_; }
    uint32_t count() const { return count_; }
    uint32_t size() const { return count_; }
    uint32_t capacity() const { return capacity_; }
    bool empty() const { return count_ == 0; }
    T& operator[](uint32_t i) { return data_[i]; }
    const T& operator[](uint32_t i) const { return data_[i]; }

    // Makes room for `added` more elements.  False (and the message) when
    // memory runs out; the vector is then unchanged.
    bool ensure(uint32_t added) {
        uint64_t needed = static_cast<uint64_t>(count_) + added;
        if (needed <= capacity_) return true;
        uint32_t cap = kr_vector_grown_capacity(capacity_, needed);
        // A capacity whose byte size does not fit size_t counts as no memory.
        T* fresh = cap && cap <= SIZE_MAX / sizeof(T)
                       ? static_cast<T*>(std::malloc(static_cast<size_t>(cap) * sizeof(T)))
                       : nullptr;
        if (!fresh) {
            msgerror("Vector ensure: Not enough memory..(%d + %d * %d)", static_cast<int>(count_),
                     static_cast<int>(added), static_cast<int>(sizeof(T)));
            return false;
        }
        for (uint32_t i = 0; i < count_; ++i) {
            new (fresh + i) T(std::move(data_[i]));
            data_[i].~T();
        }
        std::free(data_);
        data_ = fresh;
        capacity_ = cap;
        end_ = data_ + count_;
        return true;
    }

    // Appends a copy; false when the vector could not grow.
    bool push_back(const T& value) {
        if (!ensure(1)) return false;
        new (data_ + count_) T(value);
        ++count_;
        end_ = data_ + count_;
        return true;
    }
    bool push_back(T&& value) {
        if (!ensure(1)) return false;
        new (data_ + count_) T(std::move(value));
        ++count_;
        end_ = data_ + count_;
        return true;
    }

    // Removes the element at `index`, keeping the order of the rest.
    void erase(uint32_t index) {
        if (index >= count_) return;
        for (uint32_t i = index; i + 1 < count_; ++i) data_[i] = std::move(data_[i + 1]);
        data_[count_ - 1].~T();
        --count_;
        end_ = data_ + count_;
    }

    // Removes every element; the storage stays.
    void clear() {
        for (uint32_t i = 0; i < count_; ++i) data_[i].~T();
        count_ = 0;
        end_ = data_;
    }

private:
    void clear_and_free() {
        clear();
        std::free(data_);
        data_ = end_ = nullptr;
        capacity_ = 0;
    }

    T* data_ = nullptr;
    T* end_ = nullptr;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
};
