// The application's command line, as the main entry reads it.
#pragma once

namespace korvapp {

// Room for a media path, its terminating NUL included.
inline constexpr int kMediaPathSize = 260;
// Start-up flags given to the host's set-up when the user asked for a file
// or "-ROVA".
inline constexpr int kStartupWithFile = 4;

struct AppCommandLine {
    int startup_flags = 0;
    bool two_threads = true;   // the engine on a thread of its own
    bool performance = false;  // performance counters after set-up
    char media_buffer[kMediaPathSize] = {};
    const char* media_path = nullptr;  // media_buffer once a media file was named
};

// Reads the options from argv[1] on, acting on those that act at once
// (cursor colours, system disk, command scripts) and handing every argument
// to the host's command-line list.
void scan_command_line(int argc, char** argv, AppCommandLine& line);

}  // namespace korvapp
