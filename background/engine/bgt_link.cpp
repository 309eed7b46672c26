/*
 * Serves the host over one shared memory record and two named events, Start and Done. ShMem opens
 * the mapping and the events. BGTMemShare adds a count of notices, by which a worker thread asks
 * the command loop to handle a job's end and may wait until it has been handled. BGTManager runs
 * the command loop: it waits on Start, takes the pending notices, reads the request flags with
 * acquire ordering, and handles job ends and host commands under the command mutex. It then clears
 * the request and sets Done. The job engine comes from the installed factory on the first INIT and
 * is deleted when the loop ends, or after a quit once its workers have stopped.
 */
#include "bgt_link.h"

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bgt_delete_self.h"
#include "bgt_hold.h"
#include "bgt_jobmanager.h"
#include "bgt_link_sync.h"
#include "bgt_process.h"

namespace {

// Null until BGTSetJobEngineFactory is called; while it is null, CommandInit makes no engine and
// leaves job files untouched.
BGTJobEngineFactory g_engine_factory = nullptr;

// The wake the link hands to the job manager: a worker whose job has ended
// posts its notice to the command loop, when the host's record is mapped.
bool NotifyLinkFromWorker(void* context) {
    // The context is the BGTManager whose constructor filled the wake. The result is false when no
    // record is mapped, or when the notice was not handled within the wait.
    BGTManager* link = static_cast<BGTManager*>(context);
    return link->HasView() && link->NotifyMainLoop();
}

// The request's `flags` word, read and written atomically: the host writes it
// last, so a marked request is a complete one.
std::atomic_ref<uint32_t> FlagsOf(BGTRequestBlock* request) {
    // The address is taken through offsetof, so the atomic view covers exactly the bytes the host
    // writes last.
    return std::atomic_ref<uint32_t>(
        *reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(request) + offsetof(BGTRequestBlock, flags)));
}

// A text field written by the host, read within its width.
std::string HostText(const char* field, size_t width) {
    // strnlen stops at `width`, so a field with no terminator gives `width` characters and no
    // more.
    return std::string(field, strnlen(field, width));
}

// Writes a text into a field of `width` bytes, cut to width - 1 characters.
void PutText(char* field, size_t width, const std::string& text) {
    // `width` must be at least 1, because width - 1 is the room left for text. Example: width 4
    // and "abcdef" copy "abc" and put the terminator at index 3.
    size_t length = text.size() < width - 1 ? text.size() : width - 1;
    memcpy(field, text.data(), length);
    field[length] = 0;
}

// Names the job type that AddJob returns, for the refusal message; type 0 (no job could be made of
// the file) falls to "Unknown".
const char* JobTypeName(int type) {
    switch (type) {
    case 1: return "Consolidate";
    case 2: return "Publish";
    case 3: return "BackupMedia";
    default: return "Unknown";
    }
}

// An unset or empty variable both give the fallback.
std::string FromSetting(const char* setting, const char* fallback) {
    const char* value = getenv(setting);
    return value && *value ? std::string(value) : std::string(fallback);
}

}  // namespace

void BGTSetJobEngineFactory(BGTJobEngineFactory factory) { g_engine_factory = factory; }
BGTJobEngineFactory BGTGetJobEngineFactory() { return g_engine_factory; }

// The environment can override the link name and the guard name.
std::string BGTLinkName() { return FromSetting(BGT_LINK_NAME_SETTING, BGT_LINK_NAME); }
std::string BGTGuardName() { return FromSetting(BGT_GUARD_NAME_SETTING, BGT_GUARD_NAME); }

// ---------------------------------------------------------------------------
// ShMem
// ---------------------------------------------------------------------------

ShMem::ShMem(const char* link_name) : name_(link_name ? link_name : "") {
    // The names are kept because RemoveEventsMadeHere removes the events by name after they are
    // closed.
    start_name_ = StartEventName();
    done_name_ = DoneEventName();
    bool existed = true;
    // `existed` tells whether another process made the event first. When Start cannot be opened,
    // Done is not tried and both made flags stay unset.
    if (!start_.create_or_open(start_name_.c_str(), &existed)) {
        ConsoleLine("ShMem: Failed to create event: %d", errno);
        return;
    }
    made_start_ = !existed;
    existed = true;
    if (!done_.create_or_open(done_name_.c_str(), &existed))
        ConsoleLine("ShMem: Failed to create event: %d", errno);
    else
        made_done_ = !existed;
}

void ShMem::RemoveEventsMadeHere() {
    // The names stay until removed; a host that comes later makes its own.
    if (made_start_) korvos::NamedEvent::remove(start_name_.c_str());
    if (made_done_) korvos::NamedEvent::remove(done_name_.c_str());
    // Cleared so that a second call removes nothing.
    made_start_ = made_done_ = false;
}

// Runs the destructor and frees the object only when bit 0 of `flags` is set, the same contract as
// the type managers' slot 0.
void* ShMem::DeletingDestructor(unsigned int flags) {
    this->~ShMem();
    if (flags & 1) ::operator delete(static_cast<void*>(this));
    return this;
}

void* BGTMemShare::DeletingDestructor(unsigned int flags) {
    this->~BGTMemShare();
    if (flags & 1) ::operator delete(static_cast<void*>(this));
    return this;
}

void* BGTManager::DeletingDestructor(unsigned int flags) { return BgtDeleteSelf(this, flags); }

// The mapping is closed first and the pointers into it are then nulled, so nothing keeps an
// address into the unmapped view.
ShMem::~ShMem() {
    mapping_.close();
    view_ = nullptr;
    reply_ = nullptr;
    start_.close();
    done_.close();
}

// snprintf cuts the name to 255 characters.
static std::string FormatName(const char* pattern, const std::string& link) {
    char text[256];
    snprintf(text, sizeof(text), pattern, link.c_str());
    return text;
}

std::string ShMem::MappingName() const { return FormatName("Local\\ShMem_%s", name_); }
std::string ShMem::StartEventName() const { return FormatName("ShMem_%s_Start", name_); }
std::string ShMem::DoneEventName() const { return FormatName("ShMem_%s_Done", name_); }

// On failure view_ stays null; GetCommand, NotifyMainLoop and RunCommandLoop all test for that.
bool ShMem::Open() {
    if (!mapping_.open(MappingName().c_str(), BGT_RECORD_SIZE)) {
        ConsoleLine("ShMem: Could not open file mapping object: %d", mapping_.last_error());
        return false;
    }
    if (!mapping_.data()) {
        ConsoleLine("ShMem: Could not map view of file: %d", mapping_.last_error());
        return false;
    }
    view_ = static_cast<BGTRequestBlock*>(mapping_.data());
    // The reply block starts right after the request block, inside the BGT_RECORD_SIZE bytes that
    // were mapped.
    reply_ = reinterpret_cast<BGTReplyBlock*>(reinterpret_cast<char*>(view_) + BGT_REQUEST_SIZE);
    return true;
}

// ---------------------------------------------------------------------------
// BGTMemShare
// ---------------------------------------------------------------------------

BGTMemShare::BGTMemShare(const char* link_name) : ShMem(link_name) {
    // Guards the notice counts and the closed mark, which worker threads and the command loop
    // share.
    notice_mutex_ = mp_new_mutex(0, 0);
}

BGTMemShare::~BGTMemShare() {
    // Only a side that is not the host zeroes the reserved bytes of the request block when it
    // goes.
    if (!host_side_ && view_) {
        memset(reinterpret_cast<char*>(view_) + offsetof(BGTRequestBlock, reserved), 0, sizeof(view_->reserved));
    }
    mp_delete_mutex(notice_mutex_);
}

uint32_t BGTMemShare::GetCommand() const { return view_ ? view_->command : 0; }

// Posts one notice and sets Start, then waits until the loop has acknowledged this notice's
// ticket. Example: with 3 notices posted this one is ticket 4, and the wait ends once AckNotices
// brings the handled count to 4. After CloseNotices it returns false without posting anything.
bool BGTMemShare::NotifyMainLoop() {
    if (!view_) return false;
    mp_get_mutex(notice_mutex_);
    if (notices_closed_) {
        mp_release_mutex(notice_mutex_);
        return false;
    }
    // Counting the notice and setting Start under the notice mutex lets the
    // loop absorb exactly the Start signals that notices gave.
    uint64_t ticket = ++notices_posted_;
    BGTLinkNoteSet(start_name_);
    if (start_.is_open() && !start_.set()) ConsoleLine("ShMem: Error in SetEvent: %d", errno);
    bool handled = false;
    if (!never_wait_.load()) {
        int64_t frequency = mp_getclockfrequency();
        // The deadline is counted in clock ticks. Example: with a frequency of 10,000,000 and
        // notice_wait_ms_ of 500, it lies 500 * 10,000 = 5,000,000 ticks ahead.
        int64_t deadline = mp_getclock() + notice_wait_ms_ * (frequency / 1000);
        while (notices_handled_ < ticket && !notices_closed_) {
            int64_t left = deadline - mp_getclock();
            if (left <= 0) break;
            // Converts the ticks left into nanoseconds. Example: 2,500,000 ticks at 10 MHz give
            // 250,000,000 ns. The wait is at least 1 ns, and notify_all in AckNotices or
            // CloseNotices ends it early.
            int64_t nanoseconds = static_cast<int64_t>(static_cast<double>(left) * 1e9 / static_cast<double>(frequency));
            NoticeLock held{notice_mutex_};
            notice_cond_.wait_for(held, std::chrono::nanoseconds(nanoseconds > 0 ? nanoseconds : 1));
        }
        handled = notices_handled_ >= ticket;
        if (!handled && !notices_closed_) {
            ConsoleLine("ShMem: WaitForDone timeout");
            // After one timeout, later notices are posted without any wait; nothing here clears
            // the mark again.
            never_wait_.store(true);
        }
    }
    mp_release_mutex(notice_mutex_);
    return handled;
}

uint64_t BGTMemShare::NoticesHandled() {
    mp_get_mutex(notice_mutex_);
    uint64_t count = notices_handled_;
    mp_release_mutex(notice_mutex_);
    return count;
}

// Returns the notices posted since the last take and marks them taken. The loop passes that count
// to AckNotices once it has handled them.
uint64_t BGTMemShare::TakeNotices() {
    mp_get_mutex(notice_mutex_);
    uint64_t count = notices_posted_ - notices_taken_;
    notices_taken_ = notices_posted_;
    // Every notice counted here has set Start already; absorb the signal that
    // may still stand so that it does not start an empty pass.  A host's
    // signal absorbed with it belongs to a request that is complete and is
    // served in this pass.
    if (count && start_.is_open() && start_.wait(0) == korvos::NamedEvent::SIGNALED) BGTLinkNoteWaited(start_name_);
    mp_release_mutex(notice_mutex_);
    return count;
}

// Moves the handled count forward and wakes every worker waiting in NotifyMainLoop, so each one
// can compare its ticket again.
void BGTMemShare::AckNotices(uint64_t count) {
    if (!count) return;
    mp_get_mutex(notice_mutex_);
    notices_handled_ += count;
    notice_cond_.notify_all();
    mp_release_mutex(notice_mutex_);
}

// Closing makes waiting workers give up and makes later NotifyMainLoop calls return false without
// setting Start.
void BGTMemShare::CloseNotices() {
    mp_get_mutex(notice_mutex_);
    notices_closed_ = true;
    notice_cond_.notify_all();
    mp_release_mutex(notice_mutex_);
}

// ---------------------------------------------------------------------------
// BGTManager
// ---------------------------------------------------------------------------

BGTManager::BGTManager(const char* link_name) : BGTMemShare(link_name) {
    // Workers reach the command loop through this wake, with this manager as the context.
    wake_.notify = NotifyLinkFromWorker;
    wake_.context = this;
    command_mutex_ = mp_new_mutex(0, 0);
    // When Open fails, view_ stays null and RunCommandLoop returns at once.
    Open();
}

BGTManager::~BGTManager() {
    // Closing the notices first releases any worker still waiting in NotifyMainLoop before the
    // engine is deleted.
    CloseNotices();
    if (engine_) engine_->DeletingDestructor(1);
    engine_ = nullptr;
    mp_delete_mutex(command_mutex_);
}

// The engine is deleted only when its workers stopped within the time given; otherwise it is kept
// and the result is false.
bool BGTManager::StopWorkersAfterQuit(int64_t milliseconds) {
    if (!engine_) return true;
    if (!engine_->StopWorkers(milliseconds)) return false;
    if (engine_) engine_->DeletingDestructor(1);
    engine_ = nullptr;
    return true;
}

// After a quit, a failure to stop the workers counts as workers left running. Otherwise the job
// manager's own record of workers that outlived it decides.
bool BGTManager::WorkersLeftRunning(int64_t milliseconds) {
    if (ended_by_quit_ && !StopWorkersAfterQuit(milliseconds)) return true;
    return BGTJobWorkersLeftRunning();
}

// Zeroing the flags unmarks the record, so no later pass serves this request again.
void BGTManager::ClearRequest() {
    // command and flags as one 64-bit zero
    memset(view_, 0, sizeof(view_->command) + sizeof(view_->flags));
    view_->job_id[0] = 0;
    view_->extra[0] = 0;
    view_->job_index = 0;
}

void BGTManager::ClearAnswer() {
    view_->message[0] = 0;
    view_->value = 0;
}

std::string BGTManager::AnswerJobCommand() {
    ClearAnswer();
    return HostText(view_->job_id, BGT_SHM_JOB_ID_LEN);
}

void BGTManager::RunCommandLoop() {
    if (!view_) return;
    for (;;) {
        if (start_.is_open()) {
            // May return SIGNALED from the spin in WaitForStart without taking the Start signal.
            korvos::NamedEvent::WaitResult waited = WaitForStart();
            if (waited == korvos::NamedEvent::SIGNALED) {
                BGTLinkNoteWaited(start_name_);
            } else if (waited == korvos::NamedEvent::TIMEOUT) {
                ConsoleLine("ShMem: WaitForStart timeout");
            } else if (waited == korvos::NamedEvent::FAILED) {
                ConsoleLine("ShMem: Error in WaitForSingleObject: %d", errno);
                mp_timedwait(1000000);
            }
        } else {
            // Without a Start event the loop looks for work every millisecond.
            mp_timedwait(1000000);
        }

        // Taken before the flags are read, so each notice counted here is handled in this pass.
        uint64_t notices = TakeNotices();
        // Only a request marked by the host (or as a worker's notice) is
        // served: the host writes the flags last, so a marked request is
        // complete, while an unmarked record may be one being written.
        uint32_t flags = FlagsOf(view_).load(std::memory_order_acquire);
        // A request carrying neither mark is treated as command 0 and only the notices are served.
        bool marked = (flags & (BGT_FLAG_FROM_WORKER | BGT_FLAG_FROM_HOST)) != 0;
        uint32_t command = marked ? view_->command : 0;

        // A quit acknowledges the notices it took and closes notices. It marks ended_by_quit_ so
        // that WorkersLeftRunning stops the workers later, and it answers with Done without
        // deleting the engine.
        if (marked && command == BGT_CMD_HOST_QUIT) {
            LogLine("KORVANE Product Suite has quit!");
            AckNotices(notices);
            CloseNotices();
            ended_by_quit_ = true;
            BGTLinkNoteSet(done_name_);
            if (done_.is_open() && !done_.set()) ConsoleLine("ShMem: Error in SetEvent: %d", errno);
            return;
        }

        bool end_loop = false;
        {
            // Held for one request, also when a handler throws.
            BGTHold lock(command_mutex_);
            // Once a notice has ended the loop the others have nothing left to do.
            for (uint64_t i = 0; i < notices && !end_loop; ++i) {
                if (HandleJobEnded()) end_loop = true;
            }
            AckNotices(notices);
            if (marked) {
                // A worker's request means a job ended, and is handled only if the loop is not
                // ending already. Zeroing the local flags keeps the host branch from also serving
                // the same record.
                if (flags & BGT_FLAG_FROM_WORKER) {
                    if (command == BGT_CMD_JOB_ENDED && !end_loop && HandleJobEnded()) end_loop = true;
                    ClearRequest();
                    flags = 0;
                }
                if (flags & BGT_FLAG_FROM_HOST) {
                    if (HandleHostCommand(command)) end_loop = true;
                    ClearRequest();
                }
            }
        }
        // Done is set only for a marked request, so a pass woken only by notices never answers the
        // host.
        if (marked) BGTLinkNoteSet(done_name_);
        if (marked && done_.is_open() && !done_.set()) ConsoleLine("ShMem: Error in SetEvent: %d", errno);

        if (end_loop) {
            // The notices are closed before the engine is deleted, so no worker stays blocked on a
            // loop that is gone.
            CloseNotices();
            if (engine_) engine_->DeletingDestructor(1);
            engine_ = nullptr;
            return;
        }
    }
}

// Spins on the flags for kStartSpinMicroseconds, then waits on Start with no time limit.
korvos::NamedEvent::WaitResult BGTManager::WaitForStart() {
    // A host sends its requests in bursts (a progress poll asks for every
    // job): watch the record's flags for a short while before sleeping on
    // Start.  A marked request is complete (the host writes the flags last)
    // and is served at once; its Start signal, which comes after, then finds
    // the record idle and is not answered a second time.
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kStartSpinMicroseconds);
    while (std::chrono::steady_clock::now() < until) {
        if (FlagsOf(view_).load(std::memory_order_acquire) & (BGT_FLAG_FROM_WORKER | BGT_FLAG_FROM_HOST))
            return korvos::NamedEvent::SIGNALED;
    }
    korvos::NamedEvent::WaitResult waited = start_.wait(-1);
    return waited;
}

// True ends the command loop. With no engine the loop always ends; with one, it ends only when a
// shutdown is pending and no jobs are left.
bool BGTManager::HandleJobEnded() {
    if (!engine_) {
        LogLine("Shutting down background tasks process ....");
        return true;
    }
    if (!shutdown_pending_) return false;
    if (engine_->CountPendingJobs() == 0) {
        LogLine("Shutting down background tasks process ....");
        return true;
    }
    LogLine("KORVANE Product Suite background tasks process is left running (still consolidating or uploading)....");
    return false;
}

// Returns true only for a shutdown that can happen now. SET_FLAGS and THREAD_COUNT leave the
// answer fields as they are.
bool BGTManager::HandleHostCommand(uint32_t command) {
    switch (command) {
    case BGT_CMD_INIT:
        ClearAnswer();
        CommandInit();
        return false;
    case BGT_CMD_LOG_ERROR:
        LogLine("Error: %s", HostText(view_->message, BGT_SHM_MESSAGE_LEN).c_str());
        ClearAnswer();
        return false;
    case BGT_CMD_SET_FLAGS:
        if (engine_) engine_->SetJobFlags(HostText(view_->job_id, BGT_SHM_JOB_ID_LEN).c_str(), view_->value);
        return false;
    case BGT_CMD_ADD_JOB:
        ClearAnswer();
        if (engine_) CommandAddJob();
        return false;
    case BGT_CMD_ABORT_JOB: {
        std::string id = AnswerJobCommand();
        LogLine("Aborting job, id <%s>", LogText(id).c_str());
        if (engine_) engine_->AbortJob(id.c_str());
        return false;
    }
    case BGT_CMD_RESUME_JOB: {
        std::string id = AnswerJobCommand();
        LogLine("Resuming/restarting job, id <%s>", LogText(id).c_str());
        if (engine_) engine_->ResumeJob(id.c_str());
        return false;
    }
    case BGT_CMD_REMOVE_JOB: {
        std::string id = AnswerJobCommand();
        if (id.empty()) {
            LogLine("Failed to remove job, no job ID");
            return false;
        }
        LogLine("Removing job, id <%s>", LogText(id).c_str());
        if (engine_) engine_->RemoveJob(id.c_str());
        return false;
    }
    // With no engine, or with no pending jobs, the process shuts down at once. Otherwise the
    // shutdown waits in HandleJobEnded until the last job has ended.
    case BGT_CMD_SHUTDOWN:
        ClearAnswer();
        if (engine_) {
            LogLine("KORVANE Product Suite requested us to shut down the background tasks process ....");
            int pending = engine_->CountPendingJobs();
            if (pending > 0) {
                LogLine("Background tasks process is left running, there are %i pending jobs", pending);
                shutdown_pending_ = true;
                return false;
            }
        }
        LogLine("Shutting down background tasks process ....");
        return true;
    case BGT_CMD_CANCEL_SHUTDOWN:
        if (engine_) {
            if (shutdown_pending_) LogLine("Aborted shutdown of KORVANE Product Suite background tasks process");
            shutdown_pending_ = false;
        }
        return false;
    case BGT_CMD_THREAD_COUNT:
        if (engine_) reply_->thread_records = static_cast<uint32_t>(engine_->CountThreadRecords());
        return false;
    case BGT_CMD_QUERY_JOB:
        ClearAnswer();
        if (engine_) CommandQuery();
        return false;
    default:
        // Command 9 from the host, and codes outside 1 to 13: cleared only.
        return false;
    }
}

// The host sends the base folder in job_id and its version in extra. A second INIT resets the
// folders and a pending shutdown, then scans again.
void BGTManager::CommandInit() {
    static const char kRule[] = "========================================";
    LogLine("%s", kRule);
    LogLine("KORVANE Product Suite Version: %s", HostText(view_->extra, BGT_SHM_EXTRA_LEN).c_str());
    LogLine("%s", kRule);
    shutdown_pending_ = false;

    std::string folder = HostText(view_->job_id, BGT_SHM_JOB_ID_LEN);
    base_folder_[0] = jobs_folder_[0] = logs_folder_[0] = 0;
    if (folder.empty()) {
        LogLine("Failed to initialize background tasks process: no parameters received.");
        return;
    }
    std::string base = folder;
    // Only base_folder_ loses a trailing separator. Example: "D:\\work\\" gives the base
    // "D:\\work", while jobs and logs are built from the folder as it was received.
    if (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
    std::string jobs = folder + "/Jobs";
    std::string logs = folder + "/logs";
    // Only the jobs path is checked for length before anything is stored, so on refusal all three
    // folders stay empty.
    if (jobs.size() >= sizeof(jobs_folder_)) {
        // A cut path would name another folder, whose files the scan renames.
        LogLine("Failed to initialize background tasks process: base folder too long: %s", folder.c_str());
        return;
    }
    PutText(base_folder_, sizeof(base_folder_), base);
    PutText(jobs_folder_, sizeof(jobs_folder_), jobs);
    PutText(logs_folder_, sizeof(logs_folder_), logs);

    // The engine is made once, on the first INIT after a factory is installed; later INITs reuse
    // it.
    if (!engine_ && g_engine_factory) engine_ = g_engine_factory(&wake_);
    // Without a job manager there is nobody to hand job files to: they are
    // left as they are for a later run.
    if (!engine_ || !jobs_folder_[0]) return;

    LogLine("Scanning for jobs in directory <%s>", jobs_folder_);
    dir_list* files = flist_findfiles(jobs_folder_, "*.job", false, 0);
    int count = files ? files->count : 0;
    if (count >= 1) LogLine("Found %i job%s", count, count == 1 ? "" : "s");
    bool failed = false;
    for (int i = 0; i < count; ++i) {
        const char* path = files->files[i];
        LogLine("    Job file: %s", path);
        bool accepted = false;
        bool keep_file = false;
        int type = engine_->AddJob(path, &accepted, nullptr, nullptr, 0, &keep_file);
        // A file is renamed to .corrupt only when the engine neither accepted it nor asked for it
        // to be kept. A publish job with no publish manager installed keeps its name.
        if ((type == 0 || !accepted) && !keep_file) {
            failed = true;
            LogLine("Failed to load Background Job. File is corrupt or contains unsupported characters. See logfile 'bgprocess.log'");
            std::string corrupt = std::string(path) + ".corrupt";
            file_move(path, corrupt.c_str(), false);
        }
    }
    if (files) flist_delete(files);
    if (failed && count > 1) LogLine("Not all jobs were loaded successfully. Directory: %s ", jobs_folder_);
}

// For ADD_JOB the host sends the job file's path in the job_id field.
void BGTManager::CommandAddJob() {
    reply_->job_id[0] = 0;
    std::string path = HostText(view_->job_id, BGT_SHM_JOB_ID_LEN);
    std::string extra = HostText(view_->extra, BGT_SHM_EXTRA_LEN);
    char id[BGT_SHM_JOB_ID_LEN] = {};
    bool accepted = false;
    bool keep_file = false;
    int type = engine_->AddJob(path.c_str(), &accepted, extra.c_str(), id, sizeof(id), &keep_file);
    // Forced termination, so PutText never reads past the id buffer whatever AddJob wrote into it.
    id[sizeof(id) - 1] = 0;
    PutText(reply_->job_id, BGT_SHM_JOB_ID_LEN, id);
    if (!accepted) {
        snprintf(view_->message, BGT_SHM_MESSAGE_LEN, "Failed to add/start new Job of type '%s': %s.",
                 JobTypeName(type), path.c_str());
    }
}

void BGTManager::CommandQuery() {
    std::string id = HostText(view_->job_id, BGT_SHM_JOB_ID_LEN);
    BGTJobReport report;
    // A failed report is replaced by an empty one, so no stale values reach the host.
    if (!engine_->ReportJob(id.c_str(), view_->job_index, &report)) report = BGTJobReport();
    PutText(reply_->name, BGT_SHM_NAME_LEN, report.name);
    PutText(reply_->construct_uuid, BGT_SHM_UUID_LEN, report.construct_uuid);
    PutText(reply_->job_id, BGT_SHM_JOB_ID_LEN, report.job_id);
    // The message and the flags go into the request block; every other answer goes into the reply
    // block.
    PutText(view_->message, BGT_SHM_MESSAGE_LEN, report.message);
    view_->value = report.flags;
    PutText(reply_->destination, BGT_SHM_DESTINATION_LEN, report.destination);
    reply_->pending_jobs = static_cast<uint32_t>(engine_->CountPendingJobs());
    reply_->thread_records = static_cast<uint32_t>(engine_->CountThreadRecords());
    reply_->state = report.state;
    reply_->progress = report.progress;
    reply_->timestamp = report.timestamp;
    reply_->job_type = report.job_type;
    reply_->bytes_to_copy = report.bytes_to_copy;
}
