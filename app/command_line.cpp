// The application's command-line options.
//
//   -mono_cursor           cursor without colours
//   -sys_disk <n>          the system disk (n >= 0)
//   -ROVA                  start-up flags 4 (any letter case)
//   -single_ui_thread      interface and engine on one thread (any case) ...
//   -force_ui_thread       ... unless this is given too (any case)
//   -perf                  performance counters
//   -cmd <file>            a command script to run
//   <file>.rvsx            a command script to run
//   <file>, "<file>"       the media file to open (the last one named wins)
//
// Every argument, with the value of -sys_disk and -cmd in place of the
// option, also goes to the host's command-line list.

#include "command_line.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "korvcore/korvcore.h"
#include "korvservices/app_services.h"

namespace korvapp {
namespace {

// A disk number as its leading decimal digits give it; -1 for a number
// outside the int range, which names no disk.
int disk_number(const char* text) {
    errno = 0;
    long n = std::strtol(text, nullptr, 10);
    if (errno == ERANGE || n > INT_MAX || n < INT_MIN) return -1;
    return static_cast<int>(n);
}

bool is_script(const char* path) { return file_extension(path, "rvsx") != nullptr; }

// Copies a media path into the buffer when it fits; a longer path is refused
// rather than cut, since a cut path would name another file.
bool take_media_path(AppCommandLine& line, const char* path, size_t length) {
    if (length >= sizeof line.media_buffer) {
        msgwarn("Media path too long, ignored: %s", path);
        return false;
    }
    std::memcpy(line.media_buffer, path, length);
    line.media_buffer[length] = '\0';
    line.media_path = line.media_buffer;
    return true;
}

// A quoted argument that is not a file as written: the path between the
// quotes, when the closing quote ends the argument and that file exists.
void take_quoted_path(AppCommandLine& line, const char* argument) {
    const char* inner = argument + 1;
    size_t length = std::strlen(inner);
    if (length == 0 || inner[length - 1] != '"') {
        msgwarn("Unterminated quote in command-line argument, ignored: %s", argument);
        return;
    }
    --length;
    char path[kMediaPathSize];
    if (length >= sizeof path) {
        msgwarn("Media path too long, ignored: %s", argument);
        return;
    }
    std::memcpy(path, inner, length);
    path[length] = '\0';
    if (!file_exists(path)) return;
    if (take_media_path(line, path, length)) line.startup_flags = kStartupWithFile;
}

}  // namespace

void scan_command_line(int argc, char** argv, AppCommandLine& line) {
    bool single_thread = false;
    bool force_two_threads = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        const char* passed = argument;
        if (argument[0] == '-') {
            if (std::strcmp(argument, "-mono_cursor") == 0) {
                win_disable_cursor_colors();
            } else if (std::strcmp(argument, "-sys_disk") == 0) {
                if (i + 1 < argc) {
                    passed = argv[++i];
                    int disk = disk_number(passed);
                    if (disk >= 0) kr_set_systemdisk(disk);
                }
            } else if (strcasecmp(argument, "-ROVA") == 0) {
                line.startup_flags = kStartupWithFile;
            } else if (strcasecmp(argument, "-single_ui_thread") == 0) {
                single_thread = true;
            } else if (strcasecmp(argument, "-force_ui_thread") == 0) {
                force_two_threads = true;
            } else if (std::strcmp(argument, "-perf") == 0) {
                line.performance = true;
            } else if (std::strcmp(argument, "-cmd") == 0) {
                if (i + 1 < argc) {
                    passed = argv[++i];
                    krrv_set_xml_commandline_script(passed);
                }
            }
        } else if (file_exists(argument)) {
            if (is_script(argument)) {
                krrv_set_xml_commandline_script(argument);
                line.startup_flags = kStartupWithFile;
            } else if (take_media_path(line, argument, std::strlen(argument))) {
                line.startup_flags = kStartupWithFile;
            }
        } else if (argument[0] == '"') {
            take_quoted_path(line, argument);
        }
        krrv_add_commandline(passed);
    }
    line.two_threads = !single_thread || force_two_threads;
}

}  // namespace korvapp
