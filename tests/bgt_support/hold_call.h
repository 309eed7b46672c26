// Holding LumethBGT at one rename call until the test lets it go (by the
// fault library the tests preload, fault_inject.cpp), so that a test can
// kill it at exactly that point.  Header only; the background test folders
// include it.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "process_rig.h"

namespace bgtrig {

class HoldCall {
public:
    // Holds the first call `call` (rename, renameat or renameat2) whose new
    // name holds `target`, after `skip` such calls, of a LumethBGT started
    // with Environment().  `folder` is the hold's own, made here.
    HoldCall(const std::string& folder, const std::string& call, const std::string& target, int skip = 0)
        : folder_(folder), call_(call), target_(target), skip_(skip) {
        std::filesystem::create_directories(folder_);
        WriteFile(folder_ + "/gate", "");
    }
    ~HoldCall() { Release(); }

    // What a program must be started with by Spawn ("NAME=value"), which
    // preloads the fault library for it.
    std::vector<std::string> Environment() const {
        return {std::string(kHoldCall) + "=" + call_,
                "KORV_HOLD_TARGET=" + target_,
                "KORV_HOLD_SKIP=" + std::to_string(skip_),
                "KORV_HOLD_DIR=" + folder_};
    }
    // The held process, once one waits in the call; -1 when `running` says
    // the program ended first or `seconds` passed (generous: a sanitizer
    // build on a busy machine is slow).
    template <typename Running>
    pid_t WaitHeld(Running running, int seconds = 600) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            std::string held = ReadFile(folder_ + "/held");
            if (!held.empty() && held.back() == '\n') return static_cast<pid_t>(std::stol(held));
            if (!running() || std::chrono::steady_clock::now() > until) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Lets a held call go on.
    void Release() {
        std::error_code ignored;
        std::filesystem::remove(folder_ + "/gate", ignored);
    }

private:
    std::string folder_, call_, target_;
    int skip_;
};

}  // namespace bgtrig
