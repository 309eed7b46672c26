// Named shared memory, named auto-reset events and the single-instance guard
// over POSIX shared memory and flock().  The naming rule is documented in
// include/korvos/korv_os.h and implemented in object_name() only.

#include "korvos/korv_os.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/futex.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace korvos {

namespace {

// Keeps a POSIX name within NAME_MAX: a longer name is cut and ends in a hash
// of the whole so that two long names stay apart.
constexpr size_t kMaxName = 200;

std::string sanitize(const char* text) {
    std::string out;
    for (const char* p = text; *p; ++p) {
        char c = *p;
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-';
        out += ok ? c : '_';
    }
    return out;
}

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

void sleep_ms(int ms) {
    timespec ts{0, ms * 1000000L};
    nanosleep(&ts, nullptr);
}

// Opens an existing POSIX shm object and checks that the calling user owns
// it.  Returns the descriptor or -1 with errno set; `st` receives its status.
int open_owned(const std::string& posix_name, struct stat* st) {
    int fd = shm_open(posix_name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    if (st->st_uid != geteuid()) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

}  // namespace

std::string object_name(const char* name) {
    std::string out = "korv.";
    const char* ns = std::getenv("KORV_OS_NAMESPACE");
    if (ns && *ns) out += sanitize(ns) + ".";
    out += sanitize(name ? name : "");
    if (out.size() > kMaxName) {
        uint64_t hash = 1469598103934665603ULL;  // FNV-1a
        for (unsigned char c : out) hash = (hash ^ c) * 1099511628211ULL;
        char tail[20];
        std::snprintf(tail, sizeof tail, ".%016llx", static_cast<unsigned long long>(hash));
        out.resize(kMaxName - std::strlen(tail));
        out += tail;
    }
    return out;
}

// ---------------------------------------------------------------------------
// SharedMemory
// ---------------------------------------------------------------------------

SharedMemory::~SharedMemory() { close(); }

bool SharedMemory::create(const char* name, size_t size) {
    close();
    if (!name || size == 0) {
        error_ = errno = EINVAL;
        return false;
    }
    std::string posix = "/" + object_name(name);
    bool created = true;
    int fd = shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    struct stat st;
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = open_owned(posix, &st);
    }
    if (fd < 0) {
        error_ = errno;
        return false;
    }
    if (created) {
        fchmod(fd, 0600);  // whatever the umask says
        st.st_size = 0;
    }
    size_t length = size;
    if (static_cast<size_t>(st.st_size) < size) {
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            error_ = errno;
            ::close(fd);
            if (created) shm_unlink(posix.c_str());
            errno = error_;
            return false;
        }
    } else {
        length = static_cast<size_t>(st.st_size);
    }
    void* data = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    error_ = errno;
    ::close(fd);
    if (data == MAP_FAILED) {
        if (created) shm_unlink(posix.c_str());
        errno = error_;
        return false;
    }
    error_ = 0;
    data_ = data;
    size_ = length;
    posix_name_ = posix;
    owner_ = created;
    return true;
}

bool SharedMemory::open(const char* name, size_t min_size) {
    close();
    if (!name) {
        error_ = errno = EINVAL;
        return false;
    }
    std::string posix = "/" + object_name(name);
    struct stat st;
    int fd = open_owned(posix, &st);
    if (fd < 0) {
        error_ = errno;
        return false;
    }
    if (st.st_size <= 0 || static_cast<size_t>(st.st_size) < min_size) {
        ::close(fd);
        error_ = errno = EINVAL;
        return false;
    }
    size_t length = static_cast<size_t>(st.st_size);
    void* data = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    error_ = errno;
    ::close(fd);
    if (data == MAP_FAILED) {
        errno = error_;
        return false;
    }
    error_ = 0;
    data_ = data;
    size_ = length;
    posix_name_ = posix;
    owner_ = false;
    return true;
}

void SharedMemory::close() {
    if (data_) munmap(data_, size_);
    if (owner_ && !posix_name_.empty()) shm_unlink(posix_name_.c_str());
    data_ = nullptr;
    size_ = 0;
    owner_ = false;
    posix_name_.clear();
}

// ---------------------------------------------------------------------------
// NamedEvent
// ---------------------------------------------------------------------------

// The shared state of an event: one word that says whether the event is
// set, on which waiters sleep in the kernel (a futex of the shared mapping).
// A waiter holds nothing while it waits, and setting is one store and one
// wake-up call: a peer that dies at any instruction, waiting or setting,
// leaves nothing that could keep another from setting or waiting.  `ready`
// is set last by the creator, so an opener that maps the object before it is
// set up waits for it.
struct NamedEvent::State {
    std::atomic<uint32_t> ready;
    std::atomic<uint32_t> signaled;  // 1 while set
};

namespace {

// Objects of an earlier layout carry another mark: they are replaced.
constexpr uint32_t kReady = 0x4b455632;  // "KEV2"

long futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* deadline) {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, deadline, nullptr,
                   FUTEX_BITSET_MATCH_ANY);
}

// Takes the event when it is set (resetting it): true when it was.
bool take(std::atomic<uint32_t>* signaled) {
    uint32_t set = 1;
    return signaled->compare_exchange_strong(set, 0, std::memory_order_acq_rel, std::memory_order_relaxed);
}

}  // namespace

NamedEvent::~NamedEvent() { close(); }

bool NamedEvent::create_or_open(const char* name, bool* existed) {
    close();
    if (!name) {
        errno = EINVAL;
        return false;
    }
    std::string posix = "/" + object_name(name) + ".event";
    int fd = shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST) {
        if (open(name)) {
            if (existed) *existed = true;
            return true;
        }
        if (errno != EINVAL) return false;
        // Our own object that was never set up (its creator died half-way)
        // or one of another layout: replace it rather than fail for ever.
        shm_unlink(posix.c_str());
        fd = shm_open(posix.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (fd < 0) return false;
    if (existed) *existed = false;
    fchmod(fd, 0600);
    if (ftruncate(fd, sizeof(State)) != 0) {
        int e = errno;
        ::close(fd);
        shm_unlink(posix.c_str());
        errno = e;
        return false;
    }
    void* data = mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int e = errno;
    ::close(fd);
    if (data == MAP_FAILED) {
        shm_unlink(posix.c_str());
        errno = e;
        return false;
    }
    State* s = static_cast<State*>(data);
    s->signaled.store(0, std::memory_order_relaxed);
    s->ready.store(kReady, std::memory_order_release);
    state_ = s;
    posix_name_ = posix;
    return true;
}

bool NamedEvent::open(const char* name) {
    close();
    if (!name) {
        errno = EINVAL;
        return false;
    }
    std::string posix = "/" + object_name(name) + ".event";
    struct stat st;
    int fd = open_owned(posix, &st);
    if (fd < 0) return false;
    // A creator in another process may still be sizing and setting it up.
    int64_t deadline = monotonic_ns() + 2000000000LL;
    while (static_cast<size_t>(st.st_size) < sizeof(State)) {
        if (monotonic_ns() > deadline || fstat(fd, &st) != 0) {
            ::close(fd);
            errno = EINVAL;
            return false;
        }
        if (static_cast<size_t>(st.st_size) < sizeof(State)) sleep_ms(1);
    }
    void* data = mmap(nullptr, sizeof(State), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    int e = errno;
    ::close(fd);
    if (data == MAP_FAILED) {
        errno = e;
        return false;
    }
    State* s = static_cast<State*>(data);
    while (s->ready.load(std::memory_order_acquire) != kReady) {
        if (monotonic_ns() > deadline) {
            munmap(data, sizeof(State));
            errno = EINVAL;
            return false;
        }
        sleep_ms(1);
    }
    state_ = s;
    posix_name_ = posix;
    return true;
}

void NamedEvent::close() {
    if (state_) munmap(state_, sizeof(State));
    state_ = nullptr;
    posix_name_.clear();
}

bool NamedEvent::set() {
    if (!state_) return false;
    state_->signaled.store(1, std::memory_order_release);
    // Every sleeper wakes and one takes the event; the others sleep again.
    // Waking one only would lose the set when that one died before taking it.
    if (futex(&state_->signaled, FUTEX_WAKE_BITSET, INT_MAX, nullptr) < 0) return false;
    return true;
}

NamedEvent::WaitResult NamedEvent::wait(int64_t milliseconds) {
    if (!state_) return FAILED;
    timespec deadline{};
    if (milliseconds > 0) {
        int64_t at = monotonic_ns() + milliseconds * 1000000LL;
        deadline.tv_sec = static_cast<time_t>(at / 1000000000LL);
        deadline.tv_nsec = static_cast<long>(at % 1000000000LL);
    }
    for (;;) {
        if (take(&state_->signaled)) return SIGNALED;
        if (milliseconds == 0) return TIMEOUT;
        // Sleeps while the word still says "not set" (the kernel checks it),
        // until a set wakes it or the deadline (on the monotonic clock) passes.
        long rc = futex(&state_->signaled, FUTEX_WAIT_BITSET, 0, milliseconds < 0 ? nullptr : &deadline);
        if (rc != 0 && errno == ETIMEDOUT) return take(&state_->signaled) ? SIGNALED : TIMEOUT;
        if (rc != 0 && errno != EAGAIN && errno != EINTR) return FAILED;
    }
}

void NamedEvent::remove(const char* name) {
    if (!name) return;
    std::string posix = "/" + object_name(name) + ".event";
    shm_unlink(posix.c_str());
}

// ---------------------------------------------------------------------------
// InstanceGuard
// ---------------------------------------------------------------------------

InstanceGuard::~InstanceGuard() { release(); }

InstanceGuard::Result InstanceGuard::acquire(const char* name) {
    if (fd_ >= 0) return ACQUIRED;
    if (!name) {
        errno = EINVAL;
        return FAILED;
    }
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string path = std::string(runtime && *runtime ? runtime : "/tmp") + "/" + object_name(name) + ".lock";
    // O_NOFOLLOW: a link planted under the name cannot send us elsewhere.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return FAILED;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return e == EWOULDBLOCK ? ALREADY_HELD : FAILED;
    }
    fd_ = fd;
    return ACQUIRED;
}

void InstanceGuard::release() {
    // The file stays: removing it could let two holders lock different files.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace korvos
