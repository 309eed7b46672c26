// Installing and chaining the fault-signal handlers.

#include "fault_signals.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace korvapp {
namespace {

int index_of(int signal) {
    for (int i = 0; i < kFaultSignalCount; ++i)
        if (kFaultSignals[i] == signal) return i;
    return -1;
}

// Large enough for the handlers (message formatting included) on any
// machine; SIGSTKSZ is only a minimum.
constexpr size_t kAltStackSize = 256 * 1024;

// The value in kB of the meminfo line "<key>: <value> kB"; false when the
// text has no such line.
bool meminfo_value(const char* text, size_t size, const char* key, unsigned long long* out) {
    size_t key_length = 0;
    while (key[key_length]) ++key_length;
    size_t at = 0;
    while (at < size) {
        size_t end = at;
        while (end < size && text[end] != '\n') ++end;
        if (end - at > key_length && text[at + key_length] == ':') {
            bool same = true;
            for (size_t i = 0; i < key_length && same; ++i) same = text[at + i] == key[i];
            if (same) {
                size_t p = at + key_length + 1;
                while (p < end && text[p] == ' ') ++p;
                if (p == end || text[p] < '0' || text[p] > '9') return false;
                unsigned long long value = 0;
                for (; p < end && text[p] >= '0' && text[p] <= '9'; ++p) value = value * 10 + (text[p] - '0');
                *out = value;
                return true;
            }
        }
        at = end + 1;
    }
    return false;
}

}  // namespace

int memory_load_from_meminfo(const char* text, size_t size) {
    unsigned long long total = 0, available = 0;
    if (!meminfo_value(text, size, "MemTotal", &total) || total == 0) return -1;
    if (!meminfo_value(text, size, "MemAvailable", &available)) {
        unsigned long long free = 0, buffers = 0, cached = 0;
        if (!meminfo_value(text, size, "MemFree", &free)) return -1;
        meminfo_value(text, size, "Buffers", &buffers);
        meminfo_value(text, size, "Cached", &cached);
        available = free + buffers + cached;
    }
    if (available > total) available = total;
    return static_cast<int>((total - available) * 100 / total);
}

int memory_load_percent() {
    // Large enough for every line the kernel writes there.
    char text[16384];
    const int saved_errno = errno;
    int fd = open("/proc/meminfo", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errno = saved_errno;
        return 0;
    }
    size_t got = 0;
    while (got < sizeof text) {
        ssize_t n = read(fd, text + got, sizeof text - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fd);
    errno = saved_errno;
    int load = memory_load_from_meminfo(text, got);
    return load < 0 ? 0 : load;
}

void FaultSignalScope::install(void (*handler)(int, siginfo_t*, void*)) {
    struct sigaction action = {};
    action.sa_sigaction = handler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // While one fault is being reported, the other fault signals wait.
    for (int s : kFaultSignals) sigaddset(&action.sa_mask, s);
    for (int i = 0; i < kFaultSignalCount; ++i)
        if (!installed_[i]) installed_[i] = sigaction(kFaultSignals[i], &action, &previous_[i]) == 0;
}

FaultSignalScope::~FaultSignalScope() {
    for (int i = 0; i < kFaultSignalCount; ++i)
        if (installed_[i]) sigaction(kFaultSignals[i], &previous_[i], nullptr);
}

const struct sigaction* FaultSignalScope::previous(int signal) const {
    int i = index_of(signal);
    return i >= 0 && installed_[i] ? &previous_[i] : nullptr;
}

AltSignalStack::AltSignalStack() {
    stack_t current = {};
    if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    void* memory = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) return;
    stack_t stack = {};
    stack.ss_sp = memory;
    stack.ss_size = kAltStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, kAltStackSize);
        return;
    }
    memory_ = memory;
}

AltSignalStack::~AltSignalStack() {
    if (!memory_) return;
    stack_t off = {};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(memory_, kAltStackSize);
}

void pass_fault_on(const FaultSignalScope* scope, int signal, siginfo_t* info, void* context) {
    const struct sigaction* before = scope ? scope->previous(signal) : nullptr;
    if (before && (before->sa_flags & SA_SIGINFO) && before->sa_sigaction) {
        before->sa_sigaction(signal, info, context);
    } else if (before && !(before->sa_flags & SA_SIGINFO) && before->sa_handler != SIG_DFL &&
               before->sa_handler != SIG_IGN) {
        before->sa_handler(signal);
    }
    // Nothing before us ended the process: let the signal do it.  The signal
    // is blocked while this handler runs, so the raised one is delivered,
    // with the default action, as soon as the handler returns (a fault that
    // the processor raised comes again when its instruction is retried).
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

}  // namespace korvapp
