// Fault signals of the application's processes.
//
// A fault (division by zero, a bad memory access, a bus error, an illegal
// instruction) arrives as a signal on the thread that caused it.  The
// launcher and the main entry each install their handlers for the time of
// their guarded region and put back what was there before, so that the
// innermost region handles the fault, as nested guards do.
//
// Everything here that a fault handler calls (pass_fault_on,
// is_integer_division, read_file_in_handler, wait_for_signal) is safe in a
// signal handler: no allocation, no locks.
#pragma once

#include <cstddef>

#include "korvos/korv_os.h"

namespace korvos {

// What the platform tells about one fault (its siginfo_t); only passed on.
struct FaultInfo;

// A fault handler: the signal number, what the platform tells about the
// fault and the interrupted context.
using FaultHandler = void (*)(int signal, FaultInfo* info, void* context);

// Installs a handler for every fault signal (SIGFPE, SIGSEGV, SIGBUS,
// SIGILL; on the alternate stack, so a stack overflow can still be reported;
// the other fault signals wait while one is handled) and puts back the
// earlier handlers when it goes out of scope.
class KORVOS_API FaultSignalScope {
public:
    FaultSignalScope();
    ~FaultSignalScope();
    FaultSignalScope(const FaultSignalScope&) = delete;
    FaultSignalScope& operator=(const FaultSignalScope&) = delete;

    // Installs `handler` for every fault signal that this scope has not
    // taken yet.
    void install(FaultHandler handler);

private:
    friend void pass_fault_on(const FaultSignalScope* scope, int signal, FaultInfo* info, void* context);
    struct Saved;
    Saved* saved_;
};

// Hands a fault on to the handler installed before `scope`'s (when `scope`
// is given): runs that handler when there is one; when it is not there or
// returns, restores the default action and raises the signal again, so that
// an unhandled fault ends the process by its signal.
KORVOS_API void pass_fault_on(const FaultSignalScope* scope, int signal, FaultInfo* info, void* context);

// True when the fault is an integer division by zero.
KORVOS_API bool is_integer_division(int signal, const FaultInfo* info);

// Gives the calling thread an alternate signal stack for as long as it lives
// in scope (a thread that has one already keeps it).
class KORVOS_API AltSignalStack {
public:
    AltSignalStack();
    ~AltSignalStack();
    AltSignalStack(const AltSignalStack&) = delete;
    AltSignalStack& operator=(const AltSignalStack&) = delete;

private:
    void* memory_ = nullptr;
};

// Reads the file at `path` into `buffer`, up to `size` bytes.  The number of
// bytes read (reading stops at the first error other than an interruption),
// or -1 when the file cannot be opened.  errno is left as it was.
KORVOS_API long read_file_in_handler(const char* path, char* buffer, size_t size);

// Suspends the calling thread until a signal is handled.
KORVOS_API void wait_for_signal();

}  // namespace korvos
