// The link between the host and the background process: the host's shared
// record (bgt_protocol.h) in named shared memory, the Start and Done events,
// and the command loop that serves the host's requests on the main thread.
//
// Job-ended notices of worker threads do not write into the shared record:
// the record belongs to the host, which may be writing its next request at
// any moment.  A worker posts its notice to the link (NotifyMainLoop), which
// wakes the command loop through the Start event and waits until the loop has
// handled the notice.  The loop tells the two apart by the count of posted
// notices, so a host request is never overwritten, dropped or answered early
// because a notice came in at the same time, and a notice is never lost.
//
// The loop serves only a request whose flags carry the host's or a worker's
// bit, and the host writes the flags last: such a request is complete even
// when the loop sees it before the host's Start signal (the loop watches the
// flags for a moment after each request, to serve bursts without sleeping).
// Done is set once for every served request and never for a pass that found
// the record idle, so a Done never stands for a request not yet sent.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <string>

#include "bgt_jobengine.h"
#include "bgt_protocol.h"
#include "bgt_wake.h"
#include "korvcore/korvcore.h"
#include "korvos/korv_os.h"

// Installs the factory that builds the job manager at the first command 2
// (null: the process runs without one).
void BGTSetJobEngineFactory(BGTJobEngineFactory factory);
BGTJobEngineFactory BGTGetJobEngineFactory();

// The link name to use: the setting KORV_BGT_LINK_NAME when set and not
// empty, else "BGTMemShare".  Likewise the single-instance guard name.
std::string BGTLinkName();
std::string BGTGuardName();

// A named link: the host's mapping and the two events.
//
// The link classes have one virtual operation, in slot 0: the deleting
// destructor, one slot that takes flags (bit 0: free the object), declared as
// DeletingDestructor because a C++ virtual destructor takes two slots on this
// platform.  A link reached through a base is deleted through it; each class
// provides its own.
class ShMem {
public:
    explicit ShMem(const char* link_name);
    ShMem(const ShMem&) = delete;
    ShMem& operator=(const ShMem&) = delete;

    // slot 0: runs the link's destructor and, when bit 0 of `flags` is set,
    // frees it; returns its address.
    virtual void* DeletingDestructor(unsigned int flags);

    // Opens the host's mapping (refused when it belongs to another user or
    // is smaller than the shared record) and maps all of it.
    bool Open();

    bool HasView() const { return view_ != nullptr; }
    // Removes the names of the events this object created (not those the
    // host had made), for a process that ends without having served a host.
    void RemoveEventsMadeHere();
    BGTRequestBlock* Request() const { return view_; }
    BGTReplyBlock* Reply() const { return reply_; }
    const std::string& LinkName() const { return name_; }
    std::string MappingName() const;
    std::string StartEventName() const;
    std::string DoneEventName() const;

protected:
    ~ShMem();

    korvos::SharedMemory mapping_;
    korvos::NamedEvent start_;
    korvos::NamedEvent done_;
    std::string name_;
    std::string start_name_;
    std::string done_name_;
    BGTRequestBlock* view_ = nullptr;
    BGTReplyBlock* reply_ = nullptr;
    size_t request_size_ = BGT_REQUEST_SIZE;
    // Set when one notice found the loop unresponsive: later notices do not wait.
    std::atomic<bool> never_wait_{false};
    bool made_start_ = false;  // the events were created here, not opened
    bool made_done_ = false;
};

// The background-tasks link, with the workers' job-ended notices.
class BGTMemShare : public ShMem {
public:
    explicit BGTMemShare(const char* link_name);
    void* DeletingDestructor(unsigned int flags) override;

    // The `command` word of the request half, 0 when no view is mapped.
    uint32_t GetCommand() const;

    // Called by a worker when its job has ended: posts a job-ended notice
    // (command 9) to the command loop, wakes it and, unless an earlier
    // notice timed out, waits at most 60 s until the loop has handled it.
    // The shared record is not touched.  Returns true when the loop handled
    // the notice within the wait; false at once when no view is mapped or
    // the loop has ended.
    bool NotifyMainLoop();

    // Time the notice wait allows (tests shorten it).
    void SetNoticeWait(int64_t milliseconds) { notice_wait_ms_ = milliseconds; }
    bool NeverWait() const { return never_wait_.load(); }
    // Notices handled by the loop so far.
    uint64_t NoticesHandled();

protected:
    ~BGTMemShare();

    // For the command loop: takes the notices posted since the last call
    // and absorbs the Start signals they gave.
    uint64_t TakeNotices();
    // Marks `count` notices handled and wakes their senders.
    void AckNotices(uint64_t count);
    // From now on notices are refused at once (the loop has ended).
    void CloseNotices();

    bool host_side_ = false;  // this object is the host's side of the link

private:
    // The notice mutex taken the way std::condition_variable_any waits on it.
    struct NoticeLock {
        mp_mutex mutex;
        void lock() { mp_get_mutex(mutex); }
        void unlock() { mp_release_mutex(mutex); }
    };
    mp_mutex notice_mutex_ = nullptr;
    // Its waiters are the workers whose notice is not handled yet: the one
    // that waits longest gives up after a time, and one acknowledgement may
    // answer the notices of several.
    std::condition_variable_any notice_cond_;
    uint64_t notices_posted_ = 0;
    uint64_t notices_taken_ = 0;
    uint64_t notices_handled_ = 0;
    bool notices_closed_ = false;
    int64_t notice_wait_ms_ = BGT_NOTICE_WAIT_MS;
};

// The process's link and command loop.
class BGTManager final : public BGTMemShare {
public:
    explicit BGTManager(const char* link_name);
    ~BGTManager();
    void* DeletingDestructor(unsigned int flags) override;

    // Serves requests until the host quits (command 1) or a shut-down
    // completes (commands 9 and 10).  Done has been set for the last request
    // when it returns.
    void RunCommandLoop();

    // After the loop ended through command 1: tells the job manager's
    // workers to stop and waits at most `milliseconds`.  True when none runs
    // any more (the job manager is then destroyed); false when some still
    // run, in which case the link and the job manager must stay alive.
    bool StopWorkersAfterQuit(int64_t milliseconds);
    // After the loop ended: true when a job worker still runs, so that the
    // link, the job manager and the log must outlive it and the process ends
    // under it.  After a host quit the workers are first told to stop and
    // get `milliseconds` (StopWorkersAfterQuit); a job manager that could not
    // end a worker earlier counts as well.
    bool WorkersLeftRunning(int64_t milliseconds);

    bool EndedByHostQuit() const { return ended_by_quit_; }
    BGTJobEngine* JobEngine() const { return engine_; }
    bool ShutdownPending() const { return shutdown_pending_; }
    const char* BaseFolder() const { return base_folder_; }
    const char* JobsFolder() const { return jobs_folder_; }
    const char* LogsFolder() const { return logs_folder_; }

private:
    static constexpr int64_t kStartSpinMicroseconds = 50;
    korvos::NamedEvent::WaitResult WaitForStart();
    bool HandleJobEnded();
    bool HandleHostCommand(uint32_t command);
    void CommandInit();
    void CommandAddJob();
    void CommandQuery();
    void ClearRequest();
    void ClearAnswer();
    // For a command on one job: clears the answer and gives the job id the
    // host wrote with the command.
    std::string AnswerJobCommand();

    BGTJobEngine* engine_ = nullptr;
    // Handed to the job manager for its workers: a notice through this link
    // (NotifyMainLoop) when the host's record is mapped.
    BGTWake wake_;
    bool shutdown_pending_ = false;
    mp_mutex command_mutex_ = nullptr;
    char base_folder_[260] = {};
    char jobs_folder_[260] = {};
    char logs_folder_[260] = {};
    bool ended_by_quit_ = false;
};
