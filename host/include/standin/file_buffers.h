// Our stand-in's buffered file reader and writer: KorvCore's fReadBuffer and
// fWriteBuffer (include/korvcore/korvcore.h, the contract the image formats
// compile against) with what the host side needs beyond the contract:
// opening, closing, the position and size, the end-of-file and failure
// states.  Every fReadBuffer and fWriteBuffer this stand-in hands to a
// format is one of these.  Only the host side (our tools and tests) includes
// this header; no deliverable does.
//
// ReadFile reads through its own buffer (the FILE's buffering is off) so
// that single bytes and small values are cheap and positions are exact.
// WriteFile collects writes in a buffer and writes them to a temporary file
// next to the target; close() flushes it to the device and renames it into
// place, so a failed or abandoned write never leaves a partial file under the
// target's name.
#pragma once

#include "korvcore/korvcore.h"

#include <cstdint>
#include <cstdio>

namespace korvcore {

class KORVCORE_API ReadFile final : public fReadBuffer {
public:
    ReadFile();
    explicit ReadFile(const char* path);
    ~ReadFile();

    bool open(const char* path);
    void close();
    bool is_open() const;
    int64_t position() const;
    int64_t size() const;
    // True once a read ran past the end of the file; a move clears it.
    bool eof() const;

private:
    friend class ::fReadBuffer;
    bool fill();
    FILE* file_ = nullptr;
    unsigned char* buffer_ = nullptr;
    size_t buffer_size_ = 0;
    size_t begin_ = 0, end_ = 0;  // valid bytes in the buffer
    int64_t buffer_pos_ = 0;      // file offset of buffer_[0]
    int64_t file_size_ = 0;
    bool little_ = true;
    bool eof_ = false;
};

class KORVCORE_API WriteFile final : public fWriteBuffer {
public:
    WriteFile();
    ~WriteFile();  // an open file is aborted

    bool open(const char* path, int flags, bool truncate) override;
    void abort(bool remove) override;
    size_t write(const void* data, size_t size, size_t count) override;
    int close() override;

    // True once a write failed (until the next open).
    bool failed() const;
    bool is_open() const;

private:
    friend class ::fWriteBuffer;
    bool flush();
    int fd_ = -1;
    char* path_ = nullptr;
    char* temp_path_ = nullptr;
    unsigned char* buffer_ = nullptr;
    size_t used_ = 0;
    bool little_ = true;
    bool failed_ = false;
};

}  // namespace korvcore
