// Installing and chaining the fault-signal handlers.

#include "fault_signals.h"

#include <sys/mman.h>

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

}  // namespace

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
