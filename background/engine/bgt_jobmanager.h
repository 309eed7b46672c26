// The job manager and the type managers of the background process.
//
// BGTJobManager keeps the list of loaded jobs and answers the command loop
// (add a job from its file, count pending jobs, abort, resume, remove and
// report jobs).  It hands every job to the type manager of its kind, which
// owns the job and its worker thread through a thread record:
// BGTConsolidateManager for consolidation and media-backup jobs, and the
// publish manager for publish jobs once one is installed.
//
// Lock order: the job list mutex, then a type manager's mutex, then a job's
// status mutex.  Every operation here runs on the main thread; a worker
// touches only its record's running mark and abort request, and its job.
#pragma once

#include <atomic>
#include <cstdint>

#include "bgt_job.h"
#include "bgt_jobengine.h"
#include "bgt_wake.h"
#include "korvcore/korvcore.h"
#include "korvcore/kr_vector.h"

// One job held by a type manager, and its worker.  A worker receives a
// pointer to the group from `wake` on (BGTWorkerGroup).
struct BGTWorkerGroup {
    const BGTWake* wake = nullptr;  // how the worker reports its end to the command loop
    BGTJob* job = nullptr;
    // Set before the worker starts; the worker clears it (after the abort
    // request) as the last thing it does with the record or the job.
    std::atomic<uint8_t> running{0};
    // Set by an abort (or the end of the process), read by the worker between
    // files, cleared by the worker at its end.
    std::atomic<uint8_t> abort_request{0};
};

struct bgt_thread_record {
    int32_t thread_id = -1;  // KorvCore thread id; -1 when none was started or it was joined
    BGTWorkerGroup group;
};
using consolidate_thread = bgt_thread_record;
using publish_thread = bgt_thread_record;

// What a type manager's log lines call its workers.
struct BGTTypeManagerTexts {
    const char* end_failed;    // "Background worker thread still running, failed to end thread id %i (consolidate)"
    const char* end_failed2;   // "Failed to end consolidation thread id %i"
    const char* ended;         // "Consolidate: Background worker thread exited, id %i"
};

// The part both type managers share: the thread records under one mutex,
// the end of the workers and the removal of a job.
//
// Slot 0 of a type manager's virtual operations is its deleting destructor:
// one slot that takes flags (bit 0: free the object), declared as
// DeletingDestructor because a C++ virtual destructor takes two slots on this
// platform.  A type manager is deleted through it; each one provides its own.
class BGTTypeManager {
public:
    BGTTypeManager(const BGTWake* wake, const BGTTypeManagerTexts& texts);
    BGTTypeManager(const BGTTypeManager&) = delete;
    BGTTypeManager& operator=(const BGTTypeManager&) = delete;

    // slot 0: runs the manager's destructor and, when bit 0 of `flags` is
    // set, frees it; returns its address.
    virtual void* DeletingDestructor(unsigned int flags) = 0;

    // Takes a loaded job.  `kept` tells the caller that the manager owns the
    // job now (false: the caller deletes it); `duplicate` (when given) that it
    // was refused only because a job with the same id is held already.
    // Returns whether the job runs or needs no run.
    virtual bool AddJob(BGTJob* job, bool* kept, bool* duplicate = nullptr) = 0;
    // Starts the worker of a held job again; false when its worker runs or
    // it could not start.
    virtual bool ResumeJob(const char* id) = 0;
    // Fills what a job query reports of the job's own description (name,
    // construct uuid, destination); the job is one this manager took.
    virtual void DescribeJob(BGTJob* job, BGTJobReport* report) {
        (void)job;
        (void)report;
    }

    // Sets the abort request of the job's record; false without a record.
    bool AbortJob(const char* id);
    // Deletes the job's files, the job and its record; refused (false) when
    // there is none or its worker runs.
    bool RemoveJob(const char* id);
    // Ends every worker (two joins of 100 s, the abort request set between
    // them) and deletes the jobs and records.  False when a worker did not end;
    // its job and record are then kept alive for good.
    bool EndThreads();
    // Sets every abort request and waits at most `milliseconds` for the
    // workers; true when none runs any more.
    bool StopWorkers(int64_t milliseconds);
    int CountRecords();
    // True when a worker of this manager was still running after EndThreads.
    bool WorkersLeft() const { return workers_left_; }

protected:
    // The record holding a job with that id (byte for byte), or null.
    // Caller holds the mutex.
    bgt_thread_record* FindRecord(const char* id);
    // Joins what ended workers left behind, then tells whether a job with the
    // id of `job` is held already (logged, and `duplicate` set when given).
    // Caller holds the mutex.
    bool AlreadyHeld(BGTJob* job, bool* duplicate);
    // A new record for `job`, with room for it in the list; null when there
    // is no room.  Caller holds the mutex and adds the record to the list.
    bgt_thread_record* NewRecord(BGTJob* job);
    // Logs, with the job kind's name, why a job that ended in an earlier run
    // is not started again; false when the job still has to run.
    static bool EndedEarlier(BGTJob* job, const char* kind);
    // A record ready for a new worker.  A record whose previous worker has
    // ended but was not yet joined is replaced by a fresh copy; the old one
    // is kept until its thread is joined.  Caller holds the mutex.
    bgt_thread_record* RecordForRestart(bgt_thread_record* record);
    // The record of that id ready for a new worker (RecordForRestart), or
    // null when there is none or its worker still runs.  Caller holds the
    // mutex.
    bgt_thread_record* RecordToResume(const char* id);
    // Joins what ended workers left behind, without waiting.
    void ReapRetired(int64_t milliseconds);
    ~BGTTypeManager();

    const BGTWake* wake_;
    kr_vector<bgt_thread_record*> records_;
    mp_mutex mutex_;

private:
    BGTTypeManagerTexts texts_;
    // Records replaced or removed while their ended thread was not yet joined.
    kr_vector<bgt_thread_record*> retired_;
    bool workers_left_ = false;
};

class BGTConsolidateManager final : public BGTTypeManager {
public:
    explicit BGTConsolidateManager(const BGTWake* wake);
    ~BGTConsolidateManager();
    void* DeletingDestructor(unsigned int flags) override {
        this->~BGTConsolidateManager();
        if (flags & 1) ::operator delete(static_cast<void*>(this));
        return this;
    }

    bool AddJob(BGTJob* job, bool* kept, bool* duplicate = nullptr) override;
    bool ResumeJob(const char* id) override;
};

// Builds the publish manager; installed by the publishing part of the
// process.  Without it publish job files are refused with a message and keep
// their names for a process that can run them.
using BGTPublishManagerFactory = BGTTypeManager* (*)(const BGTWake* wake);
void BGTSetPublishManagerFactory(BGTPublishManagerFactory factory);

// One entry of the job list; the list refers to jobs, it does not own them.
struct bgtjob_i {
    BGTJob* job = nullptr;
};

class BGTJobManager final : public BGTJobEngine {
public:
    explicit BGTJobManager(const BGTWake* wake);
    ~BGTJobManager();
    void* DeletingDestructor(unsigned int flags) override {
        this->~BGTJobManager();
        if (flags & 1) ::operator delete(static_cast<void*>(this));
        return this;
    }

    // Loads the job file and hands the job to its type manager; gives the
    // job's type (0 when no job could be made of the file).
    int AddJob(const char* path, bool* accepted, const char* extra, char* id_out, int id_len,
               bool* keep_file) override;
    int CountPendingJobs() override;
    int CountThreadRecords() override;
    bool AbortJob(const char* id) override;
    bool ResumeJob(const char* id) override;
    void RemoveJob(const char* id) override;
    void SetJobFlags(const char* id, int32_t flags) override;
    bool ReportJob(const char* id, int32_t index, BGTJobReport* report) override;
    bool StopWorkers(int64_t milliseconds) override;

    BGTConsolidateManager* ConsolidateManager() const { return consolidate_; }
    BGTTypeManager* PublishManager() const { return publish_; }

private:
    // The first listed job with that id; caller holds the list mutex.
    BGTJob* FindJob(const char* id, uint32_t* index = nullptr);
    BGTTypeManager* ManagerFor(BGTJob* job);
    // The type manager of the first listed job with that id, or null;
    // caller holds the list mutex.
    BGTTypeManager* ManagerOfJob(const char* id);

    const BGTWake* wake_;
    BGTConsolidateManager* consolidate_;
    BGTTypeManager* publish_;
    kr_vector<bgtjob_i> list_;
    mp_mutex list_mutex_;
};

// The factory the process installs for the command loop.
BGTJobEngine* BGTCreateJobManager(const BGTWake* wake);

// True when a job manager ended while a worker still ran: the process must
// then end without tearing down what that worker uses.
bool BGTJobWorkersLeftRunning();
