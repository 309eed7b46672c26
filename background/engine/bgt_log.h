// The background process's log line, as the job, manifest and Init XML code
// uses it.  LogLine is defined with the process log (bgt_process.cpp); this
// header only declares it for code that needs nothing else of the process.
#pragma once

#if defined(__GNUC__)
#define BGT_LOG_PRINTF(f, a) __attribute__((format(printf, f, a)))
#else
#define BGT_LOG_PRINTF(f, a)
#endif

// Writes one time-stamped line to the process log; returns what the log gives.
int LogLine(const char* format, ...) BGT_LOG_PRINTF(1, 2);
