// Faults the background tests inject into LumethBGT from outside it: the
// tests preload this library (LD_PRELOAD) into the programs they start, and
// it wraps the calls through which LumethBGT reads a source and puts a copy
// in place.  Nothing of it is in the shipped programs.
//
//   KORV_FAULT_HOLD=<folder of gates>
//       Before the program opens a file for reading whose path ends in the
//       path of a gate below the folder (a gate "clip2.mov" stands for every
//       file of that name, a gate "card2/CARD/clip2.mov" only for a path
//       ending so), it creates "<gate>.held" beside the gate and waits while
//       the gate is there.  A job is held so just before it copies a file,
//       for as long as the test wants.
//   KORV_FAULT_CORRUPT=<end of a path>
//       A file put in place (renamed or linked) under a path ending in it has
//       its first byte flipped just before: a copy that differs from its
//       source without the program knowing.
//   KORV_HOLD_CALL=rename, renameat or renameat2 (with KORV_HOLD_TARGET,
//   KORV_HOLD_SKIP and KORV_HOLD_DIR)
//       The thread that makes the first such call whose new name holds the
//       text KORV_HOLD_TARGET, after KORV_HOLD_SKIP such calls (default 0),
//       writes "held" (the process id) into the folder KORV_HOLD_DIR and
//       waits, before the call, while the file "gate" is there: a test kills
//       the program at exactly that point.  One call is held at most.
//
// Only the program named LumethBGT is touched; in any other program (bgthost,
// which starts it) every call passes through unchanged.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define FAULT_API extern "C" __attribute__((visibility("default")))

namespace {

bool InFaultyProgram() { return strcmp(program_invocation_short_name, "LumethBGT") == 0; }

const char* Setting(const char* name) {
    if (!InFaultyProgram()) return nullptr;
    const char* value = getenv(name);
    return value && *value ? value : nullptr;
}

// The next definition of `name` (the C library's), looked up once; threads
// that race to look it up find the same.
template <typename F>
F Real(F* slot, const char* name) {
    F f = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!f) {
        f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
        __atomic_store_n(slot, f, __ATOMIC_RELEASE);
    }
    return f;
}

using OpenAtFn = int (*)(int, const char*, int, ...);
OpenAtFn g_openat;
int RealOpenAt(int dir, const char* path, int flags, mode_t mode) {
    return Real(&g_openat, "openat")(dir, path, flags, mode);
}

// The absolute path of `path` opened relative to `dir`, in `out`; false when
// it cannot be told.
bool AbsolutePath(int dir, const char* path, char* out, size_t size) {
    if (path[0] == '/') return snprintf(out, size, "%s", path) < static_cast<int>(size);
    char base[PATH_MAX];
    if (dir == AT_FDCWD) {
        if (!getcwd(base, sizeof base)) return false;
    } else {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
        ssize_t n = readlink(link, base, sizeof base - 1);
        if (n <= 0) return false;
        base[n] = 0;
    }
    return snprintf(out, size, "%s/%s", base, path) < static_cast<int>(size);
}

bool IsRegularFile(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Writes `held` (with this process's id when `with_pid`) to say a call is
// held, then waits while the file `gate` is there; errno is kept.
void SayHeldAndWait(const char* held, const char* gate, bool with_pid) {
    int errno_before = errno;
    int fd = RealOpenAt(AT_FDCWD, held, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (with_pid) dprintf(fd, "%d\n", static_cast<int>(getpid()));
        close(fd);
    }
    while (IsRegularFile(gate)) {
        timespec pause{0, 2000000};
        nanosleep(&pause, nullptr);
    }
    errno = errno_before;
}

// The gate standing for `path`, in `gate`: the folder of gates followed by
// the shortest end of the path (whole components) that is a gate there.
bool FindGate(const char* folder, const char* path, char* gate, size_t size) {
    size_t n = strlen(path);
    for (size_t i = n; i > 0; --i) {
        if (path[i - 1] != '/') continue;
        if (i == n) return false;  // a path ending in '/' names no file
        if (snprintf(gate, size, "%s/%s", folder, path + i) >= static_cast<int>(size)) return false;
        if (IsRegularFile(gate)) return true;
    }
    return false;
}

// Says that the open of `path` is held, then waits while its gate is there.
void HoldWhileGated(int dir, const char* path, int flags) {
    const char* folder = Setting("KORV_FAULT_HOLD");
    if (!folder || (flags & O_ACCMODE) != O_RDONLY || (flags & (O_CREAT | O_DIRECTORY | O_PATH))) return;
    char absolute[PATH_MAX], gate[PATH_MAX + 8], held[PATH_MAX + 16];
    if (!AbsolutePath(dir, path, absolute, sizeof absolute) || !FindGate(folder, absolute, gate, sizeof gate)) return;
    snprintf(held, sizeof held, "%s.held", gate);
    SayHeldAndWait(held, gate, false);
}

int g_hold_matched;
bool g_hold_taken;

// Holds the call `call` that gives a file the new name `to`, when it is the
// one the hold settings name.
void HoldCall(const char* call, const char* to) {
    const char* wanted = Setting("KORV_HOLD_CALL");
    const char* target = Setting("KORV_HOLD_TARGET");
    const char* dir = Setting("KORV_HOLD_DIR");
    if (!wanted || !target || !dir || !to || strcmp(wanted, call) != 0 || !strstr(to, target)) return;
    const char* skip = Setting("KORV_HOLD_SKIP");
    if (__atomic_fetch_add(&g_hold_matched, 1, __ATOMIC_ACQ_REL) < (skip ? atoi(skip) : 0) ||
        __atomic_exchange_n(&g_hold_taken, true, __ATOMIC_ACQ_REL))
        return;
    char held[PATH_MAX], gate[PATH_MAX];
    snprintf(held, sizeof held, "%s/held", dir);
    snprintf(gate, sizeof gate, "%s/gate", dir);
    // The test reads the process id from the file to know the hold began.
    SayHeldAndWait(held, gate, true);
}

// True when `target` (relative to `dir`) ends in the path the corruption
// setting names, on a component boundary.
bool CorruptionTarget(int dir, const char* target) {
    const char* end = Setting("KORV_FAULT_CORRUPT");
    char absolute[PATH_MAX];
    if (!end || !AbsolutePath(dir, target, absolute, sizeof absolute)) return false;
    size_t n = strlen(absolute), m = strlen(end);
    return m <= n && strcmp(absolute + n - m, end) == 0 && (m == n || end[0] == '/' || absolute[n - m - 1] == '/');
}

// Flips the first byte of the file `name` (relative to `dir`), written
// through to the device; false when there was nothing to flip.
bool FlipFirstByte(int dir, const char* name) {
    int errno_before = errno;
    bool flipped = false;
    int fd = RealOpenAt(dir, name, O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    if (fd >= 0) {
        unsigned char byte;
        if (pread(fd, &byte, 1, 0) == 1) {
            byte ^= 0xFF;
            flipped = pwrite(fd, &byte, 1, 0) == 1 && fdatasync(fd) == 0;
        }
        close(fd);
    }
    errno = errno_before;
    return flipped;
}

// Puts `from` in place as `to` through `place`, corrupted when `to` is the
// setting's target.  When the call fails, the byte is flipped back: the
// caller may try another way to put the same file in place.
template <typename F>
int PlaceCorrupted(int from_dir, const char* from, int to_dir, const char* to, F place) {
    bool flipped = CorruptionTarget(to_dir, to) && FlipFirstByte(from_dir, from);
    int result = place();
    if (result != 0 && flipped) {
        int error = errno;
        FlipFirstByte(from_dir, from);
        errno = error;
    }
    return result;
}

mode_t ModeOf(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

FAULT_API int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = ModeOf(flags, args);
    va_end(args);
    HoldWhileGated(AT_FDCWD, path, flags);
    return RealOpenAt(AT_FDCWD, path, flags, mode);
}

FAULT_API int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = ModeOf(flags, args);
    va_end(args);
    HoldWhileGated(AT_FDCWD, path, flags);
    return RealOpenAt(AT_FDCWD, path, flags, mode);
}

FAULT_API int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = ModeOf(flags, args);
    va_end(args);
    HoldWhileGated(dir, path, flags);
    return RealOpenAt(dir, path, flags, mode);
}

FAULT_API int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    mode_t mode = ModeOf(flags, args);
    va_end(args);
    HoldWhileGated(dir, path, flags);
    return RealOpenAt(dir, path, flags, mode);
}

// The checked forms a fortified build calls.
FAULT_API int __open_2(const char* path, int flags) {
    HoldWhileGated(AT_FDCWD, path, flags);
    return RealOpenAt(AT_FDCWD, path, flags, 0);
}
FAULT_API int __open64_2(const char* path, int flags) {
    HoldWhileGated(AT_FDCWD, path, flags);
    return RealOpenAt(AT_FDCWD, path, flags, 0);
}
FAULT_API int __openat_2(int dir, const char* path, int flags) {
    HoldWhileGated(dir, path, flags);
    return RealOpenAt(dir, path, flags, 0);
}
FAULT_API int __openat64_2(int dir, const char* path, int flags) {
    HoldWhileGated(dir, path, flags);
    return RealOpenAt(dir, path, flags, 0);
}

using RenameFn = int (*)(const char*, const char*);
using RenameAtFn = int (*)(int, const char*, int, const char*);
using RenameAt2Fn = int (*)(int, const char*, int, const char*, unsigned);
using LinkAtFn = int (*)(int, const char*, int, const char*, int);
RenameFn g_rename, g_link;
RenameAtFn g_renameat;
RenameAt2Fn g_renameat2;
LinkAtFn g_linkat;

FAULT_API int rename(const char* from, const char* to) {
    HoldCall("rename", to);
    return PlaceCorrupted(AT_FDCWD, from, AT_FDCWD, to, [&] { return Real(&g_rename, "rename")(from, to); });
}

FAULT_API int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    HoldCall("renameat", to);
    return PlaceCorrupted(from_dir, from, to_dir, to,
                          [&] { return Real(&g_renameat, "renameat")(from_dir, from, to_dir, to); });
}

FAULT_API int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
    HoldCall("renameat2", to);
    return PlaceCorrupted(from_dir, from, to_dir, to,
                          [&] { return Real(&g_renameat2, "renameat2")(from_dir, from, to_dir, to, flags); });
}

FAULT_API int link(const char* from, const char* to) {
    return PlaceCorrupted(AT_FDCWD, from, AT_FDCWD, to, [&] { return Real(&g_link, "link")(from, to); });
}

FAULT_API int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) {
    return PlaceCorrupted(from_dir, from, to_dir, to,
                          [&] { return Real(&g_linkat, "linkat")(from_dir, from, to_dir, to, flags); });
}
