// File facilities over POSIX and Linux system calls (see
// include/korvos/korv_files.h).  Every function is one call (open_file
// looks at what it opened as well); errno is left as the call set it.

#include "korvos/korv_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace korvos {
namespace files {

int open_file(const char* path, unsigned flags, unsigned mode) {
    // O_NONBLOCK: the open itself never waits (that of a FIFO waits for its
    // other end, for ever).  A regular file is then read and written as
    // usual, so the flag goes again for one.
    int os_flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    // kReadWrite wins over kWrite, and with neither bit the file opens read-only; for example,
    // kWrite|kReadWrite gives O_RDWR.
    if (flags & kReadWrite)
        os_flags |= O_RDWR;
    else if (flags & kWrite)
        os_flags |= O_WRONLY;
    else
        os_flags |= O_RDONLY;
    if (flags & kAppend) os_flags |= O_APPEND;
    // With kCreateNew the open fails with EEXIST when the path already exists, so two callers can
    // never both create it.
    if (flags & kCreateNew) os_flags |= O_CREAT | O_EXCL;
    if (flags & kNoFollow) os_flags |= O_NOFOLLOW;
    if (flags & kDirectory) os_flags |= O_DIRECTORY;
    if (flags & kDirect) os_flags |= O_DIRECT;
    // `mode` matters only when O_CREAT is set (kCreateNew), and the process umask still clears
    // bits from it.
    int fd = ::open(path, os_flags, static_cast<mode_t>(mode));
    struct stat st;
    // Only a regular file loses O_NONBLOCK, so a FIFO, socket or device stays non-blocking and its
    // reads may fail with EAGAIN. When fstat or fcntl fails, the descriptor is still returned with
    // the flag left on.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        int status = ::fcntl(fd, F_GETFL);
        if (status >= 0) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    }
    return fd;
}

bool close_file(int fd) { return ::close(fd) == 0; }

int64_t read_file(int fd, void* buffer, size_t size) { return static_cast<int64_t>(::read(fd, buffer, size)); }

// pread leaves the descriptor's file offset where it was, so it can be mixed with read_file on the
// same descriptor.
int64_t read_file_at(int fd, void* buffer, size_t size, int64_t offset) {
    return static_cast<int64_t>(::pread(fd, buffer, size, static_cast<off_t>(offset)));
}

// F_GETFL is read first so that the other status flags (append, non-blocking) survive; only
// O_DIRECT is turned on or off.
bool set_direct(int fd, bool on) {
    int status = ::fcntl(fd, F_GETFL);
    if (status < 0) return false;
    return ::fcntl(fd, F_SETFL, on ? status | O_DIRECT : status & ~O_DIRECT) == 0;
}

int64_t write_file(int fd, const void* data, size_t size) { return static_cast<int64_t>(::write(fd, data, size)); }

int64_t seek_to_end(int fd) { return static_cast<int64_t>(::lseek(fd, 0, SEEK_END)); }

bool truncate_file(int fd, int64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)) == 0; }

int duplicate_file(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

bool is_regular_file(int fd) {
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool sync_file(int fd) { return ::fsync(fd) == 0; }

bool sync_file_data(int fd) { return ::fdatasync(fd) == 0; }

bool sync_file_system(int fd) { return ::syncfs(fd) == 0; }

// SYNC_FILE_RANGE_WRITE only starts writeback of the dirty pages in the range and does not wait
// for it; a length of 0 reaches to the end of the file.
bool start_writeback(int fd, int64_t offset, int64_t length) {
    return ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) == 0;
}

// Offset 0 and length 0 cover the whole file: the call waits for writeback already under way,
// writes what is still dirty, then waits for that too. File metadata is not flushed, unlike
// sync_file_data.
bool wait_writeback(int fd) {
    return ::sync_file_range(fd, 0, 0,
                             SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) == 0;
}

bool drop_cached_pages(int fd) {
    // posix_fadvise returns its error instead of setting errno.
    int error = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (error != 0) errno = error;
    return error == 0;
}

// `status` is written only on success; stat follows a symbolic link to its target.
bool path_status(const char* path, PathStatus* status) {
    struct stat st;
    if (::stat(path, &st) != 0) return false;
    status->size = static_cast<int64_t>(st.st_size);
    status->modified_seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
    status->modified_nanoseconds = static_cast<int64_t>(st.st_mtim.tv_nsec);
    return true;
}

bool file_get_stamp(const char* path, file_stamp* stamp) {
    // These early rejections return false without setting errno.
    if (!path || !*path || !stamp) return false;
    struct stat st;
    if (::stat(path, &st) != 0) return false;
    // A time becomes nanoseconds since the epoch, and any time before the epoch becomes 0; for
    // example, 2 s and 500 ns give 2000000500.
    auto ns = [](const timespec& t) {
        return t.tv_sec < 0 ? 0 : static_cast<uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<uint64_t>(t.tv_nsec);
    };
    stamp->device = static_cast<uint64_t>(st.st_dev);
    stamp->inode = static_cast<uint64_t>(st.st_ino);
    stamp->size = static_cast<int64_t>(st.st_size);
    stamp->modified = ns(st.st_mtim);
    stamp->changed = ns(st.st_ctim);
    return true;
}

// A hard link must stay on the file system of `existing`; otherwise the call fails with EXDEV.
bool link_file(const char* existing, const char* new_path) { return ::link(existing, new_path) == 0; }

// RENAME_NOREPLACE makes the rename fail with EEXIST when `to` exists, rather than silently
// replace it.
bool rename_no_replace(const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0;
}

}  // namespace files
}  // namespace korvos
