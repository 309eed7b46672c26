// Controls of the KorvServices stand-in (host/korvservices) for the programs
// and tests that play the host.  Not part of what a deliverable compiles
// against: only a host links this folder (target KorvServicesStandin).
//
// krrv_state (include/korvservices/app_state.h): the stand-in answers, for
// each `which`, the value last set here, else the one the environment gives,
// else 0.  The environment variable, read at the first use of the state:
//
//   KORVSERVICES_KRRV_STATE=<which>:<value>[,<which>:<value>...]
//       e.g. "4:1" makes krrv_state (4) answer 1, so the control-surface
//       drivers make no connection attempt until a host sets it to 0.
//
// Every call of krrv_state is counted, so that a host can see that a driver
// asked (and so made its decision) without waiting on the clock.
//
// The application services of the main entry
// (include/korvservices/app_services.h) record every call they get and
// answer as the environment says; the KorvComponents stand-in records its
// calls the same way, into the same file.  The settings, read when first
// needed (their names are the ones the application's tests have always
// used):
//
//   KORVCOMPONENTS_LOG=<file>
//       Every call is appended to <file> as one line:
//           <thread>\t<call>\t<argument>\t<argument>...
//       <thread> is "main" for the process's first thread, else the
//       thread's system name (as mp_start_thread sets it, e.g. "KR-Main").
//       Tabs, newlines and backslashes inside arguments are written as
//       \t, \n and \\.  Without the variable nothing is recorded.
//   KORVCOMPONENTS_SETUP=fail
//       krrv_setup answers false (default: true).
//   KORVCOMPONENTS_GFX_BOARD=supported|unsupported|none
//       What krrv_get_gfx_context gives: a context whose IsSupported
//       answers true (default) or false, or no context at all.
//   KORVCOMPONENTS_SCREEN=<width>x<height>
//       What krrv_screensize answers (default 1920x1080).
//   KORVCOMPONENTS_FAULT=<call>:<kind>
//       When the stand-in's function named <call> runs (after recording
//       the call), it raises a real fault of <kind>:
//         divzero  integer division by zero (SIGFPE, FPE_INTDIV)
//         segv     write through a null pointer (SIGSEGV)
//         bus      read of a mapped page past the end of its file (SIGBUS)
//         ill      an undefined instruction (SIGILL)
//         throw    a C++ exception of a type the application does not know
//   KORVCOMPONENTS_UI_LIMIT_MS=<milliseconds>
//       krrv_run_ui_loop(true) stands for the user-interface loop: it
//       returns once krrv_terminate_ui_loop has been called, or after this
//       limit (default 60000), which keeps a broken caller from hanging.
#pragma once

#include <initializer_list>
#include <string>

#include "korvservices/image.h"  // KORVSERVICES_API

namespace korvservices_standin {

// From now on krrv_state (which) answers `value`; wakes no one.
KORVSERVICES_API void set_krrv_state(int which, int value);
// What krrv_state (which) answers now (without counting a call).
KORVSERVICES_API int krrv_state_value(int which);
// How many times krrv_state (which) has been called in this process.
KORVSERVICES_API long krrv_state_calls(int which);
// Waits until krrv_state (which) has been called `count` times in all, or
// `limit_ms` milliseconds have passed; true when the count was reached.
KORVSERVICES_API bool wait_krrv_state_calls(int which, long count, int limit_ms);

// Appends one line "<thread>\t<call>\t<arg>..." to the file named by
// KORVCOMPONENTS_LOG, then raises the fault KORVCOMPONENTS_FAULT asks for
// when it names this call.
KORVSERVICES_API void record_call(const char* call, std::initializer_list<std::string> arguments = {});

// Integer setting; `fallback` when unset or not a number.
KORVSERVICES_API long setting_number(const char* name, long fallback);
// Text setting; empty when unset.
KORVSERVICES_API std::string setting_text(const char* name);

}  // namespace korvservices_standin
