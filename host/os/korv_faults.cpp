// Fault-signal handlers over sigaction(), the alternate signal stack and the
// signal-safe helpers of the fault handlers.
//
// The handler of every installed scope is reached through one trampoline:
// the trampoline is what sigaction() holds, and the handler of the innermost
// scope is kept per signal beside it.  A scope remembers the action and the
// handler it replaced, so that handing a fault on reaches the scope outside
// it as a directly installed handler would.

#include "korvos/korv_faults.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace korvos {

namespace {

constexpr int kFaultSignals[] = {SIGFPE, SIGSEGV, SIGBUS, SIGILL};
constexpr int kFaultSignalCount = sizeof kFaultSignals / sizeof kFaultSignals[0];

// The handler of the innermost installed scope, per fault signal.
std::atomic<FaultHandler> g_handlers[kFaultSignalCount];
static_assert(std::atomic<FaultHandler>::is_always_lock_free);

int index_of(int signal) {
    for (int i = 0; i < kFaultSignalCount; ++i)
        if (kFaultSignals[i] == signal) return i;
    return -1;
}

void raise_with_default_action(int signal) {
    // The signal is blocked while a handler runs, so the raised one is
    // delivered, with the default action, as soon as the handler returns (a
    // fault that the processor raised comes again when its instruction is
    // retried).
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    raise(signal);
}

void trampoline(int signal, siginfo_t* info, void* context) {
    int i = index_of(signal);
    FaultHandler handler = i >= 0 ? g_handlers[i].load() : nullptr;
    if (handler)
        handler(signal, reinterpret_cast<FaultInfo*>(info), context);
    else
        raise_with_default_action(signal);
}

// Large enough for the handlers (message formatting included) on any
// machine; SIGSTKSZ is only a minimum.
constexpr size_t kAltStackSize = 256 * 1024;

}  // namespace

struct FaultSignalScope::Saved {
    struct sigaction previous[kFaultSignalCount];
    FaultHandler previous_handler[kFaultSignalCount] = {};
    bool installed[kFaultSignalCount] = {};
};

FaultSignalScope::FaultSignalScope() : saved_(new Saved) {}

void FaultSignalScope::install(FaultHandler handler) {
    struct sigaction action = {};
    action.sa_sigaction = trampoline;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // While one fault is being reported, the other fault signals wait.
    for (int s : kFaultSignals) sigaddset(&action.sa_mask, s);
    for (int i = 0; i < kFaultSignalCount; ++i) {
        if (saved_->installed[i]) continue;
        saved_->previous_handler[i] = g_handlers[i].exchange(handler);
        saved_->installed[i] = sigaction(kFaultSignals[i], &action, &saved_->previous[i]) == 0;
        if (!saved_->installed[i]) g_handlers[i] = saved_->previous_handler[i];
    }
}

FaultSignalScope::~FaultSignalScope() {
    for (int i = 0; i < kFaultSignalCount; ++i) {
        if (!saved_->installed[i]) continue;
        sigaction(kFaultSignals[i], &saved_->previous[i], nullptr);
        g_handlers[i] = saved_->previous_handler[i];
    }
    delete saved_;
}

void pass_fault_on(const FaultSignalScope* scope, int signal, FaultInfo* info, void* context) {
    int i = index_of(signal);
    const FaultSignalScope::Saved* saved = scope ? scope->saved_ : nullptr;
    const struct sigaction* before = saved && i >= 0 && saved->installed[i] ? &saved->previous[i] : nullptr;
    if (before && (before->sa_flags & SA_SIGINFO) && before->sa_sigaction == trampoline) {
        // An outer scope's handler.
        if (saved->previous_handler[i]) saved->previous_handler[i](signal, info, context);
    } else if (before && (before->sa_flags & SA_SIGINFO) && before->sa_sigaction) {
        before->sa_sigaction(signal, reinterpret_cast<siginfo_t*>(info), context);
    } else if (before && !(before->sa_flags & SA_SIGINFO) && before->sa_handler != SIG_DFL &&
               before->sa_handler != SIG_IGN) {
        before->sa_handler(signal);
    }
    // Nothing before us ended the process: let the signal do it.
    raise_with_default_action(signal);
}

bool is_integer_division(int signal, const FaultInfo* info) {
    return signal == SIGFPE && info && reinterpret_cast<const siginfo_t*>(info)->si_code == FPE_INTDIV;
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

long read_file_in_handler(const char* path, char* buffer, size_t size) {
    const int saved_errno = errno;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        errno = saved_errno;
        return -1;
    }
    size_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, buffer + got, size - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fd);
    errno = saved_errno;
    return static_cast<long>(got);
}

void wait_for_signal() { pause(); }

}  // namespace korvos
