// File facilities of the background process: descriptor-level reads and
// writes, flushing to the device (whole files, ranges, data only, the whole
// file system), dropping cached pages, and the path operations that put a
// finished file in place without replacing another (a hard link, or a rename
// that refuses to replace).
//
// The functions are thin: each does one system call (an open also looks at
// what it opened), and a failure leaves the system's error code in errno for
// the caller to read.  Descriptors are
// opened close-on-exec, so that no program the process starts inherits them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvos/korv_os.h"

namespace korvos {
namespace files {

// How open_file() opens a file; one access mode, with any of the others.
enum OpenFlags : unsigned {
    kRead = 0x00,       // read only
    kWrite = 0x01,      // write only
    kReadWrite = 0x02,  // read and write
    kAppend = 0x04,     // every write goes to the end
    kCreateNew = 0x08,  // create the file; fail (EEXIST) when the name exists
    kNoFollow = 0x10,   // fail (ELOOP) when the last component is a symbolic link
    kDirectory = 0x20,  // fail (ENOTDIR) unless the path is a folder
    kDirect = 0x40,     // direct I/O, past the page cache (EINVAL where the file system refuses it)
};

// Opens `path`; a file made with kCreateNew gets `mode` (less the umask).
// The descriptor, or -1 with errno set.  The open never waits: a FIFO, a
// socket or a device opens without blocking (and stays so; only a regular
// file is read and written blocking), and none becomes the controlling
// terminal.
KORVOS_API int open_file(const char* path, unsigned flags, unsigned mode = 0644);
// Closes a descriptor.  False with errno set when the close reported an error
// (the descriptor is closed all the same).
KORVOS_API bool close_file(int fd);

// Reads at most `size` bytes: the count read, 0 at the end, -1 with errno set
// (EINTR included: the caller decides whether to try again).
KORVOS_API int64_t read_file(int fd, void* buffer, size_t size);
// As read_file, at `offset` (the file's position stays).  With direct I/O
// the buffer, the size and the offset are multiples of the device's block
// size (4096 serves common devices), else -1 with errno EINVAL.
KORVOS_API int64_t read_file_at(int fd, void* buffer, size_t size, int64_t offset);
// Reads and writes the file with direct I/O (`on`) or through the page
// cache from now on.  False with errno set (EINVAL: the file system refuses
// direct I/O).
KORVOS_API bool set_direct(int fd, bool on);
// Writes at most `size` bytes: the count written, or -1 with errno set.
KORVOS_API int64_t write_file(int fd, const void* data, size_t size);

// Moves the file's position to its end: the new position, or -1.
KORVOS_API int64_t seek_to_end(int fd);
// Cuts (or extends) the file to `size` bytes.
KORVOS_API bool truncate_file(int fd, int64_t size);
// A second descriptor of the same open file (close-on-exec), or -1.
KORVOS_API int duplicate_file(int fd);
// True when the descriptor is of a regular file (false for folders, devices,
// and when its status cannot be read).
KORVOS_API bool is_regular_file(int fd);

// Flushes the file's data and metadata to its device.
KORVOS_API bool sync_file(int fd);
// Flushes the file's data (and only the metadata needed to read it back).
KORVOS_API bool sync_file_data(int fd);
// Flushes the whole file system that holds the file.
KORVOS_API bool sync_file_system(int fd);
// Starts writing the bytes [offset, offset + length) to the device without
// waiting for them; a length of 0 means up to the end of the file.
KORVOS_API bool start_writeback(int fd, int64_t offset, int64_t length);
// Writes every dirty page of the file to the device and waits until they are
// written (data only: no metadata, no device cache flush).
KORVOS_API bool wait_writeback(int fd);
// Drops the file's clean pages from the page cache, so that the next read
// comes from the device.
KORVOS_API bool drop_cached_pages(int fd);

// What the status of a path says of its size and last modification.
struct PathStatus {
    int64_t size = 0;
    int64_t modified_seconds = 0;      // since 1970-01-01 UTC
    int64_t modified_nanoseconds = 0;  // 0 to 999999999
};
// The status of `path` (a symbolic link is followed).  False with errno set.
KORVOS_API bool path_status(const char* path, PathStatus* status);

// What tells one state of a file's content from another: the file itself
// (device and inode: a file replaced under the same name is another one),
// its size, and its modification and status change times (nanoseconds since
// 1970-01-01 UTC, as fine as the file system keeps them).  A rewrite that
// keeps size and modification time (a copy that keeps times, a sync in
// place) still moves the change time, which no program can set back.
struct file_stamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = -1;
    uint64_t modified = 0;  // nanoseconds since 1970-01-01 UTC
    uint64_t changed = 0;
    bool operator==(const file_stamp&) const = default;
};
// The stamp of the file at `path` (a link is followed); false when it cannot
// be read.
KORVOS_API bool file_get_stamp(const char* path, file_stamp* stamp);

// Gives the file `existing` the further name `new_path` (a hard link).
// False with errno set: EEXIST when `new_path` exists; EPERM, ENOTSUP,
// EOPNOTSUPP, ENOSYS or EMLINK when the file system cannot do it.
KORVOS_API bool link_file(const char* existing, const char* new_path);
// Renames `from` to `to` in one step unless `to` exists (errno EEXIST then).
KORVOS_API bool rename_no_replace(const char* from, const char* to);

}  // namespace files
}  // namespace korvos
