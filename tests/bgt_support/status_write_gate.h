// Holding a job's status file writes from a test: each write waits, just
// before it replaces the old file, until the test has looked at the job, so
// the order of a job's state and its status file is checked on every run,
// not only when the timing happens to show it.  Header only; the background
// test folders include it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "bgt_job.h"

namespace bgtrig {

// True for the states a job ends in.
inline bool EndState(uint32_t state) {
    return state == BGT_JOB_COMPLETED || state == BGT_JOB_ERROR || state == BGT_JOB_ABORTED;
}

// Holds every status file write just before it replaces the old file, until
// the test has looked at the job.  One gate per process, installed as the
// status file hook while a Scope lives.
struct StatusWriteGate {
    std::mutex m;
    std::condition_variable cv;
    bool open = true;
    bool held = false;

    static StatusWriteGate& Get() {
        static StatusWriteGate gate;
        return gate;
    }
    static void Hook(BGTJob*) {
        StatusWriteGate& g = Get();
        std::unique_lock<std::mutex> lock(g.m);
        g.cv.wait(lock, [&] { return !g.open || !g.held; });  // one write at a time
        if (!g.open) return;
        g.held = true;
        g.cv.notify_all();
        g.cv.wait(lock, [&] { return !g.open || !g.held; });
    }
    // Holds the writes from now on.
    void Open() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        held = false;
    }
    // Lets every write through, the one held included (before a job's
    // manager joins its worker).
    void Close() {
        {
            std::lock_guard<std::mutex> lock(m);
            open = false;
            held = false;
        }
        cv.notify_all();
    }

    // Calls look() each time a write is held, before letting it go, and in
    // between, until look() says the job's end was seen (true) or the time
    // runs out (false).
    bool WatchUntilEnd(const std::function<bool()>& look, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            std::unique_lock<std::mutex> lock(m);
            if (cv.wait_for(lock, std::chrono::milliseconds(2), [&] { return held; })) {
                look();  // a write is held: the state may not say an end the file does not
                held = false;
                cv.notify_all();
                continue;
            }
            lock.unlock();
            if (look()) return true;
        }
        return false;
    }

    // Installs the gate as the status file hook for its lifetime.
    struct Scope {
        Scope() { BGTSetStatusFileHook(&StatusWriteGate::Hook); }
        ~Scope() {
            Get().Close();
            BGTSetStatusFileHook(nullptr);
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };
};

}  // namespace bgtrig
