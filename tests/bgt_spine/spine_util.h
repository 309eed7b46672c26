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

#include "../bgt_support/process_rig.h"

namespace spine {

using bgtrig::BinDir;
using bgtrig::ReadFile;

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// The messages of the log file at `path`, without their time stamps.
inline std::vector<std::string> LogMessages(const std::string& path) {
    std::vector<std::string> messages;
    for (const auto& line : Lines(ReadFile(path))) {
        size_t at = line.find(" : ");
        messages.push_back(at == std::string::npos ? line : line.substr(at + 3));
    }
    return messages;
}

// A fresh folder and a fresh object namespace for one test, so that tests
// running side by side never share a link or a guard.
class Scratch : public bgtrig::Scratch {
public:
    explicit Scratch(const std::string& tag) : bgtrig::Scratch("spine", tag) {}
};

struct Run {
    int exit_code = -1000;  // the program's exit status as a signed byte, -1000 when killed
    std::string out;
};

using bgtrig::Spawn;

// Waits at most `seconds` for a program; kills it after that.
inline int Wait(pid_t pid, int seconds = 30) { return bgtrig::Wait(pid, seconds); }

// Runs a program to its end and gives its exit code and its output.
inline Run RunProgram(const std::vector<std::string>& args, const std::string& scratch_file) {
    Run run;
    run.exit_code = Wait(Spawn(args, scratch_file));
    run.out = ReadFile(scratch_file);
    return run;
}

}  // namespace spine
