/*
 * Runs background jobs, one worker thread per job. BGTJobManager keeps the list of loaded jobs
 * under list_mutex_. It sends each request to a type manager chosen by job type: the consolidation
 * manager for consolidate and backup jobs, or a publish manager built through an optional factory.
 * Each type manager keeps a thread record per job under its own mutex_; the job manager takes
 * list_mutex_ before it calls in, so the type mutex is always taken second. A record whose thread
 * ended but was not yet joined moves to retired_ until joined. Workers that could not be ended
 * leave their record and job alive and raise a process-wide flag.
 */
#include "bgt_jobmanager.h"

#include <cstring>
#include <string>

#include "bgt_consolidate.h"
#include "bgt_hold.h"
#include "bgt_job_consolidate.h"
#include "bgt_job_io.h"
#include "bgt_log.h"

namespace {

// Milliseconds. EndThreads waits this long per join, so one stubborn worker can hold it for about
// 200 seconds before it gives up.
constexpr int64_t kJoinMs = 100000;

// Read once, when a BGTJobManager is built. A factory installed later has no effect on an existing
// job manager.
std::atomic<BGTPublishManagerFactory> g_publish_manager_factory{nullptr};
// Set by EndThreads when a worker outlived it, and not cleared anywhere in this code.
std::atomic<bool> g_workers_left{false};

// False, with the message the host's log has always shown, for a request
// that names no job.
bool HasJobId(const char* id) {
    // Every caller uses this check, so abort and resume requests without an id log this same line.
    if (id && *id) return true;
    LogLine("Failed to remove job, no job ID");
    return false;
}

// A record whose job was already deleted has a null job and so never matches.
bool SameId(const BGTJob* job, const char* id) { return job && id && strcmp(job->Id(), id) == 0; }

// Every type other than consolidate, including publish, is named "Backup Media".
const char* KindName(BGTJob* job) {
    return job->GetType() == BGT_JOB_TYPE_CONSOLIDATE ? "Consolidation" : "Backup Media";
}

// True when the job file's last known action is "publish" (the rule by
// which jobs are typed), for a file no job could be made of.
bool IsPublishJobFile(const char* path) {
    // Reads and parses the file a second time only to learn its type. The document is freed
    // straight after.
    xmlDocPtr doc = nullptr;
    if (BgtReadXmlFile(path, &doc) != BgtXmlRead::Ok) return false;
    BGTJobType type = BGTJobTypeOfDoc(doc);
    xmlFreeDoc(doc);
    return type == BGT_JOB_TYPE_PUBLISH;
}

// A resume point that names none of the job's files would pass over every
// file; it is dropped (and logged) so the job starts from its first file.
void CheckResumePoint(ConsolidateJob* job) {
    ConsolidateJobStatus* status = job->JobStatus();
    std::string shot, path;
    // An empty shot or path acts as a wildcard. For example, shot "S" with an empty path is kept
    // if any task has shot_uuid "S".
    status->GetResumePoint(&shot, &path);
    if (shot.empty() && path.empty()) return;
    for (const BGTConsolidateTaskDescr& task : job->Tasks()) {
        if ((shot.empty() || shot == task.shot_uuid) && (path.empty() || path == task.path)) return;
    }
    LogLine("Resume point <%s> matches no file of the job, starting from the first file, id <%s>",
            LogText(path).c_str(), LogText(job->Id()).c_str());
    status->ClearResumePoint();
}

// Prepares a consolidation job for a new worker and starts it; false (job set
// to error 18) when the thread could not start.
bool StartConsolidateWorker(bgt_thread_record* record, ConsolidateJob* job, bool restart, const char* name) {
    BGTJobStatus* status = job->Status();
    // The status is reset before the thread starts, so the worker never sees the error or flags
    // left by a previous run.
    status->SetState(BGT_JOB_WAITING);
    if (restart) status->SetProgress(0.0);
    CheckResumePoint(job);
    job->ApplyResumePoint();
    status->SetError(BGT_ERR_NONE, nullptr);
    status->SetFlags(0);
    // On a restart the pending abort request is kept as it stands; a first start clears it.
    record->group.abort_request.store(restart ? record->group.abort_request.load() : 0);
    // running is set before the thread starts. That way a check made while the worker is still
    // starting already sees it as running.
    record->group.running.store(1);
    // The worker gets the record's group, so the record must stay allocated until its thread is
    // joined. Hence the retired_ handling.
    record->thread_id = mp_start_thread(name, ConsolidateWorker, &record->group);
    if (record->thread_id < 0) {
        LogLine("Failed to start worker thread, job id <%s>", LogText(job->Id()).c_str());
        record->thread_id = -1;
        record->group.running.store(0);
        status->SetError(BGT_ERR_START_THREAD, nullptr);
        status->SetState(BGT_JOB_ERROR);
        return false;
    }
    return true;
}

}  // namespace

bool BGTJobWorkersLeftRunning() { return g_workers_left.load(); }

void BGTSetPublishManagerFactory(BGTPublishManagerFactory factory) { g_publish_manager_factory.store(factory); }

// ---------------------------------------------------------------------------
// BGTTypeManager
// ---------------------------------------------------------------------------

BGTTypeManager::BGTTypeManager(const BGTWake* wake, const BGTTypeManagerTexts& texts)
    : wake_(wake), mutex_(mp_new_mutex(0, 0)), texts_(texts) {}

// When workers outlived EndThreads, the mutex is kept too, so that their records and jobs stay
// usable.
BGTTypeManager::~BGTTypeManager() {
    // A record whose worker never ended stays alive with its job: the worker
    // may still use them until the process ends.
    if (!workers_left_) mp_delete_mutex(mutex_);
}

// Linear search. Callers hold mutex_.
bgt_thread_record* BGTTypeManager::FindRecord(const char* id) {
    for (bgt_thread_record* record : records_)
        if (SameId(record->group.job, id)) return record;
    return nullptr;
}

// A timeout of 0 only polls. A joined record is erased, and the index is not advanced, so the
// entry that slid into place is checked next.
void BGTTypeManager::ReapRetired(int64_t milliseconds) {
    for (uint32_t i = 0; i < retired_.count();) {
        bgt_thread_record* old = retired_[i];
        if (mp_join_thread(old->thread_id, milliseconds) != MP_JOIN_TIMEOUT) {
            delete old;
            retired_.erase(i);
        } else {
            ++i;
        }
    }
}

// Retired records are reaped first, so a thread that has just ended is not counted. *duplicate is
// set only when a record with this id exists.
bool BGTTypeManager::AlreadyHeld(BGTJob* job, bool* duplicate) {
    ReapRetired(0);
    if (!FindRecord(job->Id())) return false;
    LogLine("Job was already loaded, id <%s>", LogText(job->Id()).c_str());
    if (duplicate) *duplicate = true;
    return true;
}

// Returns null when records_.ensure(1) fails. The new record is not yet in records_; the caller
// adds it.
bgt_thread_record* BGTTypeManager::NewRecord(BGTJob* job) {
    if (!records_.ensure(1)) return nullptr;
    bgt_thread_record* record = new bgt_thread_record;
    record->group.wake = wake_;
    record->group.job = job;
    return record;
}

// Only the three final states return true; the caller then keeps the job without starting a
// worker. Any other state lets a worker start.
bool BGTTypeManager::EndedEarlier(BGTJob* job, const char* kind) {
    switch (job->Status()->GetState()) {
        case BGT_JOB_COMPLETED:
            LogLine("%s Job already completed, job id <%s>", kind, LogText(job->Id()).c_str());
            return true;
        case BGT_JOB_ABORTED:
            LogLine("%s Job was aborted previously, job id <%s>", kind, LogText(job->Id()).c_str());
            return true;
        case BGT_JOB_ERROR:
            LogLine("%s Job failed previously, job id <%s>", kind, LogText(job->Id()).c_str());
            return true;
        default: return false;
    }
}

// Null when the id is unknown or its worker still runs.
bgt_thread_record* BGTTypeManager::RecordToResume(const char* id) {
    bgt_thread_record* record = FindRecord(id);
    if (!record || record->group.running.load()) return nullptr;
    return RecordForRestart(record);
}

bgt_thread_record* BGTTypeManager::RecordForRestart(bgt_thread_record* record) {
    ReapRetired(0);
    // A negative thread_id means no thread needs joining, so the record can be reused as it is.
    if (record->thread_id < 0) return record;
    // The previous worker has cleared its running mark: it touches neither the
    // record nor the job any more, but its thread may still be finishing its
    // notice.  Join it when it has ended; otherwise give the new worker a
    // fresh record and keep the old one until its thread is joined.
    if (mp_join_thread(record->thread_id, 0) != MP_JOIN_TIMEOUT) {
        record->thread_id = -1;
        return record;
    }
    bgt_thread_record* fresh = new bgt_thread_record;
    fresh->group.wake = record->group.wake;
    fresh->group.job = record->group.job;
    fresh->group.abort_request.store(record->group.abort_request.load());
    // Returns true and the record stays retired only when push_back succeeds.
    if (!retired_.push_back(record)) {
        // No room to keep the old record: wait for its thread instead.
        mp_join_thread(record->thread_id, -1);
        delete fresh;
        record->thread_id = -1;
        return record;
    }
    // The fresh record takes the old one's slot, so FindRecord and the counts see it from now on.
    for (bgt_thread_record*& slot : records_)
        if (slot == record) slot = fresh;
    return fresh;
}

// Only raises the request. The worker notices it at its own pace, and the call returns before the
// job has stopped.
bool BGTTypeManager::AbortJob(const char* id) {
    BGTHold lock(mutex_);
    bgt_thread_record* record = FindRecord(id);
    if (!record) return false;
    record->group.abort_request.store(1);
    return true;
}

bool BGTTypeManager::RemoveJob(const char* id) {
    if (!HasJobId(id)) return false;
    BGTHold lock(mutex_);
    ReapRetired(0);
    bgt_thread_record* record = nullptr;
    uint32_t index = 0;
    for (uint32_t i = 0; i < records_.count(); ++i) {
        if (SameId(records_[i]->group.job, id)) {
            record = records_[i];
            index = i;
            break;
        }
    }
    // A job whose worker still runs is refused, as if it were not found.
    if (!record || record->group.running.load()) {
        LogLine("Failed to remove job <%s>: job not found", id);
        return false;
    }
    BGTJob* job = record->group.job;
    // The job and status files go first, then the files kept beside the job. Paths that come back
    // empty are skipped.
    file_delete(job->JobFilePath());
    file_delete(job->StatusFilePath());
    if (job->GetType() != BGT_JOB_TYPE_PUBLISH) {
        for (const std::string& beside : {BGTKeptEntriesPath(*job), BGTOwnCopiesPath(*job), BGTManifestsPath(*job)})
            if (!beside.empty()) file_delete(beside.c_str());
    }
    records_.erase(index);
    BGTDeleteJob(job);
    // The job is deleted, so the record's pointer is cleared before the record can sit in
    // retired_.
    record->group.job = nullptr;
    // A thread not yet joinable goes to retired_. If retired_ cannot take it, the code falls
    // through and waits for the thread before freeing the record.
    if (record->thread_id >= 0 && mp_join_thread(record->thread_id, 0) == MP_JOIN_TIMEOUT &&
        retired_.push_back(record))
        return true;
    if (record->thread_id >= 0) mp_join_thread(record->thread_id, -1);
    delete record;
    return true;
}

bool BGTTypeManager::EndThreads() {
    BGTHold lock(mutex_);
    bool result = true;
    while (!records_.empty()) {
        bgt_thread_record* record = records_[0];
        // Taken before any waiting, so the "exited" line is logged only for workers that had
        // already ended by themselves.
        bool ended_before = !record->group.running.load();
        if (record->thread_id >= 0 && record->group.running.load()) {
            // The worker gets one full wait to finish on its own. Only after that is it asked to
            // abort and given a second wait.
            mp_join_thread(record->thread_id, kJoinMs);
            if (record->group.running.load()) {
                record->group.abort_request.store(1);
                mp_join_thread(record->thread_id, kJoinMs);
            }
        }
        records_.erase(0);
        if (record->group.running.load()) {
            LogLine(texts_.end_failed, record->thread_id);
            LogLine(texts_.end_failed2, record->thread_id);
            result = false;
            workers_left_ = true;
            g_workers_left.store(true);
            continue;  // the record and its job stay alive for the worker
        }
        if (ended_before && record->thread_id >= 0) LogLine(texts_.ended, record->thread_id);
        // The thread may not join even though it no longer runs. The record is then kept in
        // retired_, but its job can be deleted now.
        if (record->thread_id >= 0 && mp_join_thread(record->thread_id, kJoinMs) == MP_JOIN_TIMEOUT) {
            // Its running mark is clear, so it no longer touches the job.
            retired_.push_back(record);
            BGTDeleteJob(record->group.job);
            record->group.job = nullptr;
            continue;
        }
        record->thread_id = -1;
        BGTDeleteJob(record->group.job);
        delete record;
    }
    // Each leftover retired record gets one more wait. Any that still do not join also count as
    // workers left behind.
    ReapRetired(kJoinMs);
    if (!retired_.empty()) {
        workers_left_ = true;
        g_workers_left.store(true);
    }
    return result;
}

bool BGTTypeManager::StopWorkers(int64_t milliseconds) {
    BGTHold lock(mutex_);
    // Every worker is told to abort before any join, so they all wind down at the same time under
    // one deadline.
    for (bgt_thread_record* record : records_) record->group.abort_request.store(1);
    int64_t frequency = mp_getclockfrequency();
    // Clock ticks. Example: a frequency of 1,000,000 gives 1000 ticks per millisecond, so 500 ms
    // puts the deadline 500,000 ticks ahead. If the first join takes 300 ms, the next one gets
    // 200.
    int64_t deadline = mp_getclock() + milliseconds * (frequency / 1000);
    bool all = true;
    for (bgt_thread_record* record : records_) {
        if (!record->group.running.load() || record->thread_id < 0) continue;
        int64_t left = (deadline - mp_getclock()) / (frequency / 1000);
        if (left < 0) left = 0;
        // A joined thread's id is set to -1, so later calls do not try to join it again.
        if (mp_join_thread(record->thread_id, left) == MP_JOIN_DONE) record->thread_id = -1;
        if (record->group.running.load()) all = false;
    }
    return all;
}

// Counts held records, including those of ended jobs. Retired records are not counted.
int BGTTypeManager::CountRecords() {
    BGTHold lock(mutex_);
    return static_cast<int>(records_.count());
}

// ---------------------------------------------------------------------------
// BGTConsolidateManager
// ---------------------------------------------------------------------------

BGTConsolidateManager::BGTConsolidateManager(const BGTWake* wake)
    : BGTTypeManager(wake, {"Background worker thread still running, failed to end thread id %i (consolidate)",
                             "Failed to end consolidation thread id %i",
                             "Consolidate: Background worker thread exited, id %i"}) {}

// Every worker is ended before the members are destroyed, so no thread keeps using a freed record.
BGTConsolidateManager::~BGTConsolidateManager() { EndThreads(); }

// *kept becomes true once the record is stored, even if the worker failed to start. The record
// then owns the job, and the caller must not delete it.
bool BGTConsolidateManager::AddJob(BGTJob* base, bool* kept, bool* duplicate) {
    *kept = false;
    if (duplicate) *duplicate = false;
    if (!base) return false;
    ConsolidateJob* job = static_cast<ConsolidateJob*>(base);
    BGTHold lock(mutex_);
    if (AlreadyHeld(job, duplicate)) return false;
    const char* kind = KindName(job);
    LogLine("Adding new %s Job to the queue, id <%s>", kind, LogText(job->Id()).c_str());
    bgt_thread_record* record = NewRecord(job);
    if (!record) return false;

    bool accepted = true;
    if (!EndedEarlier(job, kind)) {
        bool backup = job->GetType() == BGT_JOB_TYPE_BACKUP;
        // Only the thread name and log text differ between backup and consolidation; both run
        // ConsolidateWorker.
        accepted = StartConsolidateWorker(record, job, false, backup ? "BackupMedia-Process" : "Consolidate-Process");
        if (accepted)
            LogLine("Started %s, job id <%s>", backup ? "backing up media" : "consolidating",
                    LogText(job->Id()).c_str());
    }
    records_.push_back(record);
    *kept = true;
    return accepted;
}

bool BGTConsolidateManager::ResumeJob(const char* id) {
    BGTHold lock(mutex_);
    bgt_thread_record* record = RecordToResume(id);
    if (!record) return false;
    ConsolidateJob* job = static_cast<ConsolidateJob*>(record->group.job);
    // The restart resets progress to 0 and passes on any pending abort request, as
    // StartConsolidateWorker does on every restart.
    if (!StartConsolidateWorker(record, job, true, "Consolidate-Process")) return false;
    LogLine("Restarted consolidating, job id <%s>", LogText(job->Id()).c_str());
    return true;
}

// ---------------------------------------------------------------------------
// BGTJobManager
// ---------------------------------------------------------------------------

BGTJobManager::BGTJobManager(const BGTWake* wake)
    : wake_(wake), consolidate_(new BGTConsolidateManager(wake)), publish_(nullptr),
      list_mutex_(mp_new_mutex(0, 0)) {
    // With no factory installed, publish_ stays null, and publish jobs are refused with their file
    // kept.
    if (BGTPublishManagerFactory factory = g_publish_manager_factory.load()) publish_ = factory(wake);
}

BGTJobManager::~BGTJobManager() {
    // The type managers are destroyed first. Their destructors end the workers and delete the jobs
    // they hold, so list_ is cleared afterwards without deleting any job.
    if (consolidate_) consolidate_->DeletingDestructor(1);
    consolidate_ = nullptr;
    if (publish_) publish_->DeletingDestructor(1);
    publish_ = nullptr;
    mp_get_mutex(list_mutex_);
    list_.clear();
    mp_release_mutex(list_mutex_);
    mp_delete_mutex(list_mutex_);
}

// Linear search by id. Callers hold list_mutex_. When index is given, it receives the position.
BGTJob* BGTJobManager::FindJob(const char* id, uint32_t* index) {
    for (uint32_t i = 0; i < list_.count(); ++i) {
        if (SameId(list_[i].job, id)) {
            if (index) *index = i;
            return list_[i].job;
        }
    }
    return nullptr;
}

// Null for an unknown type, and for publish jobs when no publish manager exists.
BGTTypeManager* BGTJobManager::ManagerFor(BGTJob* job) {
    switch (job->GetType()) {
        case BGT_JOB_TYPE_CONSOLIDATE:
        case BGT_JOB_TYPE_BACKUP: return consolidate_;
        case BGT_JOB_TYPE_PUBLISH: return publish_;
        default: return nullptr;
    }
}

BGTTypeManager* BGTJobManager::ManagerOfJob(const char* id) {
    BGTJob* job = FindJob(id);
    return job ? ManagerFor(job) : nullptr;
}

int BGTJobManager::AddJob(const char* path, bool* accepted, const char* extra, char* id_out, int id_len,
                          bool* keep_file) {
    *accepted = false;
    if (keep_file) *keep_file = false;
    // The id buffer is emptied first, so an early return leaves no id from an earlier call.
    if (id_out && id_len > 0) id_out[0] = 0;
    if (!path || !*path) return BGT_JOB_TYPE_NONE;

    BGTJob* job = CreateJobFromFile(path, extra);
    if (!job) {
        // No job could be made from the file. A publish file is still recognized, so that it keeps
        // its name for another process instead of being treated as bad.
        if (!publish_ && IsPublishJobFile(path)) {
            // Recognised, but this process has no publish manager: the file
            // keeps its name for a process that can run it.
            LogLine("Publish jobs cannot be run by this background process, job file kept: %s", path);
            if (keep_file) *keep_file = true;
            return BGT_JOB_TYPE_PUBLISH;
        }
        LogLine("Failed to initialize new Job, file: %s", path);
        return BGT_JOB_TYPE_NONE;
    }
    // The type as the job file decides it before its job element is read:
    // a backup job still answers "consolidation" here.
    BGTJobType type = job->GetType();
    bool kept = false;
    bool duplicate = false;
    BGTTypeManager* manager = nullptr;
    if (type == BGT_JOB_TYPE_CONSOLIDATE || type == BGT_JOB_TYPE_BACKUP) {
        manager = consolidate_;
    } else if (type == BGT_JOB_TYPE_PUBLISH) {
        manager = publish_;
        if (!manager) {
            LogLine("Publish jobs cannot be run by this background process, job file kept: %s", path);
            if (keep_file) *keep_file = true;
        }
    }
    if (manager) {
        *accepted = job->LoadJobFile();
        // The job file is loaded fully only once a manager exists. A load failure leaves kept
        // false, so the job is deleted below.
        if (*accepted) *accepted = manager->AddJob(job, &kept, &duplicate);
    }
    // Not kept means nothing else owns the job, so it is deleted here. A duplicate keeps its file
    // because the loaded copy still uses it.
    if (!kept) {
        BGTDeleteJob(job);
        if (duplicate && keep_file) *keep_file = true;
        return type;
    }
    // Kept but not started (its worker could not start): the file stays.
    if (!*accepted && keep_file) *keep_file = true;
    if (id_out && id_len > 0) {
        // Example: id_len 8 and a 12-character id copy 7 bytes plus the terminator.
        size_t n = strnlen(job->Id(), static_cast<size_t>(id_len - 1));
        memcpy(id_out, job->Id(), n);
        id_out[n] = 0;
    }
    // list_mutex_ is taken only to append. The load and the manager's AddJob ran without it.
    BGTHold lock(list_mutex_);
    bgtjob_i entry;
    entry.job = job;
    list_.push_back(entry);
    return type;
}

int BGTJobManager::CountPendingJobs() {
    BGTHold lock(list_mutex_);
    int count = 0;
    for (const bgtjob_i& entry : list_) {
        // Only waiting and processing count. Completed, aborted and failed jobs still in the list
        // do not.
        int32_t state = entry.job->Status()->GetState();
        if (state == BGT_JOB_WAITING || state == BGT_JOB_PROCESSING) ++count;
    }
    return count;
}

// Reads each manager's count under that manager's own mutex; list_mutex_ is not taken.
int BGTJobManager::CountThreadRecords() {
    int count = consolidate_ ? consolidate_->CountRecords() : 0;
    if (publish_) count += publish_->CountRecords();
    return count;
}

bool BGTJobManager::AbortJob(const char* id) {
    if (!HasJobId(id)) return false;
    BGTHold lock(list_mutex_);
    // list_mutex_ is held while the type manager takes its own mutex, keeping the lock order list,
    // then type manager.
    BGTTypeManager* manager = ManagerOfJob(id);
    return manager && manager->AbortJob(id);
}

bool BGTJobManager::ResumeJob(const char* id) {
    if (!HasJobId(id)) return false;
    BGTHold lock(list_mutex_);
    BGTTypeManager* manager = ManagerOfJob(id);
    return manager && manager->ResumeJob(id);
}

void BGTJobManager::RemoveJob(const char* id) {
    if (!HasJobId(id)) return;
    BGTHold lock(list_mutex_);
    uint32_t index = 0;
    BGTJob* job = FindJob(id, &index);
    if (!job) return;
    BGTTypeManager* manager = ManagerFor(job);
    // The manager refuses a job whose worker runs; it then keeps its record and that record's job.
    if (manager) manager->RemoveJob(id);
    // The job leaves the list whatever its manager answered.
    list_.erase(index);
}

void BGTJobManager::SetJobFlags(const char* id, int32_t flags) {
    BGTHold lock(list_mutex_);
    // A null or empty id matches no job, so nothing changes.
    BGTJob* job = FindJob(id);
    if (!job) return;
    job->Status()->SetFlags(flags);
    job->WriteStatusFile();
}

bool BGTJobManager::ReportJob(const char* id, int32_t index, BGTJobReport* report) {
    BGTHold lock(list_mutex_);
    BGTJob* job = nullptr;
    if (!id || !*id) {
        // The index is used only when the id is empty. A negative index or one past the end gives
        // false.
        if (index >= 0 && static_cast<uint32_t>(index) < list_.count()) job = list_[index].job;
    } else {
        job = FindJob(id);
    }
    if (!job) return false;
    *report = BGTJobReport();
    BGTJobType type = job->GetType();
    if (type == BGT_JOB_TYPE_CONSOLIDATE || type == BGT_JOB_TYPE_BACKUP) {
        const BGTConsolidateJobDescr& d = static_cast<ConsolidateJob*>(job)->Descr();
        report->name = d.construct_name;
        // Backup jobs leave construct_uuid empty.
        if (type == BGT_JOB_TYPE_CONSOLIDATE) report->construct_uuid = d.construct_uuid;
        report->destination = d.destination_path;
        report->bytes_to_copy = static_cast<uint64_t>(d.bytes_to_copy);
    } else if (type == BGT_JOB_TYPE_PUBLISH && publish_) {
        publish_->DescribeJob(job, report);
    }
    report->job_id = job->Id();
    BGTJobStatus* status = job->Status();
    report->message = status->GetMessage();
    report->flags = status->GetFlags();
    report->state = static_cast<uint32_t>(status->GetState());
    report->progress = status->GetProgress();
    report->timestamp = status->GetTimestamp();
    report->job_type = static_cast<uint32_t>(type);
    return true;
}

bool BGTJobManager::StopWorkers(int64_t milliseconds) {
    bool stopped = consolidate_ ? consolidate_->StopWorkers(milliseconds) : true;
    // Each manager gets the full time, so the whole call can wait up to twice milliseconds.
    if (publish_ && !publish_->StopWorkers(milliseconds)) stopped = false;
    return stopped;
}

// Matches BGTJobEngineFactory, so it can be installed as the factory the command loop uses to
// create the job manager.
BGTJobEngine* BGTCreateJobManager(const BGTWake* wake) { return new BGTJobManager(wake); }
