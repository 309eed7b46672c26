// Library loading, start-up and close-down, the argument vector, running a
// library's main export, and the fault filter.

#include <dlfcn.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "korvcore/korvcore.h"

// ---------------------------------------------------------------------------
// Libraries
// ---------------------------------------------------------------------------

namespace {
thread_local std::string t_library_error;
}

void* kr_open_library(const char* path, int) {
    if (!path || !*path) {
        t_library_error = "no library path given";
        return nullptr;
    }
    // Local binding: the library's symbols do not serve libraries loaded later.
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* e = dlerror();
        t_library_error = e ? e : "cannot load library";
    }
    return handle;
}

void* kr_resolve_symbol(void* library, const char* name) {
    if (!library || !name) {
        t_library_error = "no library or symbol name given";
        return nullptr;
    }
    dlerror();
    void* symbol = dlsym(library, name);
    if (!symbol) {
        const char* e = dlerror();
        t_library_error = e ? e : "symbol not found";
    }
    return symbol;
}

void kr_close_library(void* library) {
    if (library) dlclose(library);
}

void kr_close_library(void* library, bool) { kr_close_library(library); }

const char* kr_library_error() { return t_library_error.c_str(); }

// ---------------------------------------------------------------------------
// Start and end
// ---------------------------------------------------------------------------

namespace {

std::mutex g_state_mutex;
bool g_started = false;
std::string g_program;
std::string g_home;
bool g_have_home = false;
int g_system_disk = -1;

bool is_directory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool kr_initialize(const char* program, const char* home_variable, int, char**) {
    std::string home;
    const char* value = home_variable && *home_variable ? std::getenv(home_variable) : nullptr;
    if (value && *value) {
        if (!is_directory(value)) {
            msgerror("%s names a folder that does not exist: %s", home_variable, value);
            return false;
        }
        home = value;
    } else {
        // Without the variable the suite's home is the program's own folder.
        home = file_get_code();
    }
    std::lock_guard<std::mutex> lock(g_state_mutex);
    g_program = program ? program : "";
    g_home = home;
    g_have_home = true;
    g_started = true;
    return true;
}

bool kr_fast_initialize(const char* program, bool) {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    g_program = program ? program : "";
    if (!g_have_home) {
        const char* value = std::getenv("KORV_HOME");
        g_home = value && *value && is_directory(value) ? value : file_get_code();
        g_have_home = true;
    }
    g_started = true;
    return true;
}

void kr_closedown() {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    if (!g_started) return;
    fflush(stdout);
    fflush(stderr);
    g_started = false;
}

const char* kr_home() {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    return g_have_home ? g_home.c_str() : nullptr;
}

void kr_set_systemdisk(int disk) {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    g_system_disk = disk;
}

int kr_get_systemdisk() {
    std::lock_guard<std::mutex> lock(g_state_mutex);
    return g_system_disk;
}

// ---------------------------------------------------------------------------
// Argument vector
// ---------------------------------------------------------------------------

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Splits a command line: blanks separate arguments outside double quotes; a
// double quote starts or ends a quoted run (so "" is an empty argument);
// 2n backslashes before a quote give n backslashes and the quote keeps its
// meaning, 2n+1 give n backslashes and a literal quote; other backslashes
// are kept as they are.
std::vector<std::string> split_command_line(const char* p) {
    std::vector<std::string> args;
    if (!p) return args;
    for (;;) {
        while (is_blank(*p)) ++p;
        if (!*p) break;
        std::string arg;
        bool quoted = false;
        while (*p && (quoted || !is_blank(*p))) {
            if (*p == '\\') {
                size_t slashes = 0;
                while (*p == '\\') {
                    ++slashes;
                    ++p;
                }
                if (*p == '"') {
                    arg.append(slashes / 2, '\\');
                    if (slashes % 2) {
                        arg += '"';
                        ++p;
                    }
                } else {
                    arg.append(slashes, '\\');
                }
            } else if (*p == '"') {
                quoted = !quoted;
                ++p;
            } else {
                arg += *p++;
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

}  // namespace

int setargv(const char* program_path, const char* command_line, int* argc, char*** argv) {
    if (!argc || !argv) return -1;
    std::vector<std::string> args;
    args.emplace_back(program_path ? program_path : "");
    for (std::string& a : split_command_line(command_line)) args.push_back(std::move(a));

    // One block: the pointer vector (null-terminated), then the texts.
    size_t pointers = (args.size() + 1) * sizeof(char*);
    size_t total = pointers;
    for (const std::string& a : args) total += a.size() + 1;
    char* block = static_cast<char*>(std::malloc(total));
    if (!block) return -1;
    char** vector = reinterpret_cast<char**>(block);
    char* text = block + pointers;
    for (size_t i = 0; i < args.size(); ++i) {
        std::memcpy(text, args[i].c_str(), args[i].size() + 1);
        vector[i] = text;
        text += args[i].size() + 1;
    }
    vector[args.size()] = nullptr;
    *argc = static_cast<int>(args.size());
    *argv = vector;
    return *argc;
}

// ---------------------------------------------------------------------------
// Running a library's main export
// ---------------------------------------------------------------------------

int kr_rundll(const char* library, const char* export_name, int argc, char** argv) {
    if (!library || !*library || !export_name || !*export_name) return -1;
    // Only a base name: the library is looked up in the program's own folder
    // and nowhere else, so neither the search path nor the current folder can
    // put another library in its place.
    if (std::strchr(library, '/')) {
        msgerror("Library name must not contain a folder: %s", library);
        return -1;
    }
    std::string folder = file_get_code();
    const std::string candidates[] = {folder + "lib" + library + ".so", folder + library + ".so"};
    void* handle = nullptr;
    std::string tried;
    for (const std::string& path : candidates) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        handle = kr_open_library(path.c_str(), 1);
        if (handle) break;
        tried = kr_library_error();
    }
    if (!handle) {
        msgerror("Failed to load library %s from %s%s%s", library, folder.c_str(), tried.empty() ? "" : ": ",
                 tried.c_str());
        return -1;
    }
    typedef int (*main_function)(int, char**);
    main_function entry = reinterpret_cast<main_function>(kr_resolve_symbol(handle, export_name));
    if (!entry) {
        msgerror("Library %s has no entry %s", library, export_name);
        kr_close_library(handle);
        return -1;
    }
    // The library stays loaded: threads it started may outlive its entry.
    return entry(argc, argv);
}

// ---------------------------------------------------------------------------
// Fault filter
// ---------------------------------------------------------------------------

int korvExceptionFilter(unsigned int code, void*) {
    switch (code) {
        case SIGSEGV:
        case SIGBUS:
        case SIGFPE:
        case SIGILL:
        case SIGABRT:
        case SIGSYS: {
            const char* name = sigdescr_np(static_cast<int>(code));
            msgerror("Fatal fault: signal %u (%s)", code, name ? name : "unknown");
            return KR_EXCEPTION_EXECUTE_HANDLER;
        }
        default:
            return KR_EXCEPTION_CONTINUE_SEARCH;
    }
}
