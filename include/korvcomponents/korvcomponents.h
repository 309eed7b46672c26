// KorvComponents: the maker's application-components library, as the
// application's main entry (Vantor) calls it.
//
// The real library holds the application's run loop; what lives in
// host/korvcomponents is a stand-in that records every call it gets and
// answers as a test tells it.  The same stand-in also carries the
// application services of KorvServices that the main entry uses (see
// korvcomponents/app_services.h).
//
// Stand-in settings (environment variables, read when first needed):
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
//   KORVCOMPONENTS_RUN_LOOP=<integer>
//       The result KR_Run_Loop returns (default 0).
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

#if defined(__GNUC__)
#define KORVCOMPONENTS_API __attribute__((visibility("default")))
#else
#define KORVCOMPONENTS_API
#endif

// Runs the application until it quits, on the engine's thread.  `media_path`
// is the media file named on the command line, or null.
KORVCOMPONENTS_API int KR_Run_Loop(const char* media_path);
// Shows a start-up failure to the user and returns.
KORVCOMPONENTS_API void KR_StartupError(const char* message);
// Closes the application components; called once at the engine's end.
KORVCOMPONENTS_API void KR_SysClosedown();
