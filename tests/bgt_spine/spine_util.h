// Helpers of the background-process link tests: scratch folders, running
// programs, reading files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace spine {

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

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// A fresh folder and a fresh object namespace for one test, so that tests
// running side by side never share a link or a guard.
class Scratch {
public:
    explicit Scratch(const std::string& tag) {
        static int counter = 0;
        name_ = "spine" + std::to_string(getpid()) + "x" + std::to_string(++counter) + tag;
        dir_ = std::filesystem::temp_directory_path() / name_;
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        setenv("KORV_OS_NAMESPACE", name_.c_str(), 1);
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        // The link's objects and the instance guard's lock file.
        const char* runtime = getenv("XDG_RUNTIME_DIR");
        for (std::string folder : {std::string("/dev/shm"), std::string(runtime && *runtime ? runtime : "/tmp")}) {
            for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
                if (entry.path().filename().string().find("korv." + name_ + ".") == 0)
                    std::filesystem::remove(entry.path(), ignored);
            }
        }
    }
    std::string Dir() const { return dir_.string(); }
    std::string Path(const std::string& leaf) const { return (dir_ / leaf).string(); }
    const std::string& Name() const { return name_; }

private:
    std::string name_;
    std::filesystem::path dir_;
};

struct Run {
    int exit_code = -1000;  // the program's exit status as a signed byte, -1000 when killed
    std::string out;
};

// Starts a program with its output going to `output_file` (when given).
inline pid_t Spawn(const std::vector<std::string>& args, const std::string& output_file = "") {
    pid_t pid = fork();
    if (pid == 0) {
        if (!output_file.empty()) {
            int fd = open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        std::vector<char*> argv;
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Waits at most `seconds` for a program; kills it after that.
inline int Wait(pid_t pid, int seconds = 30) {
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

// Runs a program to its end and gives its exit code and its output.
inline Run RunProgram(const std::vector<std::string>& args, const std::string& scratch_file) {
    Run run;
    run.exit_code = Wait(Spawn(args, scratch_file));
    run.out = ReadFile(scratch_file);
    return run;
}

}  // namespace spine
