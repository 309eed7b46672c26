// Fault signals of the application's processes.
//
// A fault (division by zero, a bad memory access, a bus error, an illegal
// instruction) arrives as a signal on the thread that caused it.  The
// launcher and the main entry each install their handlers for the time of
// their guarded region and put back what was there before, so that the
// innermost region handles the fault, as nested guards do.
#pragma once

#include <signal.h>

#include <cstddef>

namespace korvapp {

// The signals that stand for a fault.
inline constexpr int kFaultSignals[] = {SIGFPE, SIGSEGV, SIGBUS, SIGILL};
inline constexpr int kFaultSignalCount = sizeof kFaultSignals / sizeof kFaultSignals[0];

// Installs a handler for every fault signal (on the alternate stack, so a
// stack overflow can still be reported) and puts back the earlier handlers
// when it goes out of scope.
class FaultSignalScope {
public:
    FaultSignalScope() = default;
    ~FaultSignalScope();
    void install(void (*handler)(int, siginfo_t*, void*));
    FaultSignalScope(const FaultSignalScope&) = delete;
    FaultSignalScope& operator=(const FaultSignalScope&) = delete;

    // The handler that was installed before, for a handler that hands a
    // fault on.
    const struct sigaction* previous(int signal) const;

private:
    struct sigaction previous_[kFaultSignalCount];
    bool installed_[kFaultSignalCount] = {};
};

// Gives the calling thread an alternate signal stack for as long as it lives
// in scope (a thread that has one already keeps it).
class AltSignalStack {
public:
    AltSignalStack();
    ~AltSignalStack();
    AltSignalStack(const AltSignalStack&) = delete;
    AltSignalStack& operator=(const AltSignalStack&) = delete;

private:
    void* memory_ = nullptr;
};

// Hands a fault on to the handler installed before `scope`'s (when `scope`
// is given): runs that handler when there is one; when it is not there or
// returns, restores the default action and raises the signal again, so that
// an unhandled fault ends the process by its signal.
void pass_fault_on(const FaultSignalScope* scope, int signal, siginfo_t* info, void* context);

// The share of the machine's memory in use, in percent (0 to 100): total
// memory less the memory available to new work without swapping, as the
// kernel estimates it (MemAvailable, which counts reclaimable page cache as
// available).  `text` is the contents of /proc/meminfo; a kernel too old to
// give MemAvailable is approximated by free, buffer and cache memory.  -1
// when the text does not give the total.  Safe in a signal handler.
int memory_load_from_meminfo(const char* text, size_t size);

// memory_load_from_meminfo over the running system's /proc/meminfo; 0 when
// it cannot be read.  Safe in a signal handler (no allocation, no locks).
int memory_load_percent();

}  // namespace korvapp
