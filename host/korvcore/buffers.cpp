// Buffered file reader and writer used by the image readers and writers:
// the contract's fReadBuffer and fWriteBuffer, whose every object is one of
// the stand-in's korvcore::ReadFile and korvcore::WriteFile
// (standin/file_buffers.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "korvcore/korvcore.h"
#include "korvos/korv_copy.h"
#include "standin/file_buffers.h"

namespace {

// Reads of at least this many bytes that find the buffer empty bypass it and go straight into the
// caller's memory.
constexpr size_t kReadBufferSize = size_t(64) << 10;
// A write that does not fit flushes the buffer first, and one of at least this size then goes
// straight to the descriptor.
constexpr size_t kWriteBufferSize = size_t(256) << 10;

// size*count, or false when it does not fit.
bool byte_count(size_t size, size_t count, size_t& total) { return !__builtin_mul_overflow(size, count, &total); }

char* copy_text(const std::string& s) {
    char* p = static_cast<char*>(malloc(s.size() + 1));
    if (p) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// Creates a new temporary file next to `path` with the permissions of a
// normal file (0666 less the umask); the descriptor, or -1.
int create_temporary_beside(const std::string& path, std::string& temp) {
    // The temporary goes in the target's own folder (or "." for a bare name), since rename only
    // replaces a file within one file system.
    size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    // O_EXCL makes open fail with EEXIST when the name is taken, so another name is tried; any
    // other failure ends the attempts.
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[64];
        if (!korvos::file_copy_temporary_name(nullptr, name, sizeof name)) break;
        temp = folder + "/" + name;
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    temp.clear();
    return -1;
}

// write may take fewer bytes than asked, so the loop goes on with the rest; EINTR retries, while
// an error or a zero-byte write gives false.
bool write_all(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// fReadBuffer
// ---------------------------------------------------------------------------

namespace korvcore {

ReadFile::ReadFile() = default;

ReadFile::ReadFile(const char* path) { open(path); }

ReadFile::~ReadFile() { close(); }

// Any earlier file is closed first; "e" sets close-on-exec, and a directory is refused even when
// fopen accepts it.
bool ReadFile::open(const char* path) {
    close();
    if (!path || !*path) return false;
    FILE* file = fopen(path, "rbe");
    if (!file) return false;
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || S_ISDIR(st.st_mode)) {
        fclose(file);
        return false;
    }
    buffer_ = static_cast<unsigned char*>(malloc(kReadBufferSize));
    if (!buffer_) {
        fclose(file);
        return false;
    }
    // With the FILE unbuffered, its position is always buffer_pos_ + end_, which set_position and
    // the direct reads in read_file rely on.
    setvbuf(file, nullptr, _IONBF, 0);
    file_ = file;
    buffer_size_ = kReadBufferSize;
    begin_ = end_ = 0;
    buffer_pos_ = 0;
    // Only a regular file has a known size; any other gets 0, so no move but one to 0 succeeds on
    // it, though reads still go on.
    file_size_ = S_ISREG(st.st_mode) ? int64_t(st.st_size) : 0;
    little_ = true;  // every file starts little-endian until set_endian
    eof_ = false;
    return true;
}

// Also works on a closed reader: fclose is skipped and free of null does nothing; little_ is left
// for open to set.
void ReadFile::close() {
    if (file_) fclose(file_);
    file_ = nullptr;
    free(buffer_);
    buffer_ = nullptr;
    buffer_size_ = begin_ = end_ = 0;
    buffer_pos_ = file_size_ = 0;
    eof_ = false;
}

bool ReadFile::is_open() const { return file_ != nullptr; }

int64_t ReadFile::position() const { return buffer_pos_ + int64_t(begin_); }

int64_t ReadFile::size() const { return file_size_; }

bool ReadFile::eof() const { return eof_; }

// Makes sure at least one unread byte is in the buffer; false at the end.
bool ReadFile::fill() {
    // Reads only when every buffered byte is consumed; adding end_ keeps buffer_pos_ the file
    // offset of buffer_[0], e.g. 0 becomes 65536 after a full first buffer.
    if (begin_ < end_) return true;
    if (!file_) return false;
    buffer_pos_ += int64_t(end_);
    begin_ = end_ = 0;
    end_ = fread(buffer_, 1, buffer_size_, file_);
    return end_ > 0;
}

}  // namespace korvcore

namespace {
// Every fReadBuffer of this host is a ReadFile.
korvcore::ReadFile& reader(fReadBuffer* in) { return *static_cast<korvcore::ReadFile*>(in); }
}  // namespace

// Endianness affects read_word, read_short and read_int; read_file copies bytes as stored.
void fReadBuffer::set_endian(bool little) { reader(this).little_ = little; }

// Returns size*count bytes, or 0 when the product overflows or fewer bytes were left; a short read
// still consumes what it got and sets eof_.
size_t fReadBuffer::read_file(void* dst, size_t size, size_t count) {
    korvcore::ReadFile& r = reader(this);
    size_t total;
    if (!r.file_ || !dst || !byte_count(size, count, total)) return 0;
    unsigned char* out = static_cast<unsigned char*>(dst);
    size_t done = 0;
    while (done < total) {
        // For total = 200000 with 100 bytes buffered, those 100 are copied first; the remaining
        // 199900 then go straight into dst.
        if (r.begin_ == r.end_ && total - done >= r.buffer_size_) {
            // Large reads go straight into the caller's memory.
            r.buffer_pos_ += int64_t(r.end_);
            r.begin_ = r.end_ = 0;
            size_t n = fread(out + done, 1, total - done, r.file_);
            r.buffer_pos_ += int64_t(n);
            done += n;
            if (n == 0) break;
            continue;
        }
        if (!r.fill()) break;
        size_t n = std::min(r.end_ - r.begin_, total - done);
        memcpy(out + done, r.buffer_ + r.begin_, n);
        r.begin_ += n;
        done += n;
    }
    if (done < total) {
        r.eof_ = true;
        return 0;
    }
    return total;
}

// At the end it returns 0 and sets eof_, so a caller can tell a zero byte from the end only
// through eof().
int fReadBuffer::read_byte() {
    korvcore::ReadFile& r = reader(this);
    if (!r.fill()) {
        r.eof_ = true;
        return 0;
    }
    return r.buffer_[r.begin_++];
}

// Bytes 0x34, 0x12 give 0x1234 little-endian and 0x3412 big-endian; a byte past the end counts as
// 0.
unsigned int fReadBuffer::read_word() {
    unsigned int b0 = unsigned(read_byte());
    unsigned int b1 = unsigned(read_byte());
    return reader(this).little_ ? (b0 | b1 << 8) : (b0 << 8 | b1);
}

// Sign-extends the 16 bits: 0xFFFF gives -1.
int fReadBuffer::read_short() { return int16_t(uint16_t(read_word())); }

// Bytes 01 00 00 00 give 1 little-endian and 16777216 big-endian; values from 0x80000000 come out
// negative.
int fReadBuffer::read_int() {
    uint32_t b[4];
    for (uint32_t& v : b) v = uint32_t(read_byte());
    uint32_t value = reader(this).little_ ? (b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24)
                                          : (b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]);
    return int32_t(value);
}

// Moves size*count bytes from the current position, backwards when the product is negative; an
// overflow returns false without moving.
bool fReadBuffer::skip_file(int64_t size, int64_t count) {
    korvcore::ReadFile& r = reader(this);
    int64_t skip, target;
    if (!r.file_ || __builtin_mul_overflow(size, count, &skip) ||
        __builtin_add_overflow(r.position(), skip, &target))
        return false;
    if (target > r.file_size_) {
        // Past the end: stand at the end, as a read there would.
        set_position(r.file_size_);
        r.eof_ = true;
        return false;
    }
    return set_position(target);
}

// A target inside the buffered range only moves begin_; the inclusive bound leaves begin_ == end_,
// where the FILE already stands. Any other target seeks and empties the buffer.
bool fReadBuffer::set_position(int64_t pos) {
    korvcore::ReadFile& r = reader(this);
    if (!r.file_ || pos < 0 || pos > r.file_size_) return false;
    if (pos >= r.buffer_pos_ && pos <= r.buffer_pos_ + int64_t(r.end_)) {
        r.begin_ = size_t(pos - r.buffer_pos_);
    } else {
        if (fseeko(r.file_, off_t(pos), SEEK_SET) != 0) return false;
        r.buffer_pos_ = pos;
        r.begin_ = r.end_ = 0;
    }
    r.eof_ = false;
    return true;
}

// ---------------------------------------------------------------------------
// fWriteBuffer
// ---------------------------------------------------------------------------

namespace {
// A slot no caller of this class should reach: logged, and answered 0.
int64_t unexpected_write_buffer_slot(int slot) {
    // Each slot below logs its own number and returns 0.
    msgerror("fWriteBuffer: unexpected call of virtual slot %d", slot);
    return 0;
}
}  // namespace

int64_t fWriteBuffer::Slot00() { return unexpected_write_buffer_slot(0); }
int64_t fWriteBuffer::Slot01() { return unexpected_write_buffer_slot(1); }
int64_t fWriteBuffer::Slot02() { return unexpected_write_buffer_slot(2); }
int64_t fWriteBuffer::Slot03() { return unexpected_write_buffer_slot(3); }
int64_t fWriteBuffer::Slot04() { return unexpected_write_buffer_slot(4); }
int64_t fWriteBuffer::Slot05() { return unexpected_write_buffer_slot(5); }
int64_t fWriteBuffer::Slot06() { return unexpected_write_buffer_slot(6); }
int64_t fWriteBuffer::Slot07() { return unexpected_write_buffer_slot(7); }
int64_t fWriteBuffer::Slot08() { return unexpected_write_buffer_slot(8); }
int64_t fWriteBuffer::Slot12() { return unexpected_write_buffer_slot(12); }
int64_t fWriteBuffer::Slot13() { return unexpected_write_buffer_slot(13); }
int64_t fWriteBuffer::Slot14() { return unexpected_write_buffer_slot(14); }
int64_t fWriteBuffer::Slot15() { return unexpected_write_buffer_slot(15); }

namespace korvcore {

WriteFile::WriteFile() = default;

WriteFile::~WriteFile() { WriteFile::abort(true); }

bool WriteFile::failed() const { return failed_; }

bool WriteFile::is_open() const { return fd_ >= 0; }

// flags is ignored. An existing target is only checked here and is replaced at close(); any
// earlier open is aborted first.
bool WriteFile::open(const char* path, int /*flags*/, bool truncate) {
    abort(true);
    if (!path || !*path) return false;
    struct stat st;
    if (::stat(path, &st) == 0) {
        // An existing file is only replaced when asked; a folder never.
        if (S_ISDIR(st.st_mode) || !truncate) return false;
    }
    std::string temp;
    int fd = create_temporary_beside(path, temp);
    if (fd < 0) return false;
    path_ = copy_text(path);
    temp_path_ = copy_text(temp);
    buffer_ = static_cast<unsigned char*>(malloc(kWriteBufferSize));
    // fd_ is set before the null checks so that abort(true) closes the descriptor when an
    // allocation failed.
    fd_ = fd;
    if (!path_ || !temp_path_ || !buffer_) {
        abort(true);
        return false;
    }
    used_ = 0;
    little_ = true;
    failed_ = false;
    return true;
}

// used_ is zeroed even on failure, so buffered bytes are dropped; once failed_ is set nothing more
// is written.
bool WriteFile::flush() {
    if (failed_) return false;
    if (used_ > 0 && !write_all(fd_, buffer_, used_)) failed_ = true;
    used_ = 0;
    return !failed_;
}

// Returns count, not bytes, on success and 0 on any failure; after a failure every write returns 0
// until the next open. A zero-byte write succeeds without touching anything.
size_t WriteFile::write(const void* data, size_t size, size_t count) {
    size_t total;
    if (fd_ < 0 || failed_ || !data || !byte_count(size, count, total)) return 0;
    if (total == 0) return count;
    // With used_ = 255000, a 10000-byte write exceeds 262144, so the buffer is flushed and the
    // 10000 bytes start a fresh buffer.
    if (used_ + total <= kWriteBufferSize) {
        memcpy(buffer_ + used_, data, total);
        used_ += total;
        return count;
    }
    if (!flush()) return 0;
    // Flushing first keeps the buffered bytes ahead of this direct write in the file.
    if (total >= kWriteBufferSize) {
        if (!write_all(fd_, static_cast<const unsigned char*>(data), total)) {
            failed_ = true;
            return 0;
        }
    } else {
        memcpy(buffer_, data, total);
        used_ = total;
    }
    return count;
}

// Data is flushed and fsync'd before the rename, so the target name only ever shows a complete
// file; any failed step removes the temporary and returns -1.
int WriteFile::close() {
    if (fd_ < 0) return -1;
    bool ok = flush() && ::fsync(fd_) == 0;
    int fd = fd_;
    fd_ = -1;
    // close is evaluated before the &&, so the descriptor is released even when flush or fsync
    // failed.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(temp_path_, path_) == 0;
    if (!ok) ::unlink(temp_path_);
    free(path_);
    free(temp_path_);
    free(buffer_);
    path_ = temp_path_ = nullptr;
    buffer_ = nullptr;
    used_ = 0;
    if (!ok) failed_ = true;
    return ok ? 0 : -1;
}

// The partial file is dropped whatever `remove` says: it could never be
// completed, and the target's name is not touched until close().
void WriteFile::abort(bool /*remove*/) {
    // Works when nothing is open; failed_ is kept, so failed() still reports an earlier write
    // failure.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (temp_path_) ::unlink(temp_path_);
    free(path_);
    free(temp_path_);
    free(buffer_);
    path_ = temp_path_ = nullptr;
    buffer_ = nullptr;
    used_ = 0;
}

}  // namespace korvcore

namespace {
// Every fWriteBuffer of this host is a WriteFile.
korvcore::WriteFile& writer(fWriteBuffer* out) { return *static_cast<korvcore::WriteFile*>(out); }
}  // namespace

// Applies to put_short and put_int; every open resets it to little-endian.
void fWriteBuffer::set_endian(bool little) { writer(this).little_ = little; }

// The low 8 bits are written; a failure is not returned here but shows through failed().
void fWriteBuffer::put_byte(int value) {
    unsigned char b = static_cast<unsigned char>(value);
    write(&b, 1, 1);
}

// 0x1234 is written as 34 12 little-endian and as 12 34 big-endian.
void fWriteBuffer::put_short(int value) {
    uint16_t v = uint16_t(value);
    unsigned char b[2];
    if (writer(this).little_) {
        b[0] = uint8_t(v);
        b[1] = uint8_t(v >> 8);
    } else {
        b[0] = uint8_t(v >> 8);
        b[1] = uint8_t(v);
    }
    write(b, 1, 2);
}

// Byte i takes shift 8*i little-endian or 24 - 8*i big-endian: 0x01020304 gives 04 03 02 01 or 01
// 02 03 04.
void fWriteBuffer::put_int(int value) {
    uint32_t v = uint32_t(value);
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(v >> (writer(this).little_ ? 8 * i : 24 - 8 * i));
    write(b, 1, 4);
}
