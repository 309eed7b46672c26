// The job manager as the command loop sees it: the operations the loop calls
// on it and what it reports about one job.  The link (bgt_link.h) creates the
// job manager through the factory and calls it; the job manager calls nothing
// of the link's and reports the end of a job through the BGTWake it is given.
#pragma once

#include <cstdint>
#include <string>

#include "bgt_wake.h"

// What the command loop reports about one job (command 13).  Texts longer
// than their field in the reply are cut to the field's width.
struct BGTJobReport {
    std::string name;            // construct name, or the publication title
    std::string construct_uuid;  // consolidation and publish jobs only
    std::string job_id;
    std::string message;         // the status message
    std::string destination;     // first destination, or the publication cache
    int32_t flags = 0;           // status flags
    uint32_t state = 1;          // job state
    double progress = 0.0;
    uint64_t timestamp = 0;
    uint32_t job_type = 0;
    uint64_t bytes_to_copy = 0;
};

// The job manager as the command loop uses it.  The loop creates it at the
// first command 2 through the factory installed with BGTSetJobEngineFactory;
// until a factory is installed the process has no job manager, and the
// commands behave as they do before the first command 2.  Every call comes
// from the main thread while it holds the command mutex.
//
// Slot 0 is the job manager's deleting destructor: one slot that takes flags
// (bit 0: free the object), declared as DeletingDestructor because a C++
// virtual destructor takes two slots on this platform.  The loop deletes the
// job manager through it.
class BGTJobEngine {
public:
    // slot 0: runs the job manager's destructor, which ends its workers
    // (joined with time-outs), and, when bit 0 of `flags` is set, frees it;
    // returns its address.
    virtual void* DeletingDestructor(unsigned int flags) = 0;

    // Loads a job file and hands the job to its type manager.  Returns the
    // job type (0 when the file could not be read).  `accepted` tells whether
    // the job was taken and started; `id_out` (when given) receives the new
    // job id; `keep_file` is set when a refused file must keep its name
    // (its job is loaded already, or it was loaded but could not start).
    virtual int AddJob(const char* path, bool* accepted, const char* extra, char* id_out,
                       int id_len, bool* keep_file) = 0;
    // Jobs whose state is waiting or processing.
    virtual int CountPendingJobs() = 0;
    // Thread records held by the type managers, running or not.
    virtual int CountThreadRecords() = 0;
    virtual bool AbortJob(const char* id) = 0;
    virtual bool ResumeJob(const char* id) = 0;
    // Command 8 after its first log line: removes the job from its type
    // manager and from the job list.
    virtual void RemoveJob(const char* id) = 0;
    // Command 4: sets the job's status flags and rewrites its status file.
    virtual void SetJobFlags(const char* id, int32_t flags) = 0;
    // Command 13: the job with that id, or at `index` when the id is empty.
    // False when there is no such job.
    virtual bool ReportJob(const char* id, int32_t index, BGTJobReport* report) = 0;
    // The host has quit: tells every worker to stop and waits at most
    // `milliseconds` for them.  True when no worker runs any more.
    virtual bool StopWorkers(int64_t milliseconds) = 0;

protected:
    ~BGTJobEngine() = default;
};

// Builds the job manager.  `wake` is the link's: the job manager hands it to
// its workers, through which they report the end of their jobs; it stays
// valid as long as the job manager lives.
typedef BGTJobEngine* (*BGTJobEngineFactory)(const BGTWake* wake);
