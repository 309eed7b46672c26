// Bounded, chunked access to the rest of a file being read by a format
// plug-in.  Readers take pixel data in runs of bytes instead of one call per
// byte, and learn exactly when the file ends: every take() either yields the
// whole run asked for or reports that the file is too short.
#pragma once

#include "korvcore/korvcore.h"
#include "korvservices/image.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace pixio {

class ByteSource {
public:
    explicit ByteSource(fReadBuffer* in) : in_(in) {
        int64_t size = in->size(), pos = in->position();
        remaining_ = size > pos ? size - pos : 0;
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
            remaining_ = 0;
            return false;
        }
        remaining_ -= int64_t(chunk);
        end_ += chunk;
        return end_ >= need;
    }

    fReadBuffer* in_;
    std::unique_ptr<uint8_t[]> buf_;
    size_t cap_ = 0, pos_ = 0, end_ = 0;
    int64_t remaining_ = 0;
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
