// KorvComponents: the maker's application-components library, as the
// application's main entry (Vantor) calls it: the run loop, the start-up
// error report and the components' close-down.  The application services
// around them are KorvServices' (korvservices/app_services.h).
#pragma once

#if defined(__GNUC__)
#define KORVCOMPONENTS_API __attribute__((visibility("default")))
#else
#define KORVCOMPONENTS_API
#endif

// Runs the application until it quits, on the engine's thread.  `media_path`
// is the media file named on the command line, or null.
KORVCOMPONENTS_API void KR_Run_Loop(const char* media_path);
// Shows a start-up failure to the user and returns.
KORVCOMPONENTS_API void KR_StartupError(const char* message);
// Closes the application components; called once at the engine's end.
KORVCOMPONENTS_API void KR_SysClosedown();
