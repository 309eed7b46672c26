// Bounded, chunked access to the rest of a file being read by a format
// plug-in.  Readers take pixel data in runs of bytes instead of one call per
// byte, and learn exactly when the file ends: every take() either yields the
// whole run asked for or reports that the file is too short.
//
// Everything goes through KorvCore's reader functions
// (fReadBuffer::read_file, skip_file, set_position): the file's length is
// found by positioning the reader (set_position refuses a position beyond
// the end), and an early end shows in what read_file returns.
#pragma once

#include "korvcore/korvcore.h"
#include "korvservices/image.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace pixio {

// The length of the file behind `in`, found with fReadBuffer::set_position
// alone; `at` is where the reader stands (a position within the file, from
// its start), and the reader is left there.  A reader that takes every
// position gives a length past any real file: reads then find the end.
inline int64_t file_length(fReadBuffer* in, int64_t at) {
    constexpr int64_t kFar = int64_t(1) << 62;
    int64_t inside = at, outside = kFar;
    for (int64_t step = int64_t(1) << 16; inside < kFar - step; step *= 2) {
        if (!in->set_position(inside + step)) {
            outside = inside + step;
            break;
        }
        inside += step;
    }
    while (outside - inside > 1) {
        int64_t middle = inside + (outside - inside) / 2;
        if (in->set_position(middle))
            inside = middle;
        else
            outside = middle;
    }
    in->set_position(at);
    return inside;
}

class ByteSource {
public:
    // `at`: where the reader stands, from the start of the file.
    ByteSource(fReadBuffer* in, int64_t at) : in_(in), file_pos_(at) {
        int64_t length = file_length(in, at);
        remaining_ = length > at ? length - at : 0;
    }

    // Bytes left in the file that have not been handed out.
    int64_t left() const { return remaining_ + int64_t(end_ - pos_); }

    // A pointer to the next `n` bytes, valid until the next call; null when
    // the file holds fewer or no buffer could be had.
    const uint8_t* take(size_t n) {
        if (end_ - pos_ < n && !fill(n)) return nullptr;
        const uint8_t* p = buf_.get() + pos_;
        pos_ += n;
        return p;
    }

    // The next byte, or -1 at the end of the file.
    int byte() {
        if (pos_ == end_ && !fill(1)) return -1;
        return buf_[pos_++];
    }

    // Skips `n` bytes; false when the file is shorter.
    bool skip(uint64_t n) {
        uint64_t have = end_ - pos_;
        if (n <= have) {
            pos_ += n;
            return true;
        }
        n -= have;
        pos_ = end_;
        if (n > uint64_t(remaining_)) return false;
        if (!in_->skip_file(int64_t(n), 1)) return false;
        remaining_ -= int64_t(n);
        file_pos_ += int64_t(n);
        return true;
    }

private:
    static constexpr size_t kChunk = 256 * 1024;

    bool fill(size_t need) {
        size_t have = end_ - pos_;
        if (uint64_t(remaining_) < need - have) return false;
        size_t want = need > kChunk ? need : kChunk;
        if (want > cap_) {
            std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[want]);
            if (!bigger) return false;
            if (have) std::memcpy(bigger.get(), buf_.get() + pos_, have);
            buf_ = std::move(bigger);
            cap_ = want;
        } else if (have) {
            std::memmove(buf_.get(), buf_.get() + pos_, have);
        }
        pos_ = 0;
        end_ = have;
        size_t chunk = cap_ - have;
        if (uint64_t(chunk) > uint64_t(remaining_)) chunk = size_t(remaining_);
        if (chunk && in_->read_file(buf_.get() + have, 1, chunk) == 0) {
            // The file ends before the length found: take just what is
            // needed, from where the chunk began.
            chunk = need - have;
            if (!in_->set_position(file_pos_) || in_->read_file(buf_.get() + have, 1, chunk) == 0) {
                remaining_ = 0;
                return false;
            }
        }
        remaining_ -= int64_t(chunk);
        file_pos_ += int64_t(chunk);
        end_ += chunk;
        return end_ >= need;
    }

    fReadBuffer* in_;
    std::unique_ptr<uint8_t[]> buf_;
    size_t cap_ = 0, pos_ = 0, end_ = 0;
    int64_t file_pos_;       // where the reader stands: the next byte to fill
    int64_t remaining_ = 0;  // bytes of the file after file_pos_
};

// Owns an image until the read succeeds, so every failure frees it.
struct ImageGuard {
    _image_str* image = nullptr;
    ~ImageGuard() { mem_free_image(image); }
    _image_str* release() {
        _image_str* i = image;
        image = nullptr;
        return i;
    }
};

}  // namespace pixio
