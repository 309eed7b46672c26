// KorvComponents as the main entry knows it: the run loop, the start-up error
// report and the close-down of the application's components.
#pragma once

#define HOST_API __attribute__((visibility("default")))

HOST_API void KR_Run_Loop(const char* media_path);
HOST_API void KR_StartupError(const char* message);
HOST_API void KR_SysClosedown();
