// The fault-signal scopes: the innermost scope's handler gets the fault,
// handing it on reaches the scopes outside it and then whatever handler was
// there before them, a closed scope puts back what it replaced, and an
// integer division by zero is told apart from other floating-point faults.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "korvos/korv_faults.h"

namespace {

// The handlers that ran, one decimal digit each: 1 the inner scope's, 2 the
// outer scope's, 3 the plain handler installed before both.  The plain
// handler ends the process with it as its exit code.
volatile std::sig_atomic_t g_trace = 0;
const korvos::FaultSignalScope* g_inner = nullptr;
const korvos::FaultSignalScope* g_outer = nullptr;

void inner_handler(int signal, korvos::FaultInfo* info, void* context) {
    g_trace = g_trace * 10 + 1;
    korvos::pass_fault_on(g_inner, signal, info, context);
}

void outer_handler(int signal, korvos::FaultInfo* info, void* context) {
    g_trace = g_trace * 10 + 2;
    korvos::pass_fault_on(g_outer, signal, info, context);
}

void plain_handler(int) { std::_Exit(g_trace * 10 + 3); }

struct ChainCase {
    const char* name;
    int signal;
    bool plain;        // a plain handler is installed before the scopes, or else the default action
    int open_scopes;   // 0, 1 (outer) or 2 (outer and inner) open at the fault
    bool closed_inner; // an inner scope was opened and closed before the fault
    int exit_code;     // -1: the process ends by the signal itself
};

[[noreturn]] void run_chain(const ChainCase& c) {
    korvos::AltSignalStack stack;
    std::signal(c.signal, c.plain ? plain_handler : SIG_DFL);
    if (c.open_scopes == 0 && c.closed_inner) {
        korvos::FaultSignalScope closed;
        closed.install(inner_handler);
    }
    if (c.open_scopes >= 1) {
        korvos::FaultSignalScope outer;
        g_outer = &outer;
        outer.install(outer_handler);
        if (c.closed_inner) {
            korvos::FaultSignalScope closed;
            g_inner = &closed;
            closed.install(inner_handler);
        }
        if (c.open_scopes == 2) {
            korvos::FaultSignalScope inner;
            g_inner = &inner;
            inner.install(inner_handler);
            std::raise(c.signal);
        }
        std::raise(c.signal);
    }
    std::raise(c.signal);
    std::_Exit(100);  // the fault was lost
}

// Integer division by zero, done by the processor.
volatile int g_dividend = 1;
volatile int g_divisor = 0;
__attribute__((noinline, no_sanitize_undefined)) int divide() { return g_dividend / g_divisor; }

void division_handler(int signal, korvos::FaultInfo* info, void*) {
    std::_Exit(korvos::is_integer_division(signal, info) ? 1 : 2);
}

}  // namespace

TEST(FaultSignalScope, HandsTheFaultOnOutwards) {
    const ChainCase cases[] = {
        {"inner, outer, then the plain handler", SIGSEGV, true, 2, false, 123},
        {"outer, then the plain handler", SIGBUS, true, 1, false, 23},
        {"a closed inner scope puts the outer one back", SIGILL, true, 1, true, 23},
        {"closed scopes put the plain handler back", SIGFPE, true, 0, true, 3},
        {"nothing before the scopes: the signal ends the process", SIGSEGV, false, 2, false, -1},
        {"a closed scope puts the default action back", SIGBUS, false, 0, true, -1},
    };
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.exit_code >= 0)
            EXPECT_EXIT(run_chain(c), testing::ExitedWithCode(c.exit_code), "");
        else
            EXPECT_EXIT(run_chain(c), testing::KilledBySignal(c.signal), "");
    }
}

TEST(FaultSignalScope, TellsIntegerDivisionByZero) {
    auto fault = [](bool real_division) {
        korvos::AltSignalStack stack;
        korvos::FaultSignalScope scope;
        scope.install(division_handler);
        if (real_division) std::_Exit(100 + divide());
        std::raise(SIGFPE);
        std::_Exit(100);
    };
    EXPECT_EXIT(fault(true), testing::ExitedWithCode(1), "");
    EXPECT_EXIT(fault(false), testing::ExitedWithCode(2), "");
}
