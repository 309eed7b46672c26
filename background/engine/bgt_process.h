// Start-up, log and close-down of the background jobs process LumethBGT.
#pragma once

#include "bgt_log.h"
#include "korvcore/korvcore.h"

// Full path of bgprocess.log (empty when the process got no log folder).
extern char g_log_path[260];
// Held by every log line while it is formatted and written.
extern mp_mutex g_log_mutex;

// The program's entry: runs the process and gives its exit code (0 after an
// orderly end, -1 when another instance runs, -2 without the host's shared
// memory, -3 after an unexpected exception).
int RunBackgroundProcess(int argc, char** argv);

// True when the process ended while workers still ran (the host quit and
// they did not stop in time): the caller must end the process at once,
// without running static destructors under the workers.
bool BGTWorkersLeftRunning();

// Prints at most 255 characters and a new line to standard output.
int ConsoleLine(const char* format, ...) BGT_LOG_PRINTF(1, 2);

// Sets the log path from the log folder argument (null: no log), as start-up
// does; a separator is added unless the folder ends with one.  False when the
// path would not fit, in which case the log path stays empty.
bool BGTSetLogFolder(const char* folder);
