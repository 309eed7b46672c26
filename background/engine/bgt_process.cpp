#include "bgt_process.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>

#include "bgt_link.h"
#include "korvos/korv_os.h"
#include "korvos/korv_process.h"

char g_log_path[260] = {};
mp_mutex g_log_mutex = nullptr;

namespace {

// The message buffer of LogLine, used only under g_log_mutex.
char g_log_buffer[8192];
bool g_workers_left_running = false;

// How long workers get to stop after the host has quit.
constexpr int64_t kHostQuitGraceMs = 5000;

}  // namespace

bool BGTWorkersLeftRunning() { return g_workers_left_running; }

bool BGTSetLogFolder(const char* folder) {
    g_log_path[0] = 0;
    if (!folder) return true;
    static const char kFile[] = "bgprocess.log";
    size_t length = strlen(folder);
    bool has_separator = length > 0 && folder[length - 1] == '/';
    size_t needed = length + (has_separator ? 0 : 1) + sizeof(kFile) - 1;
    if (needed > sizeof(g_log_path) - 1) return false;
    snprintf(g_log_path, sizeof(g_log_path), "%s%s%s", folder, has_separator ? "" : "/", kFile);
    return true;
}

int LogLine(const char* format, ...) {
    if (g_log_mutex) mp_get_mutex(g_log_mutex);
    va_list args;
    va_start(args, format);
    vsnprintf(g_log_buffer, sizeof(g_log_buffer), format, args);  // cut to 8191 characters
    va_end(args);

    date today;
    time_t now = time(nullptr);
    struct tm local {};
    korvos::process::local_time(now, &local);
    if (g_log_path[0]) {
        FILE* file = kr_utf8_fopen(g_log_path, "a");
        if (file) {
            fprintf(file, "%04d-%02d-%02d %02d:%02d:%05.2fs : %s\n", today.year(), today.month(),
                    today.day(), local.tm_hour, local.tm_min, static_cast<double>(local.tm_sec),
                    g_log_buffer);
            fclose(file);
        }
    }
    if (g_log_mutex) mp_release_mutex(g_log_mutex);
    return 1;
}

int ConsoleLine(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    printf("%s\n", text);
    fflush(stdout);
    return 1;
}

int RunBackgroundProcess(int argc, char** argv) {
    // A write past the file-size limit must fail that write (EFBIG) and with
    // it the one job, not end the process and every job it runs.
    korvos::process::ignore_file_size_limit_signal();

    const char* folder = argc > 1 ? argv[1] : nullptr;
    bool path_fits = BGTSetLogFolder(folder);

    g_log_mutex = mp_new_mutex(0, 0);

    // The single-instance check comes before the log is rotated, so that a
    // refused second instance leaves the running instance's log in place.
    auto guard = std::make_unique<korvos::InstanceGuard>();
    std::string guard_name = BGTGuardName();
    korvos::InstanceGuard::Result held = guard->acquire(guard_name.c_str());
    if (held != korvos::InstanceGuard::ACQUIRED) {
        LogLine("Korvane Product Suite Background Jobs process started");
        if (held == korvos::InstanceGuard::ALREADY_HELD)
            LogLine("Another instance of the Lumeth Background Jobs process is running. Exiting.");
        else
            LogLine("Could not create the single-instance guard <%s>. Exiting.", guard_name.c_str());
        mp_delete_mutex(g_log_mutex);
        g_log_mutex = nullptr;
        return -1;
    }

    if (g_log_path[0]) file_backup(g_log_path, 10);
    LogLine("Korvane Product Suite Background Jobs process started");
    if (!path_fits) ConsoleLine("Log folder too long, no log is kept: %s", folder);

    kr_fast_initialize("LumethBGT", false);

    int exit_code = 0;
    std::string link_name = BGTLinkName();
    BGTManager* link = new BGTManager(link_name.c_str());
    if (!link->HasView()) {
        LogLine("No shared memory!");
        exit_code = -2;
        link->RemoveEventsMadeHere();
    } else {
        try {
            link->RunCommandLoop();
        } catch (...) {
            LogLine("Exception error of unknown origin");
            exit_code = -3;
        }
    }

    // After the host has quit, workers may still run: give them a short time
    // to stop.  Those that do not keep the link, the job manager and the log
    // mutex: nothing they use is torn down, and the process ends under them.
    // A job manager that could not end a worker (two long joins) leaves it
    // running in the same way.
    if (link->WorkersLeftRunning(kHostQuitGraceMs)) {
        g_workers_left_running = true;
        LogLine("Korvane Product Suite Background Jobs process exited.");
        guard->release();
        return exit_code;
    }

    delete link;
    LogLine("Korvane Product Suite Background Jobs process exited.");
    mp_delete_mutex(g_log_mutex);
    g_log_mutex = nullptr;
    kr_closedown();
    guard->release();
    return exit_code;
}
