/*
 * Runs the shared life cycle of a control-surface driver: Init builds the option record and starts
 * a driver thread, Exit stops and joins it, and the thread loops through connecting, waiting on
 * the link and pausing between attempts. Init, Exit and the thread share one Run through
 * shared_ptr, and its mutex and condition variable carry the stop request and the reader's end.
 * Each attempt calls the subclass hooks in a fixed order: obtain, link_starting, prepare, the
 * link's Open, then opened or open_failed. A thread that outlives Exit's join is remembered, and
 * Init will not start again until that thread has ended.
 */
#include "driver_frame.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "korvcore/korvcore.h"
#include "korvservices/app_state.h"

namespace csd {

// One run of the driver, from CSDriverInit to CSDriverExit.  The driver
// thread holds its own reference, so the options stay valid for as long as
// the thread can read them, even when it outlives CSDriverExit's wait.
struct DriverFrame::Run {
    Run(DriverFrame* f, void* o) : frame(f), options(o) {}
    // The record goes back through the frame's own hook when the last reference to the run is
    // dropped, whether that is Exit's reset or the end of a late driver thread.
    ~Run() { frame->free_options(options); }

    DriverFrame* frame;
    void* options;
    StopSignal stop_signal;  // wakes a pending connect
    std::mutex mutex;
    std::condition_variable wake;  // stop request or end of the reader
    bool stop = false;
    bool reader_ended = false;

    bool stopped() {
        std::lock_guard<std::mutex> lock(mutex);
        return stop;
    }
};

int DriverFrame::Init(const CSDriverOption* options) {
    std::lock_guard<std::mutex> api(api_mutex_);
    if (stuck_thread_id_ >= 0) {
        // A zero wait only checks, so a thread that is still running makes Init fail at once
        // instead of blocking the host.
        if (mp_join_thread(stuck_thread_id_, 0) == MP_JOIN_TIMEOUT) {
            msgwarn("%s: the previous driver thread has not ended yet; the driver cannot start again", config_.tag);
            return 0;
        }
        stuck_thread_id_ = -1;
    }
    if (run_) {
        msgwarn("%s: the driver is already running; CSDriverInit ignored", config_.tag);
        return 0;
    }
    void* record = make_options(options);
    if (!record) return 0;
    auto run = std::make_shared<Run>(this, record);
    // The thread receives a heap copy of the shared pointer, takes the reference and deletes the
    // copy; Init deletes it itself when the thread never starts.
    auto* argument = new std::shared_ptr<Run>(run);
    thread_id_ = mp_start_thread(config_.thread_name, &DriverFrame::driver_thread, argument);
    if (thread_id_ < 0) {
        delete argument;
        thread_id_ = -1;
        msgwarn("%s: the driver thread could not be started", config_.tag);
        return 0;
    }
    // run_ is set only once the thread exists, so after a failed start the local run is destroyed,
    // its options are freed and the next Init may try again.
    run_ = std::move(run);
    if (config_.yield_after_start) mp_yield();
    return 1;
}

int DriverFrame::Exit() {
    std::lock_guard<std::mutex> api(api_mutex_);
    if (!run_) {
        msgwarn("%s: CSDriverExit called while the driver is not running", config_.tag);
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(run_->mutex);
        run_->stop = true;
    }
    run_->wake.notify_all();
    // The raise wakes a connect pending in prepare, and closing the link ends the reader, whose
    // callback wakes the thread from its link wait.
    run_->stop_signal.raise();
    link_.Close();
    if (thread_id_ >= 0) {
        if (mp_join_thread(thread_id_, config_.join_ms) == MP_JOIN_TIMEOUT) {
            // Never killed: it may hold a lock.  It keeps the run alive and
            // ends at its next wake; a later CSDriverInit waits for that.
            msgwarn("%s: the driver thread did not end within %d ms", config_.tag, config_.join_ms);
            stuck_thread_id_ = thread_id_;
        }
        thread_id_ = -1;
    }
    // This frees the options at once only if the driver thread has already dropped its own
    // reference.
    run_.reset();
    return 0;
}

int DriverFrame::driver_thread(void* argument) {
    std::shared_ptr<Run> run = std::move(*static_cast<std::shared_ptr<Run>*>(argument));
    delete static_cast<std::shared_ptr<Run>*>(argument);
    // Taking the reference before anything else keeps the run alive for this thread's whole life.
    if (!run || !run->options) return 0;
    DriverFrame& f = *run->frame;

    f.ring_.start();
    f.thread_starting(run->options);
    msginfo("%s", f.config_.start_line);
    for (;;) {
        if (run->stopped()) break;
        // The host lets the driver connect only while its state 4 is 0.
        if (krrv_state(4) == 0) {
            f.link_.Close();
            bool fatal = false;
            // A null channel without the fatal flag goes straight to the retry pause below.
            std::unique_ptr<Channel> channel = f.obtain(run->options, &fatal);
            if (fatal) break;
            if (channel) {
                {
                    std::lock_guard<std::mutex> lock(run->mutex);
                    // Cleared before Open so that an end reported by an earlier link cannot cut
                    // this link's wait short.
                    run->reader_ended = false;
                }
                f.link_starting();
                bool ok = f.prepare(*channel, run->options, run->stop_signal);
                if (ok) {
                    // The reader's callback holds only a weak reference: a reader that outlives
                    // the run neither keeps it alive nor touches it once it is gone.
                    std::weak_ptr<Run> weak = run;
                    ok = f.link_.Open(std::move(channel), [weak] {
                        if (auto r = weak.lock()) {
                            {
                                std::lock_guard<std::mutex> lock(r->mutex);
                                r->reader_ended = true;
                            }
                            r->wake.notify_all();
                        }
                    }) == 1;
                }
                channel.reset();  // a handle whose set-up failed is closed here
                if (ok)
                    f.opened(run->options);
                else
                    f.open_failed(run->options);
                // While the link runs, the driver thread stays here.
                std::unique_lock<std::mutex> lock(run->mutex);
                // A failed attempt passes straight through; otherwise the thread sleeps until Exit
                // asks it to stop or the reader reports the link's end.
                run->wake.wait(lock, [&] { return run->stop || run->reader_ended || !ok; });
            }
        }
        std::unique_lock<std::mutex> lock(run->mutex);
        if (run->stop) break;
        // Every pass, whether a link ended or an attempt failed or was skipped, waits retry_ms
        // unless a stop comes first; with 1000 there is at most one attempt per second.
        run->wake.wait_for(lock, std::chrono::milliseconds(f.config_.retry_ms), [&] { return run->stop; });
        if (run->stop) break;
    }
    // Closing here as well as in Exit covers the fatal break, and stopping the ring makes later
    // pushes return false and polls return 0.
    f.link_.Close();
    f.ring_.stop();
    return 0;
}

void stdout_diag(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // Longer output is cut to 511 characters plus the terminator.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    write_stdout(text);
}

bool parse_option_int(const char* tag, const char* key, const char* value, int* out) {
    if (!value) {
        msgwarn("%s: option \"%s\" has no value; ignored", tag, key);
        return false;
    }
    errno = 0;
    char* end = nullptr;
    // strtol skips leading blanks and the loop below skips trailing ones, so " 42 " gives 42,
    // while "42x", "" and "9999999999" are refused.
    long v = std::strtol(value, &end, 10);
    while (end && (*end == ' ' || *end == '\t')) ++end;
    if (end == value || !end || *end != 0 || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
        msgwarn("%s: option \"%s\" is not a number: '%s'; ignored", tag, key, value);
        return false;
    }
    *out = static_cast<int>(v);
    return true;
}

}  // namespace csd
