// Preloaded into a program under test (LD_PRELOAD): holds the thread that
// makes a chosen rename call, before the call, until the test lets it go, so
// that the test can kill the program at exactly that point.
//
//   KORV_HOLD_CALL    rename, renameat or renameat2: the call to hold
//   KORV_HOLD_TARGET  a text the call's new name must hold
//   KORV_HOLD_SKIP    how many such calls go through first (default 0)
//   KORV_HOLD_DIR     a folder: the held thread writes "held" there (the
//                     process id) and waits while the file "gate" is there
//
// Every other call goes straight to the C library.  One call is held at
// most.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<int> g_matched{0};
std::atomic<bool> g_held{false};

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void MaybeHold(const char* call, const char* new_name) {
    const char* wanted = getenv("KORV_HOLD_CALL");
    const char* target = getenv("KORV_HOLD_TARGET");
    const char* dir = getenv("KORV_HOLD_DIR");
    if (!wanted || !target || !dir || !new_name || strcmp(wanted, call) != 0 || !strstr(new_name, target)) return;
    const char* skip = getenv("KORV_HOLD_SKIP");
    if (g_matched.fetch_add(1) < (skip ? atoi(skip) : 0) || g_held.exchange(true)) return;
    const std::string held = std::string(dir) + "/held", gate = std::string(dir) + "/gate";
    int fd = open(held.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char pid[32];
        int n = snprintf(pid, sizeof pid, "%d\n", static_cast<int>(getpid()));
        ssize_t written = write(fd, pid, static_cast<size_t>(n));
        (void)written;  // the test reads the file only to know the hold began
        close(fd);
    }
    while (access(gate.c_str(), F_OK) == 0) usleep(2000);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int rename(const char* from, const char* to) {
    MaybeHold("rename", to);
    return Next<int (*)(const char*, const char*)>("rename")(from, to);
}

__attribute__((visibility("default"))) int renameat(int from_dir, const char* from, int to_dir, const char* to) {
    MaybeHold("renameat", to);
    return Next<int (*)(int, const char*, int, const char*)>("renameat")(from_dir, from, to_dir, to);
}

__attribute__((visibility("default"))) int renameat2(int from_dir, const char* from, int to_dir, const char* to,
                                                     unsigned int flags) {
    MaybeHold("renameat2", to);
    return Next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2")(from_dir, from, to_dir, to,
                                                                                      flags);
}

}  // extern "C"
