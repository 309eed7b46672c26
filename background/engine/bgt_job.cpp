/*
 * Keeps job records: the error texts, the state words, and loading a job file into a
 * ConsolidateJob or a publish job made by a registered factory. It also reads and writes the
 * status file that carries a job's state between runs. BGTJobStatus locks its own mutex for each
 * getter and setter, so two separate reads are not one snapshot. BGTJob holds its own mutex across
 * a whole status-file read or write. LoadJobFile reads the settings and job elements first, then
 * ReadStatusFile restores the state, error and timestamp; a written status file replaces the old
 * one whole.
 */
#include "bgt_job.h"

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "bgt_delete_self.h"
#include "bgt_hold.h"
#include "bgt_job_consolidate.h"
#include "bgt_job_io.h"
#include "bgt_log.h"
#include "korvservices/tstamp.h"

// Indexed by error code; entry 0 belongs to BGT_ERR_NONE. SetError uses an entry as the default
// message when it is given no text.
const char* const BGTJobErrorText[BGT_JOB_ERROR_COUNT] = {
    "",
    "Generic error",
    "Checksum mismatch (files do not match)",
    "Failed to open file",
    "Failed to create file",
    "Failed to read file",
    "Malformed filename",
    "Failed to create directory",
    "No source filename specified",
    "Destination file already exists",
    "Failed to write to file",
    "Source and destination filenames are identical",
    "Failed to rename file",
    "Number of write_buffers must be identical to the number of destination files!",
    "Can't copy more than 16 files in parallel",
    "No destination filename specified",
    "Failed to delete file",
    "Failed to write Init XML file",
    "Failed to start Job in thread",
    "Failed to create HTTP socket",
    "Failed to parse Publisher XML file. File might be corrupt",
    "XML memory allocation error",
    "Received unexpected response from KORVANE Vellora Server",
    "Received incomplete XML document from KORVANE Vellora Server",
    "Login credentials verification failed",
    "Failed to write to XML file",
    "Memory allocation error",
    "failed to upload publication",
    "Not enough free storage to publish. Contact Korvane to increase the Channel quota.",
    "Login credentials verification failed",
    "Failed to transfer XML document to buffer",
    "Received unexpected response",
    "Failed to activate the publication: no response from server",
    "Publication cannot be updated, the Web app does not hold any record of it",
};

namespace {

// Entry i is the word of state i, from 0 up to BGT_JOB_PROCESSING; both BGTJobStateWord and
// BGTJobStateFromWord index the array directly.
const char* const kStateWords[] = {"completed", "error", "aborted", "waiting", "processing"};

// Stored and loaded atomically, so registering from one thread does not race with another thread's
// lookup. Null means none is registered.
std::atomic<BGTPublishJobFactory> g_publish_factory{nullptr};
std::atomic<BGTStatusFileHook> g_status_file_hook{nullptr};

// A whole decimal integer (optional sign, blanks around); false otherwise.
bool ParseDecimal(const std::string& text, int32_t* value) {
    const char* s = text.c_str();
    char* end = nullptr;
    // strtol sets errno only on failure, so a stale ERANGE must be cleared first.
    errno = 0;
    long v = strtol(s, &end, 10);
    if (end == s || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
    while (*end == ' ' || *end == '\t') ++end;
    if (*end) return false;
    *value = static_cast<int32_t>(v);
    return true;
}

}  // namespace

const char* BGTJobStateWord(int32_t state) {
    // A negative state, or one above BGT_JOB_PROCESSING, gives "unknown".
    return state >= 0 && state <= BGT_JOB_PROCESSING ? kStateWords[state] : "unknown";
}

// Compared without regard to case, so "Completed" is accepted. On false, state is left untouched.
bool BGTJobStateFromWord(const char* word, BGTJobState* state) {
    if (!word) return false;
    for (int i = 0; i <= BGT_JOB_PROCESSING; ++i) {
        if (strcasecmp(word, kStateWords[i]) == 0) {
            *state = static_cast<BGTJobState>(i);
            return true;
        }
    }
    return false;
}

// Matching ignores case; "backup" is a type of its own, although CreateJobFromFile builds it as a
// ConsolidateJob too.
BGTJobType BGTJobTypeFromAction(const char* action) {
    if (!action) return BGT_JOB_TYPE_NONE;
    if (strcasecmp(action, "copy") == 0) return BGT_JOB_TYPE_CONSOLIDATE;
    if (strcasecmp(action, "backup") == 0) return BGT_JOB_TYPE_BACKUP;
    if (strcasecmp(action, "publish") == 0) return BGT_JOB_TYPE_PUBLISH;
    return BGT_JOB_TYPE_NONE;
}

// Every lumeth element and job element is scanned, and the last recognised action wins. A job
// element with an unknown action does not reset a type already found; doc must not be null.
BGTJobType BGTJobTypeOfDoc(xmlDocPtr doc) {
    BGTJobType type = BGT_JOB_TYPE_NONE;
    for (xmlNode* top = doc->children; top; top = top->next) {
        if (!BgtXmlNameIs(top, "lumeth")) continue;
        for (xmlNode* job = top->children; job; job = job->next) {
            std::string action;
            if (!BgtXmlNameIs(job, "job") || !BgtXmlAttr(job, "action", &action)) continue;
            BGTJobType t = BGTJobTypeFromAction(action.c_str());
            if (t != BGT_JOB_TYPE_NONE) type = t;
        }
    }
    return type;
}

// ---------------------------------------------------------------------------
// BGTJobStatus
// ---------------------------------------------------------------------------

BGTJobStatus::BGTJobStatus() : mutex_(mp_new_mutex(0, 0)) {}

BGTJobStatus::~BGTJobStatus() { mp_delete_mutex(mutex_); }

// The template is instantiated with this class's own type, so it runs this class's destructor; bit
// 0 of flags also frees the memory.
void* BGTJobStatus::DeletingDestructor(unsigned int flags) { return BgtDeleteSelf(this, flags); }

// Instantiated with ConsolidateJobStatus, so the derived destructor runs rather than only the base
// one.
void* ConsolidateJobStatus::DeletingDestructor(unsigned int flags) { return BgtDeleteSelf(this, flags); }

void BGTJobStatus::SetState(int32_t state) {
    Lock lock(mutex_);
    state_ = state;
}

// With BGT_ERR_NONE, only the code changes and the message and progress stay as they were. Any
// other code sets the message to text, or to the table entry when text is null, cut to fit, and
// resets progress to 0.
void BGTJobStatus::SetError(int32_t code, const char* text) {
    Lock lock(mutex_);
    error_ = BGTJobErrorChecked(code);
    if (error_ != BGT_ERR_NONE) {
        BgtCopyTextCut(message_, sizeof message_, text ? text : BGTJobErrorText[error_]);
        progress_ = 0.0;
    }
}

void BGTJobStatus::SetFlags(int32_t flags) {
    Lock lock(mutex_);
    flags_ = flags;
}

void BGTJobStatus::SetMessage(const char* text) {
    Lock lock(mutex_);
    BgtCopyTextCut(message_, sizeof message_, text);
}

void BGTJobStatus::SetProgress(double progress) {
    Lock lock(mutex_);
    progress_ = progress;
}

void BGTJobStatus::SetTimestamp(uint64_t stamp) {
    Lock lock(mutex_);
    timestamp_ = stamp;
}

int32_t BGTJobStatus::GetState() const {
    Lock lock(mutex_);
    return state_;
}

int32_t BGTJobStatus::GetError() const {
    Lock lock(mutex_);
    return error_;
}

int32_t BGTJobStatus::GetFlags() const {
    Lock lock(mutex_);
    return flags_;
}

// The string is built while the lock is held, so it cannot see a half-written message.
std::string BGTJobStatus::GetMessage() const {
    Lock lock(mutex_);
    return message_;
}

double BGTJobStatus::GetProgress() const {
    Lock lock(mutex_);
    return progress_;
}

uint64_t BGTJobStatus::GetTimestamp() const {
    Lock lock(mutex_);
    return timestamp_;
}

// Null parts count as empty. Both lengths are checked before anything is changed, so a part that
// does not fit returns false and leaves the previous resume point whole.
bool ConsolidateJobStatus::SetResumePoint(const char* shot_uuid, const char* file_path) {
    if (!shot_uuid) shot_uuid = "";
    if (!file_path) file_path = "";
    if (strlen(shot_uuid) >= sizeof resume_shot_uuid_ || strlen(file_path) >= sizeof resume_file_path_) return false;
    Lock lock(Mutex());
    BgtCopyText(resume_shot_uuid_, sizeof resume_shot_uuid_, shot_uuid);
    BgtCopyText(resume_file_path_, sizeof resume_file_path_, file_path);
    return true;
}

void ConsolidateJobStatus::ClearResumePoint() {
    Lock lock(Mutex());
    resume_shot_uuid_[0] = 0;
    resume_file_path_[0] = 0;
}

// A null output is skipped; both parts are taken under one lock, so they belong to the same resume
// point.
void ConsolidateJobStatus::GetResumePoint(std::string* shot_uuid, std::string* file_path) const {
    Lock lock(Mutex());
    if (shot_uuid) *shot_uuid = resume_shot_uuid_;
    if (file_path) *file_path = resume_file_path_;
}

// ---------------------------------------------------------------------------
// BGTJob
// ---------------------------------------------------------------------------

bool BGTMakeJobPaths(const char* job_file_path, char id[BGT_JOB_PATH_LEN], char status_path[BGT_JOB_PATH_LEN]) {
    // Both outputs are emptied first, so every false return leaves them empty.
    id[0] = 0;
    status_path[0] = 0;
    if (!job_file_path || !*job_file_path || strlen(job_file_path) >= BGT_JOB_PATH_LEN) return false;
    std::string path(job_file_path);
    // Either separator ends the folder part. Example: "/jobs/a.b/job7.xml" gives the id "job7" and
    // "/jobs/a.b/job7.stat". With "/jobs/a.b/job7" the last dot lies before the name, so the stem
    // is the whole path, with the same id and status path.
    size_t name_at = path.find_last_of("/\\");
    name_at = name_at == std::string::npos ? 0 : name_at + 1;
    // The extension is looked for in the file's name only: a dot in a folder
    // name must not move it.
    size_t dot = path.find_last_of('.');
    size_t stem_end = dot != std::string::npos && dot >= name_at ? dot : path.size();
    std::string job_id = path.substr(name_at, stem_end - name_at);
    std::string stat = path.substr(0, stem_end) + ".stat";
    // An empty stem, as in "/jobs/.xml", is refused. So is a status path that no longer fits once
    // ".stat" replaces a shorter extension.
    if (job_id.empty() || !BgtCopyText(id, BGT_JOB_PATH_LEN, job_id.c_str()) ||
        !BgtCopyText(status_path, BGT_JOB_PATH_LEN, stat.c_str())) {
        id[0] = 0;
        status_path[0] = 0;
        return false;
    }
    return true;
}

// The job file path is kept only when the id and status path could both be formed.
BGTJob::BGTJob(const char* job_file_path) : mutex_(mp_new_mutex(0, 0)) {
    if (job_file_path && *job_file_path && BGTMakeJobPaths(job_file_path, id_, status_file_path_))
        BgtCopyText(job_file_path_, sizeof job_file_path_, job_file_path);
}

BGTJob::~BGTJob() { mp_delete_mutex(mutex_); }

bool BGTJob::LoadJobFile() {
    if (!HasPaths()) {
        LogLine("Job file path or name too long, file not loaded");
        return false;
    }
    if (!file_exists(job_file_path_)) {
        LogLine("Failed to load Job from file, file does not exist!  <%s>", job_file_path_);
        return false;
    }
    // The file can vanish between the check and the read, which is logged as missing. Any other
    // read failure leaves the file in place.
    xmlDocPtr doc = nullptr;
    switch (BgtReadXmlFile(job_file_path_, &doc)) {
        case BgtXmlRead::Ok: break;
        case BgtXmlRead::Missing:
            LogLine("Failed to load Job from file, file does not exist!  <%s>", job_file_path_);
            return false;
        case BgtXmlRead::Malformed: {
            // Only a file that was read whole and is not XML is set aside; it
            // is kept under a new name for inspection, never deleted.
            LogLine("Failed to load Job, XML parse error. File: %s", job_file_path_);
            std::string corrupt = std::string(job_file_path_) + ".corrupt";
            if (file_move(job_file_path_, corrupt.c_str(), false) != 0)
                LogLine("Failed to rename corrupt job file <%s>", job_file_path_);
            return false;
        }
        default:
            LogLine("Failed to read Job file, it is kept for a later attempt: %s", job_file_path_);
            return false;
    }

    // refused forces a false result even when the job elements loaded, although the fields that
    // did fit have already been set.
    bool result = false;
    bool refused = false;
    for (xmlNode* top = doc->children; top; top = top->next) {
        if (!BgtXmlNameIs(top, "lumeth")) continue;
        // Only the project name may be cut to fit; every other attribute is refused when too long.
        struct {
            const char* name;
            char* field;
            size_t size;
            bool cut;
        } attrs[] = {
            {"project_path", settings_.project_path, sizeof settings_.project_path, false},
            {"project_uuid", settings_.project_uuid, sizeof settings_.project_uuid, false},
            {"project", settings_.project, sizeof settings_.project, true},
            {"settings_path", settings_.settings_path, sizeof settings_.settings_path, false},
            {"media_path", settings_.media_path, sizeof settings_.media_path, false},
        };
        // An attribute that is absent leaves its field as it was.
        for (auto& a : attrs) {
            std::string value;
            if (!BgtXmlAttr(top, a.name, &value)) continue;
            if (a.cut) {
                BgtCopyTextCut(a.field, a.size, value.c_str());
            } else if (!BgtCopyText(a.field, a.size, value.c_str())) {
                // A cut path or id would name another folder or project.
                LogLine("Job file attribute %s is too long (%zu bytes, at most %zu), file <%s>", a.name,
                        value.size(), a.size - 1, job_file_path_);
                refused = true;
            }
        }
        // Each job element is loaded in turn, and result is that of the last one.
        for (xmlNode* job = top->children; job; job = job->next)
            if (BgtXmlNameIs(job, "job")) result = LoadJobElement(job);
    }
    if (refused) result = false;
    // The status file is read only after a successful load. A missing or unreadable one is only
    // logged and leaves result true.
    if (result && !ReadStatusFile()) LogLine("    no status file.");
    xmlFreeDoc(doc);
    return result;
}

bool BGTJob::ReadStatusFile() {
    BGTHold lock(mutex_);
    // Error and state are reset first, so a job with no status file starts out waiting.
    status_->SetError(BGT_ERR_NONE, nullptr);
    status_->SetState(BGT_JOB_WAITING);
    if (HasPaths()) BgtRemoveStaleTemps(status_file_path_);

    xmlDocPtr doc = nullptr;
    BgtXmlRead r = BgtReadXmlFile(status_file_path_, &doc);
    // A missing file returns false with the job still waiting. A file that cannot be read or
    // parsed sets the error state and message but leaves the error code at none.
    if (r != BgtXmlRead::Ok) {
        if (r != BgtXmlRead::Missing) {
            status_->SetState(BGT_JOB_ERROR);
            status_->SetMessage("Failed to parse Job status XML file");
        }
        return false;
    }
    xmlNode* root = nullptr;
    // Only the first job element is used.
    for (xmlNode* top = doc->children; top && !root; top = top->next)
        if (BgtXmlNameIs(top, "job")) root = top;
    if (!root) {
        xmlFreeDoc(doc);
        return false;
    }

    std::string text;
    BGTJobState state;
    // An unknown status word keeps the waiting state, and an unparsable time keeps the timestamp
    // as it was.
    if (BgtXmlAttr(root, "status", &text) && BGTJobStateFromWord(text.c_str(), &state)) status_->SetState(state);
    if (BgtXmlAttr(root, "time", &text)) {
        TStamp stamp;
        if (stamp.set(text.c_str())) status_->SetTimestamp(stamp.value());
    }
    // err elements count only when the stored state is error. Each one is applied in turn, so the
    // last one wins.
    if (status_->GetState() == BGT_JOB_ERROR) {
        for (xmlNode* err = root->children; err; err = err->next) {
            if (!BgtXmlNameIs(err, "err")) continue;
            // Code first: it sets the default message, which msg then replaces.
            if (BgtXmlAttr(err, "code", &text)) {
                int32_t code = BGT_ERR_GENERIC;
                // A code that is not a whole number becomes BGT_ERR_GENERIC.
                if (!ParseDecimal(text, &code)) code = BGT_ERR_GENERIC;
                status_->SetError(BGTJobErrorChecked(code), nullptr);
            }
            if (BgtXmlAttr(err, "msg", &text)) status_->SetMessage(text.c_str());
            if (BgtXmlAttr(err, "flags", &text)) {
                int32_t flags = 0;
                if (ParseDecimal(text, &flags)) status_->SetFlags(flags);
            }
        }
    }
    // Once the root is found, the result is ReadStatusExtras's.
    bool result = ReadStatusExtras(root);
    xmlFreeDoc(doc);
    return result;
}

bool BGTJob::WriteStatusFile() {
    BGTHold lock(mutex_);
    return WriteStatusFileAs(status_->GetState());
}

// The file is written with the new state before the in-memory state changes. The state changes
// even when the write failed.
bool BGTJob::WriteStatusFileWithState(int32_t state) {
    BGTHold lock(mutex_);
    bool written = WriteStatusFileAs(state);
    status_->SetState(state);
    return written;
}

// The caller must hold mutex_, as both callers do. state_written_ records the state even when the
// write then fails.
bool BGTJob::WriteStatusFileAs(int32_t state) {
    state_written_ = state;
    std::string time_text = BgtLocalTimeText();

    BgtXmlOut out;
    out.Start("job");
    out.Attr("status", BGTJobStateWord(state));
    out.Attr("time", time_text.c_str());
    // Only an error state writes an err element, holding the current code, message and flags.
    if (state == BGT_JOB_ERROR) {
        out.Start("err");
        out.Attr("code", std::to_string(status_->GetError()).c_str());
        out.Attr("msg", status_->GetMessage().c_str());
        out.Attr("flags", std::to_string(status_->GetFlags()).c_str());
        out.End();
    }
    // Extras are written only while the writer is still fine. When they fail, the file is still
    // replaced but the call returns false.
    bool result = out.ok() && WriteStatusExtras(out.writer());
    out.End();
    // The hook runs with the job mutex held, before the document is finished or written.
    if (BGTStatusFileHook hook = g_status_file_hook.load()) hook(this);
    // The finished document replaces the old status file in one step: a
    // crash leaves the previous file, never a truncated or missing one.
    if (!out.Finish() || !HasPaths() || !BgtReplaceFile(status_file_path_, out.data(), out.size())) {
        LogLine("Failed to write status file: %s", status_file_path_);
        return false;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Job files
// ---------------------------------------------------------------------------

void BGTSetPublishJobFactory(BGTPublishJobFactory factory) { g_publish_factory.store(factory); }

// Storing null turns the hook off.
void BGTSetStatusFileHook(BGTStatusFileHook hook) { g_status_file_hook.store(hook); }

// The file is parsed here only to learn its type, then freed. Publish jobs come from the factory,
// with the new flag set when extra is "new" in any case. Consolidate and backup jobs are both
// allocated as a ConsolidateJob with new.
BGTJob* CreateJobFromFile(const char* job_file_path, const char* extra) {
    if (!job_file_path || !file_exists(job_file_path)) {
        LogLine("Failed to load Job from file, file does not exist!  <%s>", job_file_path ? job_file_path : "");
        return nullptr;
    }
    xmlDocPtr doc = nullptr;
    if (BgtReadXmlFile(job_file_path, &doc) != BgtXmlRead::Ok) {
        LogLine("XML parse error,  file <%s>", job_file_path);
        LogLine("Failed to determine the job type,  file <%s>", job_file_path);
        return nullptr;
    }
    BGTJobType type = BGTJobTypeOfDoc(doc);
    xmlFreeDoc(doc);
    if (type == BGT_JOB_TYPE_NONE) {
        LogLine("Failed to determine the job type,  file <%s>", job_file_path);
        return nullptr;
    }
    char id[BGT_JOB_PATH_LEN], status_path[BGT_JOB_PATH_LEN];
    // The paths are checked here, so a name that is too long fails before any job is allocated.
    if (!BGTMakeJobPaths(job_file_path, id, status_path)) {
        LogLine("Job file path or name too long, file <%s>", job_file_path);
        return nullptr;
    }
    if (type == BGT_JOB_TYPE_PUBLISH) {
        BGTPublishJobFactory factory = g_publish_factory.load();
        if (!factory) {
            LogLine("Publish jobs are not available, file <%s>", job_file_path);
            return nullptr;
        }
        return factory(job_file_path, extra && strcasecmp(extra, "new") == 0);
    }
    return new ConsolidateJob(job_file_path);
}
