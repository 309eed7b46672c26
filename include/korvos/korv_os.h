// Operating-system facilities of the background process and the drivers:
// named shared memory, named auto-reset events and a named single-instance
// guard.  The deliverables name these objects as the host does on its own
// platform ("Local\ShMem_BGTMemShare", "ShMem_BGTMemShare_Start", a GUID
// text); korv_os_object_name() turns such a name into the POSIX object that
// stands for it here, in one place:
//
//   * every character outside [A-Za-z0-9._-] becomes '_' (so "Local\ShMem_X"
//     becomes "Local_ShMem_X");
//   * the result is prefixed with "korv." and, when the environment variable
//     KORV_OS_NAMESPACE is set, with its value and a '.' after "korv.", so that
//     parallel test runs do not meet;
//   * shared memory is a POSIX shm object "/korv.<name>", events are POSIX shm
//     objects "/korv.<name>.event" holding the event's flag, a word its
//     waiters sleep on in the kernel (so a peer killed while it waits or sets
//     blocks no one), and guards are lock files "<runtime>/korv.<name>.lock"
//     under $XDG_RUNTIME_DIR (or /tmp when unset) held with flock().
//
// Every object is created with mode 0600: it belongs to the user who made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#if defined(__GNUC__)
#define KORVOS_API __attribute__((visibility("default")))
#else
#define KORVOS_API
#endif

namespace korvos {

// The POSIX name standing for a platform object name (see above), without the
// leading '/'.
KORVOS_API std::string object_name(const char* name);

// ---------------------------------------------------------------------------
// Named shared memory
// ---------------------------------------------------------------------------
class KORVOS_API SharedMemory {
public:
    SharedMemory() = default;
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Creates the object (or opens it when it exists and is ours) with at
    // least `size` bytes and maps it read-write.  False with errno set.
    bool create(const char* name, size_t size);
    // Opens an existing object and maps it read-write.  Refused (false,
    // errno EACCES) when it belongs to another user, (EINVAL) when it is
    // smaller than `min_size`, (ENOENT) when it does not exist.
    bool open(const char* name, size_t min_size);
    // Unmaps and closes; the creator also removes the name.
    void close();

    void* data() const { return data_; }
    size_t size() const { return size_; }
    bool is_open() const { return data_ != nullptr; }
    int last_error() const { return error_; }

private:
    void* data_ = nullptr;
    size_t size_ = 0;
    std::string posix_name_;
    bool owner_ = false;
    int error_ = 0;
};

// ---------------------------------------------------------------------------
// Named auto-reset events
// ---------------------------------------------------------------------------
// An event is either set or not (setting a set event leaves it set once); a
// wait that finds it set resets it and returns.  One waiter is released per
// set.  A process that dies at any point of a wait or a set, kill -9
// included, never keeps another from waiting or setting.
class KORVOS_API NamedEvent {
public:
    NamedEvent() = default;
    ~NamedEvent();
    NamedEvent(const NamedEvent&) = delete;
    NamedEvent& operator=(const NamedEvent&) = delete;

    // Creates the event, or opens it when it exists already (`existed` tells
    // which).  An object of ours that its creator never finished setting up
    // (it died while making it), or one of another layout, is replaced after
    // waiting up to 2 s for it.
    // False on failure (errno EACCES: the object belongs to another user).
    bool create_or_open(const char* name, bool* existed = nullptr);
    // Opens an existing event only; waits up to 2 s for a creator in another
    // process to finish setting it up.
    bool open(const char* name);
    void close();

    bool set();
    enum WaitResult { SIGNALED = 0, TIMEOUT = 1, FAILED = -1 };
    // Waits at most `milliseconds`; a negative time waits for ever.
    WaitResult wait(int64_t milliseconds);
    bool is_open() const { return state_ != nullptr; }

    // Removes the name of an event (for the host that owns the link).
    static void remove(const char* name);

private:
    struct State;
    State* state_ = nullptr;
    std::string posix_name_;
};

// ---------------------------------------------------------------------------
// Single-instance guard
// ---------------------------------------------------------------------------
// Held through an flock()ed lock file: the kernel releases it when the
// holding process ends in any way, kill -9 included.
class KORVOS_API InstanceGuard {
public:
    InstanceGuard() = default;
    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    enum Result { ACQUIRED = 0, ALREADY_HELD = 1, FAILED = -1 };
    Result acquire(const char* name);
    void release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace korvos
