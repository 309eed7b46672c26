// Multi-destination copy: one read pass over a source feeding up to three
// destinations and a block callback.
//
// The calling thread reads the source block by block into a small ring of
// large buffers and hands each block, in order, to the callback.  Every
// destination has its own writer thread that writes the blocks of the ring
// in order into a temporary file next to the destination.  The reader may
// run ahead of the slowest writer by the size of the ring less one block, so
// reading block N+1 overlaps with writing block N.  A file smaller than one
// block is read whole into a buffer of its own and written by its flush.
// The writers use direct I/O where the file system allows it: on a fast
// device, copying every block into the page cache (once per destination)
// and keeping the cache costs as much as the device itself.
//
// Only when every writer has written and flushed its whole file are the
// temporaries renamed to their final names.  On any failure every temporary
// is removed and no destination is left under its final name.  Where the
// file system can neither rename without replacing nor link, a free final
// name is first reserved (created empty, exclusively) and the temporary is
// renamed over that reservation.
//
// A copy can also be split in two (file_copy_into_start, file_copy_finish):
// the first part returns once every byte is written to the temporaries and
// leaves their flush running in the background, so that the caller can read
// the next file while the device takes this one; the second waits for the
// flush and renames.
#include "korvcore/korvcore.h"
#include "temp_name.h"
#include "korvos/korv_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace korvos {

namespace {

constexpr size_t kBlockSize = size_t(8) << 20;  // bytes per read
constexpr size_t kSmallestBlock = size_t(64) << 10;
constexpr int kRingSlots = 3;                    // blocks in flight
constexpr int kMaxDestinations = 3;
// Offsets, lengths and buffers of direct I/O are multiples of this (the
// largest logical block size of common devices).
constexpr size_t kDirectAlign = 4096;

// One failure: the copy code and, for the debug message, what failed.
struct Failure {
    int code = KR_COPY_OK;
    int error = 0;  // errno, 0 when none
    const char* what = "";
    std::string path;
};

struct Destination {
    std::string path;    // final name
    std::string folder;  // its folder ("." for a bare name)
    std::string name;    // the final name's last component
    std::string temp;    // temporary name in the folder, empty until created
    const file_copy_root* root = nullptr;  // the folder it must stay below, or none
    int dir = -1;  // the folder, as opened when the copy began
    int fd = -1;   // the temporary, open and locked until it is renamed
    bool unbuffered = false;  // written with direct I/O, past the page cache
    bool renamed = false;
    bool found_there = false;  // another writer's file with the copy's bytes took the name: it stays
};

struct Slot {
    unsigned char* data = nullptr;
    size_t size = 0;  // valid bytes
    int pending = 0;  // writers that have not yet written this block
};

// The state shared by the reader and the writers, guarded by `mutex`.
struct Ring {
    std::mutex mutex;
    std::condition_variable block_ready;  // writers wait: a block was published, end or abort
    std::condition_variable slot_free;    // reader waits: a slot was written by every writer, or abort
    Slot slots[kRingSlots];
    int slot_count = 0;
    uint64_t published = 0;  // blocks handed to the writers
    bool end_of_source = false;
    bool abort = false;
    int written = 0;  // writers that have written their whole file
    std::condition_variable all_written;  // the starter waits: a writer wrote its last block, or abort
    Failure failure;  // the first failure

    // Records a failure (the first one wins) and stops everyone.  Caller holds mutex.
    void fail_locked(int code, int error, const char* what, const std::string& path) {
        if (failure.code == KR_COPY_OK) {
            failure.code = code;
            failure.error = error;
            failure.what = what;
            failure.path = path;
        }
        abort = true;
        block_ready.notify_all();
        slot_free.notify_all();
        all_written.notify_all();
    }
    void fail(int code, int error, const char* what, const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex);
        fail_locked(code, error, what, path);
    }
};

const char* error_text(int error) {
    const char* text = error ? strerrordesc_np(error) : nullptr;
    return text ? text : "no system error";
}

// Writes all of `size` bytes; false with errno set on failure.
bool write_all(int fd, const unsigned char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            errno = EIO;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// Reads until `size` bytes are in or the end of the file; the count read, or
// -1 with errno set.
ssize_t read_full(int fd, unsigned char* data, size_t size) {
    size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, data + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    return ssize_t(got);
}

// Checks the last component of a destination path: not empty, not "." or
// "..", within the system's limits.
bool name_is_usable(const std::string& path) {
    if (path.empty() || path.size() >= PATH_MAX || path.back() == '/') return false;
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return !name.empty() && name != "." && name != ".." && name.size() <= NAME_MAX;
}

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Creates `folder` and every missing folder above it; false with errno set.
bool make_folders(const std::string& folder) {
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    if (errno != ENOENT) return false;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = folder.find('/', pos + 1);
        std::string part = folder.substr(0, pos);
        if (part.empty() || part == "/") continue;
        if (::mkdir(part.c_str(), 0777) == 0) continue;
        if (errno != EEXIST) return false;
        if (::stat(part.c_str(), &st) != 0) return false;
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
    }
    return true;
}

// Creates a new, empty temporary file in the folder `dir` with the
// permissions of a normal file (0666 less the umask) and takes an exclusive
// lock on it, held until the file is closed.  Its name starts with ".kr-"
// and the owner's tag and ends with ".tmp", so that the owner's clean-up
// knows a left-over one for its own; the lock tells a live one from one
// whose writer was killed.
int create_temporary(int dir, const char* tag, std::string& temp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string file = kr_detail::temporary_file_name(tag);
        const char* name = file.c_str();
        int fd = ::openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            break;
        }
        // A cleaner may have taken the lock of the new file first and removed
        // it (it found it unlocked): then make another.
        struct stat st;
        if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &st) != 0) {
            int error = errno;
            ::unlinkat(dir, name, 0);
            ::close(fd);
            errno = error;
            break;
        }
        if (st.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        temp = name;
        return fd;
    }
    temp.clear();
    return -1;
}

// Opens the folder a destination is written into.  Without a root: creates
// the folder and every missing one above it.  With a root: opens the root,
// checks that it is still the folder identified, and creates only the folders
// below it, each through the one above, so that none is made elsewhere when
// the root vanishes.  0 or a copy code, with errno set.
int open_folder(Destination& d) {
    if (!d.root) {
        if (!make_folders(d.folder)) return KR_COPY_CREATE_DIR;
        d.dir = ::open(d.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        return d.dir >= 0 ? KR_COPY_OK : KR_COPY_CREATE_DEST;
    }
    size_t root_len = strlen(d.root->path);
    if (d.path.compare(0, root_len, d.root->path) != 0) {
        errno = EINVAL;
        return KR_COPY_BAD_NAME;
    }
    int dir = ::open(d.root->path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errno == ENOENT || errno == ENOTDIR ? KR_COPY_WRITE : KR_COPY_CREATE_DEST;
    struct stat st;
    if (::fstat(dir, &st) != 0 || uint64_t(st.st_dev) != d.root->device || uint64_t(st.st_ino) != d.root->inode) {
        ::close(dir);
        errno = ESTALE;
        return KR_COPY_WRITE;
    }
    // The folders between the root and the file's name.
    std::string rest = d.path.substr(root_len, d.path.size() - root_len - d.name.size());
    size_t pos = 0;
    while (pos < rest.size()) {
        size_t end = rest.find('/', pos);
        if (end == std::string::npos) end = rest.size();
        std::string part = rest.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty()) continue;
        if (::mkdirat(dir, part.c_str(), 0777) != 0 && errno != EEXIST) {
            int error = errno;
            ::close(dir);
            errno = error;
            return KR_COPY_CREATE_DIR;
        }
        int next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        int error = errno;
        ::close(dir);
        if (next < 0) {
            errno = error == ENOENT ? ESTALE : error;
            return error == ENOTDIR ? KR_COPY_CREATE_DIR : KR_COPY_WRITE;
        }
        dir = next;
    }
    d.dir = dir;
    return KR_COPY_OK;
}

// True when the path of a finished destination names the file written.
bool in_place(const Destination& d) {
    struct stat by_path, written;
    return ::stat(d.path.c_str(), &by_path) == 0 && ::fstat(d.fd, &written) == 0 &&
           by_path.st_dev == written.st_dev && by_path.st_ino == written.st_ino;
}

// A copy buffer of `size` bytes, aligned for direct I/O; a large one on huge
// pages where the system gives them, so that handing it to the device pins
// and maps a few pages instead of thousands.  Freed with free().
unsigned char* new_buffer(size_t size) {
    constexpr size_t kHuge = size_t(2) << 20;
    void* p = nullptr;
    if (posix_memalign(&p, size >= kHuge ? kHuge : kDirectAlign, size) != 0) return nullptr;
    if (size >= kHuge) (void)::madvise(p, size, MADV_HUGEPAGE);
    return static_cast<unsigned char*>(p);
}

// Flushes a folder's entries so that a rename in it survives a crash.  Not
// every file system supports this; a failure here leaves the copy intact.
void sync_folder(int dir) { (void)::fsync(dir); }

// Writes a large file's destination with direct I/O where its file system
// allows it: the blocks go from the copy's buffers to the device, with no
// copy into the page cache (on a fast device that copy, and the cache's
// upkeep, cost as much as the device itself).
void write_unbuffered(Destination& d) {
    int flags = ::fcntl(d.fd, F_GETFL);
    d.unbuffered = flags >= 0 && ::fcntl(d.fd, F_SETFL, flags | O_DIRECT) == 0;
}

// Goes on through the page cache.
void write_buffered(Destination& d) {
    if (!d.unbuffered) return;
    int flags = ::fcntl(d.fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(d.fd, F_SETFL, flags & ~O_DIRECT);
    d.unbuffered = false;
}

// Writes one block of a destination: with direct I/O what is whole units of
// kDirectAlign (all of a block but the file's last), the rest (and all of it
// where the file system refuses a direct write) through the page cache.
// False with errno set on failure.
bool write_block(Destination& d, const unsigned char* data, size_t size) {
    size_t done = 0;
    while (d.unbuffered && size - done >= kDirectAlign) {
        ssize_t n = ::write(d.fd, data + done, (size - done) & ~(kDirectAlign - 1));
        if (n > 0 && size_t(n) % kDirectAlign == 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EINVAL) return false;
        if (n > 0) done += size_t(n);
        write_buffered(d);
    }
    if (done == size) return true;
    write_buffered(d);
    return write_all(d.fd, data + done, size - done);
}

// Flushes a written destination to its device.
void finish_destination(Ring& ring, Destination& dest) {
    if (::fsync(dest.fd) != 0) {
        ring.fail(KR_COPY_SYNC, errno, "cannot flush", dest.path);
        return;
    }
    // The bytes are on the device: a later read (verification) must come
    // from there, and the copy need not stay in the page cache.
    (void)::posix_fadvise(dest.fd, 0, 0, POSIX_FADV_DONTNEED);
}

// The body of one destination's writer thread: writes the published blocks
// in order, then flushes the file.  The file stays open (and locked) until
// it is renamed.  The blocks go to the device directly where the file system
// allows it; otherwise write-back of each block is started as soon as it is
// written, and the writer waits for that of the block before, so the final
// flush finds little left to do and dirty pages never pile up.
void write_destination(Ring& ring, Destination& dest) {
    off_t offset = 0, last_offset = 0;
    size_t last_size = 0;
    for (uint64_t block = 0;; ++block) {
        Slot* slot;
        {
            std::unique_lock<std::mutex> lock(ring.mutex);
            ring.block_ready.wait(lock, [&] { return ring.abort || ring.published > block || ring.end_of_source; });
            if (ring.abort) return;
            if (ring.published <= block) break;  // the source has ended and every block is written
            slot = &ring.slots[block % ring.slot_count];
        }
        // The slot cannot change until this writer has counted it off below.
        size_t size = slot->size;
        if (!write_block(dest, slot->data, size)) {
            ring.fail(KR_COPY_WRITE, errno, "cannot write", dest.path);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(ring.mutex);
            if (--slot->pending == 0) ring.slot_free.notify_one();
        }
        if (!dest.unbuffered) (void)::sync_file_range(dest.fd, offset, off_t(size), SYNC_FILE_RANGE_WRITE);
        if (last_size > 0 && !dest.unbuffered)
            (void)::sync_file_range(dest.fd, last_offset, off_t(last_size),
                                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        last_offset = offset;
        last_size = size;
        offset += off_t(size);
    }
    {
        // The ring's buffers are no longer needed: the caller may go on.
        std::lock_guard<std::mutex> lock(ring.mutex);
        ++ring.written;
        ring.all_written.notify_all();
    }
    finish_destination(ring, dest);
}

// The buffers of small files whose writes go on after their copy's call
// returned, kept for the next ones (a job copies thousands of files, and a
// fresh buffer costs a map, an unmap and a page fault per page).
class SpareBuffers {
public:
    // The one set of spares; never destroyed, as a copy's flush may still
    // run while the process ends.
    static SpareBuffers& get() {
        static SpareBuffers* spares = new SpareBuffers;
        return *spares;
    }
    // A buffer of at least `size` bytes aligned for direct I/O (its size in
    // *capacity), or null.
    unsigned char* take(size_t size, size_t* capacity) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = 0; i < spare_.size(); ++i) {
                if (spare_[i].size < size) continue;
                Spare s = spare_[i];
                spare_.erase(spare_.begin() + long(i));
                *capacity = s.size;
                return s.data;
            }
        }
        unsigned char* p = new_buffer(size);
        if (p) *capacity = size;
        return p;
    }
    void give(unsigned char* data, size_t capacity) {
        if (!data) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (spare_.size() == kKept) {
            // The smallest goes.
            size_t smallest = 0;
            for (size_t i = 1; i < spare_.size(); ++i)
                if (spare_[i].size < spare_[smallest].size) smallest = i;
            if (spare_[smallest].size >= capacity) {
                free(data);
                return;
            }
            free(spare_[smallest].data);
            spare_.erase(spare_.begin() + long(smallest));
        }
        spare_.push_back(Spare{data, capacity});
    }

private:
    static constexpr size_t kKept = 8;
    struct Spare {
        unsigned char* data;
        size_t size;
    };
    std::mutex mutex_;
    std::vector<Spare> spare_;
};

}  // namespace

// A copy whose bytes are written and whose flush may still run: its ring
// (for the first failure), its destinations, and the threads that flush.
struct file_copy_pending {
    Ring ring;
    std::string tag;  // the owner's, or empty
    file_copy_owner owner = {};  // its tag points into `tag`
    std::vector<Destination> dests;
    std::vector<std::thread> threads;  // writers, or the flusher of a small file
    file_copy_root roots[kMaxDestinations] = {};
    std::string root_paths[kMaxDestinations];
    int root_count = 0;
    bool rooted = false;  // the caller flushes the folders' entries
    // A small file held whole for its flush to write (from its own thread,
    // with direct I/O where allowed), so that the caller goes on at once.
    unsigned char* held = nullptr;
    size_t held_capacity = 0;
    size_t held_size = 0;
    ~file_copy_pending() { SpareBuffers::get().give(held, held_capacity); }
};

namespace {

// Closes and removes every temporary and every destination already renamed.
void discard(std::vector<Destination>& dests) {
    for (Destination& d : dests) {
        if (d.dir >= 0) {
            if (d.renamed) {
                ::unlinkat(d.dir, d.name.c_str(), 0);
            } else if (!d.temp.empty()) {
                ::unlinkat(d.dir, d.temp.c_str(), 0);
            }
        }
        if (d.fd >= 0) {
            ::close(d.fd);
            d.fd = -1;
        }
        if (d.dir >= 0) {
            ::close(d.dir);
            d.dir = -1;
        }
        d.temp.clear();
    }
}

// The copy buffers of a thread, kept from one copy to the next: a job copies
// thousands of files, and fresh buffers cost a map, an unmap and a page
// fault per page each time.
struct BufferCache {
    unsigned char* data[kRingSlots] = {};
    size_t size[kRingSlots] = {};
    ~BufferCache() {
        for (unsigned char* p : data) free(p);
    }
    unsigned char* get(int slot, size_t block) {
        if (size[slot] < block) {
            free(data[slot]);
            data[slot] = nullptr;
            size[slot] = 0;
            data[slot] = new_buffer(block);
            if (!data[slot]) return nullptr;
            size[slot] = block;
        }
        return data[slot];
    }
};
thread_local BufferCache t_buffers;

int report(const Failure& f) {
    if (f.code != KR_COPY_OK)
        msgdebug("file_copy: %s '%s': %s (%s)", f.what, f.path.c_str(), error_text(f.error),
                 file_copy_error_text(f.code));
    return f.code;
}

// Reports a failure found by the caller's own thread; returns its code.
int fail(int code, int error, const char* what, const std::string& path) {
    return report(Failure{code, error, what, path});
}

int copy_start(const file_copy_owner* owner, const char* source, const char* destination,
               const char* const* destinations, const file_copy_root* roots, int64_t* bytes_out,
               file_copy_callback callback, void* user, bool background, file_copy_pending** pending_out) {
    *pending_out = nullptr;

    if (!source || !*source) return fail(KR_COPY_NO_SOURCE, 0, "no source given", "");

    // Everything the copy keeps until it is finished lives here, at a fixed
    // address: the writers and the flusher refer to it.
    std::unique_ptr<file_copy_pending> p(new file_copy_pending);
    if (owner) {
        p->owner = *owner;
        if (kr_detail::usable_tag(owner->tag)) p->tag = owner->tag;
        p->owner.tag = p->tag.c_str();
    }
    std::vector<Destination>& dests = p->dests;
    Ring& ring = p->ring;

    // The destinations, in order: `destination` first, then the list.
    auto add = [&](const char* path) {
        if (!*path) return KR_COPY_NO_DEST;
        if (dests.size() == kMaxDestinations) return KR_COPY_TOO_MANY;
        Destination d;
        d.path = path;
        d.folder = folder_of(d.path);
        size_t slash = d.path.rfind('/');
        d.name = slash == std::string::npos ? d.path : d.path.substr(slash + 1);
        dests.push_back(std::move(d));
        return KR_COPY_OK;
    };
    if (destination) {
        if (int code = add(destination)) return fail(code, 0, "bad destination", destination);
    }
    for (int i = 0; destinations && destinations[i]; ++i) {
        if (int code = add(destinations[i])) return fail(code, 0, "bad destination", destinations[i]);
        if (roots) {
            // The caller's roots need not outlive this call: keep a copy.
            p->root_paths[p->root_count] = roots[i].path ? roots[i].path : "";
            p->roots[p->root_count] = roots[i];
            p->roots[p->root_count].path = p->root_paths[p->root_count].c_str();
            dests.back().root = &p->roots[p->root_count++];
        }
    }
    p->rooted = roots != nullptr;
    for (const Destination& d : dests) {
        if (!name_is_usable(d.path)) return fail(KR_COPY_BAD_NAME, 0, "unusable file name", d.path);
    }

    // The source: a regular file.  O_NONBLOCK keeps the open from waiting on
    // a FIFO; it makes no difference to reading a regular file.
    int src = ::open(source, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (src < 0) return fail(KR_COPY_OPEN_SOURCE, errno, "cannot open", source);
    struct SourceCloser {
        int fd;
        ~SourceCloser() { ::close(fd); }
    } src_closer{src};
    struct stat src_st;
    if (::fstat(src, &src_st) != 0) return fail(KR_COPY_INTERNAL, errno, "cannot inspect", source);
    if (!S_ISREG(src_st.st_mode)) return fail(KR_COPY_SOURCE_TYPE, 0, "not a regular file", source);
    int fl = ::fcntl(src, F_GETFL);
    if (fl >= 0) (void)::fcntl(src, F_SETFL, fl & ~O_NONBLOCK);

    // Check every destination before anything is created.
    for (const Destination& d : dests) {
        struct stat st;
        if (::stat(d.path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return fail(KR_COPY_BAD_NAME, EISDIR, "names a folder", d.path);
            if (st.st_dev == src_st.st_dev && st.st_ino == src_st.st_ino)
                return fail(KR_COPY_SAME_FILE, 0, "is the source itself", d.path);
        } else if (errno == ENAMETOOLONG) {
            return fail(KR_COPY_BAD_NAME, errno, "unusable file name", d.path);
        }
    }
    for (Destination& d : dests) {
        if (int code = open_folder(d)) {
            int error = errno;
            discard(dests);
            return fail(code, error, code == KR_COPY_WRITE ? "destination folder is gone or was replaced" : "cannot create folder",
                        code == KR_COPY_WRITE ? d.root->path : d.folder);
        }
    }
    for (Destination& d : dests) {
        d.fd = create_temporary(d.dir, p->tag.c_str(), d.temp);
        if (d.fd < 0) {
            int error = errno;
            discard(dests);
            return fail(KR_COPY_CREATE_DEST, error, "cannot create a file in", d.folder);
        }
    }

    // The buffers: no larger than the file needs (a small file touches little
    // memory), one slot when nothing is written.
    size_t block = kBlockSize;
    if (uint64_t(src_st.st_size) < block) {
        block = kSmallestBlock;
        while (block < uint64_t(src_st.st_size)) block *= 2;
    }
    // A file smaller than one full block is not handed to writer threads:
    // there is nothing to overlap, and handing one block to them (and waking
    // them) costs more than writing it.  It is read whole into a buffer of
    // its own, which its flush writes (a file that grew past it is written
    // by the calling thread).
    const bool small = uint64_t(src_st.st_size) < kBlockSize;
    bool hold = small && !dests.empty();
    if (hold) {
        // Room for one byte more than the file had: a read that fills the
        // buffer found it grown.
        block = kSmallestBlock;
        while (block <= uint64_t(src_st.st_size)) block *= 2;
        p->held = SpareBuffers::get().take(block, &p->held_capacity);
        if (!p->held) {
            discard(dests);
            return fail(KR_COPY_NO_MEMORY, ENOMEM, "cannot allocate copy buffers for", source);
        }
    }
    ring.slot_count = dests.empty() || small ? 1 : kRingSlots;
    for (int i = 0; i < ring.slot_count; ++i) {
        ring.slots[i].data = hold ? p->held : t_buffers.get(i, block);
        if (!ring.slots[i].data) {
            discard(dests);
            return fail(KR_COPY_NO_MEMORY, ENOMEM, "cannot allocate copy buffers for", source);
        }
    }

    (void)::posix_fadvise(src, 0, 0, POSIX_FADV_SEQUENTIAL);

    std::vector<std::thread>& threads = p->threads;
    threads.reserve(dests.size());
    for (size_t i = 0; i < dests.size() && !small; ++i) {
        write_unbuffered(dests[i]);
        try {
            threads.emplace_back(write_destination, std::ref(ring), std::ref(dests[i]));
        } catch (const std::system_error& e) {
            ring.fail(KR_COPY_INTERNAL, e.code().value(), "cannot start a writer for", dests[i].path);
            break;
        }
    }
    const int writers = int(threads.size());

    // Read the source; every block goes to the callback, then to the writers.
    int64_t total = 0;
    for (uint64_t n = 0;; ++n) {
        Slot& slot = ring.slots[n % ring.slot_count];
        {
            std::unique_lock<std::mutex> lock(ring.mutex);
            ring.slot_free.wait(lock, [&] { return ring.abort || slot.pending == 0; });
            if (ring.abort) break;
        }
        ssize_t got = read_full(src, slot.data, block);
        if (got < 0) {
            ring.fail(KR_COPY_READ, errno, "cannot read", source);
            break;
        }
        if (got == 0) {
            std::lock_guard<std::mutex> lock(ring.mutex);
            ring.end_of_source = true;
            ring.block_ready.notify_all();
            break;
        }
        total += got;
        if (callback) callback(user, slot.data, size_t(got));
        if (hold && n == 0 && size_t(got) < block) {
            // The whole file, as the flush will write it.
            p->held_size = size_t(got);
            break;
        }
        if (small) {
            hold = false;
            for (Destination& d : dests) {
                if (!write_all(d.fd, slot.data, size_t(got))) {
                    ring.fail(KR_COPY_WRITE, errno, "cannot write", d.path);
                    break;
                }
            }
            if (ring.abort) break;
        } else if (!dests.empty()) {
            std::lock_guard<std::mutex> lock(ring.mutex);
            slot.size = size_t(got);
            slot.pending = int(dests.size());
            ring.published = n + 1;
            ring.block_ready.notify_all();
        }
    }
    if (bytes_out) *bytes_out = total;
    bool aborted;
    {
        // The ring's buffers belong to this thread and serve its next copy:
        // every writer must be done with them.  Their flush may go on.
        std::unique_lock<std::mutex> lock(ring.mutex);
        ring.all_written.wait(lock, [&] { return ring.abort || ring.written == writers; });
        aborted = ring.abort;
    }
    if (aborted) {
        for (std::thread& t : threads) t.join();
        threads.clear();
        discard(dests);
        return report(ring.failure);
    }
    if (small && !dests.empty()) {
        // What the calling thread wrote starts for the device now; a file
        // held whole is written by the flush, in the background or here when
        // the caller finishes at once.
        if (!hold)
            for (Destination& d : dests) (void)::sync_file_range(d.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        auto flush = [](file_copy_pending* q) {
            for (size_t i = 0; i < q->dests.size() && !q->ring.abort && q->held_size > 0; ++i) {
                Destination& d = q->dests[i];
                write_unbuffered(d);
                if (!write_block(d, q->held, q->held_size)) q->ring.fail(KR_COPY_WRITE, errno, "cannot write", d.path);
            }
            for (size_t i = 0; i < q->dests.size() && !q->ring.abort; ++i)
                finish_destination(q->ring, q->dests[i]);
        };
        bool started = false;
        if (background) {
            try {
                threads.emplace_back(flush, p.get());
                started = true;
            } catch (const std::system_error&) {
            }
        }
        if (!started) flush(p.get());
    }
    *pending_out = p.release();
    return KR_COPY_OK;
}

// A file system without links or the no-replace rename: the free name is
// reserved by creating it empty and exclusively (recorded first, so that a
// run after a crash knows it for its own), and the finished temporary is
// renamed over that reservation.  0, or -1 with errno set (EEXIST when the
// name is taken).
int place_by_reservation(int dir, const char* temp, const char* name, const char* path,
                         const file_copy_owner* owner) {
    const bool recorded = owner && owner->record;
    if (recorded && !owner->record(owner->user, path, true)) {
        errno = EIO;
        return -1;
    }
    int fd = ::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        int error = errno;
        if (recorded) owner->record(owner->user, path, false);
        errno = error;
        return -1;
    }
    struct stat held;
    const bool known = ::fstat(fd, &held) == 0;
    ::close(fd);
    if (::renameat(dir, temp, dir, name) == 0) return 0;
    // Given up: the reservation goes while its name still holds it, empty.
    int error = errno;
    struct stat now;
    if (known && ::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode) && now.st_size == 0 &&
        now.st_dev == held.st_dev && now.st_ino == held.st_ino && ::unlinkat(dir, name, 0) == 0 && recorded)
        owner->record(owner->user, path, false);
    errno = error;
    return -1;
}

// Gives the finished temporary `temp` in the folder `dir` the name `name`
// (`path` in full) when that name is free: 0, or -1 with errno set (EEXIST
// when the name is taken).
int place_new(int dir, const char* temp, const char* name, const char* path, const file_copy_owner* owner) {
    if (::renameat2(dir, temp, dir, name, RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) return -1;
    // A file system without the no-replace rename: a second link fails on
    // a taken name just the same.
    if (::linkat(dir, temp, dir, name, 0) == 0) {
        ::unlinkat(dir, temp, 0);
        return 0;
    }
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOSYS && errno != EMLINK) return -1;
    return place_by_reservation(dir, temp, name, path, owner);
}

// True when the file another writer put at the name of `d` holds exactly
// the bytes of its finished copy (a regular file, not followed when it is a
// link).
bool holds_the_copy(const Destination& d) {
    int there = ::openat(d.dir, d.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (there < 0) return false;
    struct stat a, b;
    bool same = ::fstat(there, &a) == 0 && ::fstat(d.fd, &b) == 0 && S_ISREG(a.st_mode) && a.st_size == b.st_size;
    constexpr size_t kPiece = size_t(1) << 20;
    std::unique_ptr<unsigned char[]> x(same ? new unsigned char[kPiece] : nullptr), y(same ? new unsigned char[kPiece] : nullptr);
    for (off_t at = 0; same && at < b.st_size;) {
        size_t want = size_t(std::min<off_t>(off_t(kPiece), b.st_size - at));
        same = ::pread(there, x.get(), want, at) == ssize_t(want) && ::pread(d.fd, y.get(), want, at) == ssize_t(want) &&
               memcmp(x.get(), y.get(), want) == 0;
        at += off_t(want);
    }
    ::close(there);
    return same;
}

// Waits for the flush of every destination, then puts them in place;
// destination i replaces a file at its name only when bit i of
// `may_replace` is set.  With `found_there`, a name another writer took
// meanwhile with a file of the copy's very bytes keeps that file as the
// copy (bit i set there) instead of failing the copy.
int copy_finish(file_copy_pending* p, unsigned may_replace, unsigned* found_there = nullptr) {
    std::unique_ptr<file_copy_pending> owner(p);
    std::vector<Destination>& dests = p->dests;
    Ring& ring = p->ring;
    for (std::thread& t : p->threads) t.join();
    p->threads.clear();

    if (ring.failure.code != KR_COPY_OK) {
        discard(dests);
        return report(ring.failure);
    }

    // Every destination is complete and flushed: put them in place, unless
    // a root has gone meanwhile (its files would land nowhere).
    for (Destination& d : dests) {
        if (d.root && !file_copy_root_intact(d.root)) {
            discard(dests);
            return fail(KR_COPY_WRITE, ESTALE, "destination folder is gone or was replaced", d.root->path);
        }
    }
    for (size_t i = 0; i < dests.size(); ++i) {
        Destination& d = dests[i];
        const bool replace = i < 32 && (may_replace >> i) & 1u;
        if ((replace ? ::renameat(d.dir, d.temp.c_str(), d.dir, d.name.c_str())
                     : place_new(d.dir, d.temp.c_str(), d.name.c_str(), d.path.c_str(), &p->owner)) != 0) {
            int error = errno;
            if (!replace && error == EEXIST && found_there && i < 32 && holds_the_copy(d)) {
                ::unlinkat(d.dir, d.temp.c_str(), 0);
                d.temp.clear();
                ::close(d.fd);
                d.fd = -1;
                d.found_there = true;
                *found_there |= 1u << i;
                continue;
            }
            bool occupied = error == EISDIR || error == ENOTEMPTY || error == EEXIST || error == EBUSY;
            discard(dests);
            if (!replace && error == EEXIST)
                return fail(KR_COPY_DEST_EXISTS, error, "name taken, not replaced", d.path);
            return fail(occupied ? KR_COPY_DELETE : KR_COPY_RENAME, error, "cannot rename into", d.path);
        }
        d.renamed = true;
    }
    for (size_t i = 0; i < dests.size() && !p->rooted; ++i) {
        bool seen = false;
        for (size_t j = 0; j < i; ++j) seen = seen || dests[j].folder == dests[i].folder;
        if (!seen) sync_folder(dests[i].dir);
    }
    // Each copy must be found under its final path now.
    for (Destination& d : dests) {
        if (d.root && !(file_copy_root_intact(d.root) && (d.found_there || in_place(d)))) {
            discard(dests);
            return fail(KR_COPY_WRITE, ESTALE, "destination folder is gone or was replaced", d.root->path);
        }
    }
    int close_error = 0;
    const Destination* not_closed = nullptr;
    for (Destination& d : dests) {
        if (d.fd >= 0 && ::close(d.fd) != 0 && !close_error) {
            close_error = errno;
            not_closed = &d;
        }
        d.fd = -1;
    }
    if (close_error) {
        std::string path = not_closed->path;
        discard(dests);
        return fail(KR_COPY_SYNC, close_error, "cannot close", path);
    }
    for (Destination& d : dests) {
        ::close(d.dir);
        d.dir = -1;
    }
    return KR_COPY_OK;
}

int copy(const char* source, const char* destination, const char* const* destinations,
         const file_copy_root* roots, int64_t* bytes_out, file_copy_callback callback, void* user) {
    file_copy_pending* pending = nullptr;
    int code = copy_start(nullptr, source, destination, destinations, roots, bytes_out, callback, user, false, &pending);
    return code == KR_COPY_OK ? copy_finish(pending, ~0u) : code;
}

}  // namespace

bool kr_detail::usable_tag(const char* tag) {
    if (!tag) return false;
    size_t n = 0;
    for (; tag[n]; ++n)
        if (n == 32 || !((tag[n] >= '0' && tag[n] <= '9') || (tag[n] >= 'a' && tag[n] <= 'z'))) return false;
    return n > 0;
}

std::string kr_detail::temporary_file_name(const char* tag) {
    static std::atomic<uint64_t> counter{0};
    uint64_t random = 0;
    if (getrandom(&random, sizeof random, GRND_NONBLOCK) != ssize_t(sizeof random))
        random = uint64_t(::getpid()) << 32;
    random ^= counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull;
    char digits[20];
    snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(random));
    return usable_tag(tag) ? std::string(".kr-") + tag + "-" + digits + ".tmp" : std::string(".kr-") + digits + ".tmp";
}

int file_copy(const char* source, const char* destination, const char* const* destinations, bool /*reserved1*/,
              int64_t* bytes_out, void* /*reserved2*/, void* /*reserved3*/, file_copy_callback callback, void* user,
              bool /*reserved4*/) {
    if (bytes_out) *bytes_out = 0;
    return copy(source, destination, destinations, nullptr, bytes_out, callback, user);
}

int file_copy_into(const char* source, const char* const* destinations, const file_copy_root* roots,
                   int64_t* bytes_out, file_copy_callback callback, void* user) {
    if (bytes_out) *bytes_out = 0;
    return copy(source, nullptr, destinations, roots, bytes_out, callback, user);
}

int file_copy_into_start(const char* source, const char* const* destinations, const file_copy_root* roots,
                         int64_t* bytes_out, file_copy_callback callback, void* user, file_copy_pending** pending) {
    return file_copy_into_start_for(nullptr, source, destinations, roots, bytes_out, callback, user, pending);
}

int file_copy_into_start_for(const file_copy_owner* owner, const char* source, const char* const* destinations,
                             const file_copy_root* roots, int64_t* bytes_out, file_copy_callback callback, void* user,
                             file_copy_pending** pending) {
    if (bytes_out) *bytes_out = 0;
    return copy_start(owner, source, nullptr, destinations, roots, bytes_out, callback, user, true, pending);
}

bool file_copy_temporary_name(const file_copy_owner* owner, char* out, size_t size) {
    if (!out || size == 0) return false;
    std::string name = kr_detail::temporary_file_name(owner ? owner->tag : nullptr);
    if (name.size() >= size) {
        out[0] = 0;
        return false;
    }
    memcpy(out, name.c_str(), name.size() + 1);
    return true;
}

int file_place_new(const char* temp_path, const char* path, const file_copy_owner* owner) {
    if (!temp_path || !path || !name_is_usable(path) || folder_of(temp_path) != folder_of(path)) {
        errno = EINVAL;
        return KR_COPY_RENAME;
    }
    const std::string folder = folder_of(path);
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return KR_COPY_RENAME;
    const char* temp = strrchr(temp_path, '/');
    const char* name = strrchr(path, '/');
    int rc = place_new(dir, temp ? temp + 1 : temp_path, name ? name + 1 : path, path, owner);
    int error = errno;
    ::close(dir);
    errno = error;
    if (rc == 0) return KR_COPY_OK;
    return error == EEXIST ? KR_COPY_DEST_EXISTS : KR_COPY_RENAME;
}

int file_copy_finish(file_copy_pending* pending) { return pending ? copy_finish(pending, ~0u) : KR_COPY_INTERNAL; }

int file_copy_finish_new(file_copy_pending* pending, unsigned may_replace, unsigned* found_there) {
    if (found_there) *found_there = 0;
    int code = pending ? copy_finish(pending, may_replace, found_there) : KR_COPY_INTERNAL;
    if (code != KR_COPY_OK && found_there) *found_there = 0;  // nothing is in place
    return code;
}

void file_copy_discard(file_copy_pending* pending) {
    if (!pending) return;
    std::unique_ptr<file_copy_pending> owner(pending);
    for (std::thread& t : pending->threads) t.join();
    pending->threads.clear();
    discard(pending->dests);
}

int file_copy_root_identify(const char* path, file_copy_root* root) {
    struct stat st;
    root->path = path;
    root->device = 0;
    root->inode = 0;
    if (!path || !*path || ::stat(path, &st) != 0) return KR_COPY_WRITE;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return KR_COPY_WRITE;
    }
    root->device = uint64_t(st.st_dev);
    root->inode = uint64_t(st.st_ino);
    return KR_COPY_OK;
}

bool file_copy_root_intact(const file_copy_root* root) {
    struct stat st;
    return root && root->path && ::stat(root->path, &st) == 0 && S_ISDIR(st.st_mode) &&
           uint64_t(st.st_dev) == root->device && uint64_t(st.st_ino) == root->inode;
}

int file_copy_remove_stale_temporaries(const char* folder, const char* tag) {
    if (!folder || !kr_detail::usable_tag(tag)) return 0;
    const std::string prefix = std::string(".kr-") + tag + "-";
    int dir = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return 0;
    DIR* list = ::fdopendir(dir);
    if (!list) {
        ::close(dir);
        return 0;
    }
    int removed = 0;
    while (struct dirent* e = ::readdir(list)) {
        size_t n = strlen(e->d_name);
        if (n < prefix.size() + 4 || strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0 ||
            strcmp(e->d_name + n - 4, ".tmp") != 0)
            continue;
        int fd = ::openat(dir, e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) continue;
        struct stat by_name, opened;
        // Its writer holds the lock while it lives; the name must still be
        // the file locked here when it is removed.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
            ::fstatat(dir, e->d_name, &by_name, AT_SYMLINK_NOFOLLOW) == 0 && by_name.st_dev == opened.st_dev &&
            by_name.st_ino == opened.st_ino && ::unlinkat(dir, e->d_name, 0) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(list);
    return removed;
}

const char* file_copy_error_text(int code) {
    switch (code) {
    case KR_COPY_OK: return "The file was copied";
    case KR_COPY_OPEN_SOURCE: return "The source file cannot be opened";
    case KR_COPY_CREATE_DEST: return "A destination file cannot be created";
    case KR_COPY_READ: return "Reading the source file failed";
    case KR_COPY_BAD_NAME: return "A path has no usable file name, is too long or names a folder";
    case KR_COPY_CREATE_DIR: return "A destination folder cannot be created";
    case KR_COPY_NO_SOURCE: return "No source file was given";
    case KR_COPY_DEST_EXISTS: return "The destination file exists";
    case KR_COPY_WRITE: return "Writing a destination file failed";
    case KR_COPY_SAME_FILE: return "A destination is the source file itself";
    case KR_COPY_NO_DEST_LIST: return "No destination list was given";
    case KR_COPY_RENAME: return "The copied file cannot be renamed into place";
    case KR_COPY_BUFFER_COUNT: return "Bad number of copy buffers";
    case KR_COPY_NO_DEST: return "A destination path is empty";
    case KR_COPY_TOO_MANY: return "More than three destinations were given";
    case KR_COPY_NO_MEMORY: return "Not enough memory for the copy buffers";
    case KR_COPY_SOURCE_TYPE: return "The source is not a regular file";
    case KR_COPY_SYNC: return "Flushing a destination file to its device failed";
    case KR_COPY_ABORTED: return "The copy was aborted";
    case KR_COPY_INTERNAL: return "Unexpected system failure while copying";
    case KR_COPY_SHORT_READ: return "The copy does not match its source";
    case KR_COPY_DELETE: return "An existing destination cannot be replaced";
    default: return "Unknown copy error";
    }
}

}  // namespace korvos
