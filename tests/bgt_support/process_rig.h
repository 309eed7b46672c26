// Running the background programs from a test: the build's program folder,
// files read and written whole, and a program started with its output in a
// file, waited for with a limit.  Header only; the background test folders
// include it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace bgtrig {

// The build's program folder (KORV_BIN_DIR, set by the test runner).
inline std::string BinDir() {
    const char* dir = getenv("KORV_BIN_DIR");
    return dir ? dir : ".";
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes `data` as the whole file, making its folder first.
inline void WriteFile(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

// A text quoted for the shell.
inline std::string Quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

// Runs a shell command; gives its exit code (-1 when it did not exit
// normally) and, in `out`, its standard output and error.
inline int Sh(const std::string& command, std::string* out = nullptr) {
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return -1;
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
    int status = pclose(pipe);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Faults injected into LumethBGT from outside it, by the library the tests
// preload (fault_inject.cpp says what each does): a program started with
// one of these settings, in its own environment or in the test's, runs with
// that library preloaded.
inline constexpr const char* kFaultHold = "KORV_FAULT_HOLD";        // a folder of gates
inline constexpr const char* kFaultCorrupt = "KORV_FAULT_CORRUPT";  // the end of a copy's path
inline constexpr const char* kHoldCall = "KORV_HOLD_CALL";          // a rename call to hold (hold_call.h)
inline std::string FaultLibrary() { return BinDir() + "/libkorv_fault_inject.so"; }

// The sanitizer runtime this test program runs with (empty without one): a
// sanitized program must have it first among its preloaded libraries, and
// the programs under test are built as the tests are.
inline std::string SanitizerRuntime() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        size_t at = line.find('/');
        if (at == std::string::npos) continue;
        std::string path = line.substr(at);
        std::string name = std::filesystem::path(path).filename().string();
        if (name.rfind("libasan.so", 0) == 0 || name.rfind("libtsan.so", 0) == 0) return path;
    }
    return "";
}

// The LD_PRELOAD entry for a program started with `env`: the fault library
// (after the sanitizer runtime) when a fault setting is given, else empty.
inline std::string FaultPreload(const std::vector<std::string>& env) {
    bool asked = false;
    for (const char* setting : {kFaultHold, kFaultCorrupt, kHoldCall}) {
        asked = asked || getenv(setting);
        for (const std::string& e : env) asked = asked || e.rfind(std::string(setting) + "=", 0) == 0;
    }
    if (!asked) return "";
    if (!std::filesystem::exists(FaultLibrary())) fprintf(stderr, "missing %s\n", FaultLibrary().c_str());
    std::string runtime = SanitizerRuntime();
    return "LD_PRELOAD=" + (runtime.empty() ? "" : runtime + ":") + FaultLibrary();
}

// Starts a program with its output and errors going to `output_file` (when
// given) and `env` ("NAME=value") added to its environment (with the fault
// library preloaded when a fault setting asks for it).
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& output_file = "",
                   const std::vector<std::string>& env = {}) {
    const std::string preload = FaultPreload(env);
    pid_t pid = fork();
    if (pid == 0) {
        if (!output_file.empty()) {
            int fd = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        if (!preload.empty()) putenv(const_cast<char*>(preload.c_str()));
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Waits at most `seconds` for a program and kills it after that.  Gives its
// exit status as a signed byte, or -1000 when it was killed.
inline int Wait(pid_t pid, int seconds) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1000;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!WIFEXITED(status)) return -1000;
    return static_cast<signed char>(WEXITSTATUS(status));
}

// A fresh folder and object namespace (KORV_OS_NAMESPACE) per test, so that
// tests running side by side never share a link, a guard or a lock file; all
// of them go with it (the folder stays when KORV_KEEP_SCRATCH is set).
class Scratch {
public:
    Scratch(const std::string& prefix, const std::string& tag) {
        static int counter = 0;
        name_ = prefix + std::to_string(getpid()) + "x" + std::to_string(++counter) + tag;
        dir_ = std::filesystem::temp_directory_path() / name_;
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        setenv("KORV_OS_NAMESPACE", name_.c_str(), 1);
    }
    ~Scratch() {
        std::error_code ignored;
        if (!getenv("KORV_KEEP_SCRATCH")) std::filesystem::remove_all(dir_, ignored);
        // The link's objects, and the lock files of the guard and of bgthost.
        const char* runtime = getenv("XDG_RUNTIME_DIR");
        for (std::string folder : {std::string("/dev/shm"), std::string(runtime && *runtime ? runtime : "/tmp")}) {
            for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
                if (entry.path().filename().string().find("korv." + name_ + ".") == 0)
                    std::filesystem::remove(entry.path(), ignored);
            }
        }
    }
    // The names of this scratch's objects left in /dev/shm.
    std::vector<std::string> SharedObjects() const {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
            std::string name = entry.path().filename().string();
            if (name.find("korv." + name_ + ".") == 0) names.push_back(name);
        }
        return names;
    }
    std::string Dir() const { return dir_.string(); }
    std::string Path(const std::string& leaf) const { return (dir_ / leaf).string(); }
    const std::string& Name() const { return name_; }

private:
    std::string name_;
    std::filesystem::path dir_;
};

}  // namespace bgtrig
