// Jobs of the background process: states, types, error codes, the
// thread-safe status object, the job base class with its settings, job files
// and status files.
//
// A job is described by a job file ("<id>.job", XML with the root element
// "lumeth") that the host writes into the Jobs folder; its progress is kept in
// the status file beside it ("<id>.stat"), so that a job survives the end of
// the process and can be resumed.
#pragma once

#include <libxml/tree.h>
#include <libxml/xmlwriter.h>

#include <cstdint>
#include <string>

#include "bgt_hold.h"
#include "korvcore/korvcore.h"

enum BGTJobState : int32_t {
    BGT_JOB_COMPLETED = 0,
    BGT_JOB_ERROR = 1,
    BGT_JOB_ABORTED = 2,
    BGT_JOB_WAITING = 3,
    BGT_JOB_PROCESSING = 4,
};

// The status file's word for a state; "unknown" for any other value.
const char* BGTJobStateWord(int32_t state);
// The state a status file's word names (without regard to case); false for
// another word.
bool BGTJobStateFromWord(const char* word, BGTJobState* state);

enum BGTJobType : int32_t {
    BGT_JOB_TYPE_NONE = 0,
    BGT_JOB_TYPE_CONSOLIDATE = 1,  // action "copy"
    BGT_JOB_TYPE_PUBLISH = 2,      // action "publish"
    BGT_JOB_TYPE_BACKUP = 3,       // action "backup"
};

// The type an action word names (without regard to case), or
// BGT_JOB_TYPE_NONE.
BGTJobType BGTJobTypeFromAction(const char* action);

// The type of a job file's document: that of the last <job> element (below
// the root element "lumeth") whose "action" names a type, or
// BGT_JOB_TYPE_NONE.
BGTJobType BGTJobTypeOfDoc(xmlDocPtr doc);

enum BGTJobError : int32_t {
    BGT_ERR_NONE = 0,
    BGT_ERR_GENERIC = 1,
    BGT_ERR_CHECKSUM_MISMATCH = 2,
    BGT_ERR_OPEN_FILE = 3,
    BGT_ERR_CREATE_FILE = 4,
    BGT_ERR_READ_FILE = 5,
    BGT_ERR_MALFORMED_FILENAME = 6,
    BGT_ERR_CREATE_DIRECTORY = 7,
    BGT_ERR_NO_SOURCE = 8,
    BGT_ERR_DESTINATION_EXISTS = 9,
    BGT_ERR_WRITE_FILE = 10,
    BGT_ERR_SAME_FILE = 11,
    BGT_ERR_RENAME_FILE = 12,
    BGT_ERR_WRITE_BUFFER_COUNT = 13,
    BGT_ERR_TOO_MANY_DESTINATIONS = 14,
    BGT_ERR_NO_DESTINATION = 15,
    BGT_ERR_DELETE_FILE = 16,
    BGT_ERR_INIT_XML = 17,
    BGT_ERR_START_THREAD = 18,
    BGT_ERR_HTTP_SOCKET = 19,
    BGT_ERR_PUBLISH_XML = 20,
    BGT_ERR_XML_MEMORY = 21,
    BGT_ERR_SERVER_UNEXPECTED = 22,
    BGT_ERR_SERVER_INCOMPLETE = 23,
    BGT_ERR_LOGIN = 24,
    BGT_ERR_WRITE_XML = 25,
    BGT_ERR_MEMORY = 26,
    BGT_ERR_UPLOAD = 27,
    BGT_ERR_QUOTA = 28,
    BGT_ERR_INVALID_USER = 29,
    BGT_ERR_XML_TO_BUFFER = 30,
    BGT_ERR_UNEXPECTED_RESPONSE = 31,
    BGT_ERR_ACTIVATE = 32,
    BGT_ERR_UNKNOWN_PUBLICATION = 33,
};
constexpr int BGT_JOB_ERROR_COUNT = 34;

// The default message of each error code; code 0 has the empty text.
extern const char* const BGTJobErrorText[BGT_JOB_ERROR_COUNT];
// A code outside the table is the table's generic error.
inline int32_t BGTJobErrorChecked(int32_t code) {
    return code >= 0 && code < BGT_JOB_ERROR_COUNT ? code : BGT_ERR_GENERIC;
}

// Fixed text widths of the job (bytes, terminator included).
constexpr size_t BGT_JOB_PATH_LEN = 260;
constexpr size_t BGT_JOB_UUID_LEN = 64;
constexpr size_t BGT_JOB_NAME_LEN = 256;
constexpr size_t BGT_JOB_MESSAGE_LEN = 260;

// The status of one job.  Every field is read and written under the status
// mutex, which is never held while another lock is taken.
//
// Virtual operations by slot: 0 the deleting destructor, 1 to 6 the setters
// in the order below.  The deleting destructor is one slot that takes flags
// (bit 0: free the object), declared as DeletingDestructor because a C++
// virtual destructor takes two slots on this platform and would move the
// setters; a status object held through this base is deleted through it, and
// every derived status provides its own.
class BGTJobStatus {
public:
    BGTJobStatus();
    ~BGTJobStatus();
    BGTJobStatus(const BGTJobStatus&) = delete;
    BGTJobStatus& operator=(const BGTJobStatus&) = delete;

    // slot 0: runs the destructor (which deletes the mutex) and, when bit 0
    // of `flags` is set, frees the object; returns its address.
    virtual void* DeletingDestructor(unsigned int flags);
    virtual void SetState(int32_t state);
    // Sets the code; a non-zero code also sets the message (to `text`, or to
    // the code's default text when `text` is null) and progress 0.0.  A code
    // outside the table is stored as the generic error.
    virtual void SetError(int32_t code, const char* text);
    virtual void SetFlags(int32_t flags);
    // Copies at most 259 bytes of `text`; null empties the message.
    virtual void SetMessage(const char* text);
    virtual void SetProgress(double progress);
    virtual void SetTimestamp(uint64_t stamp);

    int32_t GetState() const;
    int32_t GetError() const;
    int32_t GetFlags() const;
    std::string GetMessage() const;
    double GetProgress() const;
    uint64_t GetTimestamp() const;

    // The status mutex, for derived classes that add guarded fields.
    mp_mutex Mutex() const { return mutex_; }

protected:
    using Lock = BGTHold;

private:
    mp_mutex mutex_;
    int32_t state_ = BGT_JOB_WAITING;
    int32_t error_ = BGT_ERR_NONE;
    int32_t flags_ = 0;
    char message_[BGT_JOB_MESSAGE_LEN] = {0};
    double progress_ = 0.0;
    uint64_t timestamp_ = 0;
};

// The status of a consolidation or backup job: adds the resume point, the
// task at which an interrupted job starts again.
class ConsolidateJobStatus final : public BGTJobStatus {
public:
    ConsolidateJobStatus() = default;
    ~ConsolidateJobStatus() = default;
    void* DeletingDestructor(unsigned int flags) override;

    // False (and the resume point left unchanged) when a text does not fit.
    bool SetResumePoint(const char* shot_uuid, const char* file_path);
    void ClearResumePoint();
    void GetResumePoint(std::string* shot_uuid, std::string* file_path) const;

private:
    char resume_shot_uuid_[BGT_JOB_UUID_LEN] = {0};
    char resume_file_path_[BGT_JOB_PATH_LEN] = {0};
};

// The job file's root attributes.
class BGTJobSettings {
public:
    virtual ~BGTJobSettings() = default;
    char project_path[BGT_JOB_PATH_LEN] = {0};
    char project_uuid[BGT_JOB_UUID_LEN] = {0};
    char project[BGT_JOB_NAME_LEN] = {0};
    char settings_path[BGT_JOB_PATH_LEN] = {0};
    char media_path[BGT_JOB_PATH_LEN] = {0};
};

// Forms a job's id and status file path from its job file path: the id is
// the file's name without its folder and extension, the status file path the
// job file path with the name's extension replaced by ".stat" (".stat" added
// to a name without one).  False when the path is empty or a result does not
// fit its 260-byte field.
bool BGTMakeJobPaths(const char* job_file_path, char id[BGT_JOB_PATH_LEN], char status_path[BGT_JOB_PATH_LEN]);

// The job base class.
class BGTJob {
public:
    explicit BGTJob(const char* job_file_path);
    BGTJob(const BGTJob&) = delete;
    BGTJob& operator=(const BGTJob&) = delete;

    // Virtual operations by slot: 0 to 2 the three a derived job provides,
    // 3 the deleting destructor, 4 the type.  The deleting destructor is one
    // slot that takes flags (bit 0: free the object), declared as
    // DeletingDestructor because a C++ virtual destructor takes two slots on
    // this platform and would move GetType; a job is deleted through it
    // (BGTDeleteJob), and every derived job provides its own, which deletes
    // the status object.
    // slot 0: reads the type's part of the status file (root element, may be
    // null).
    virtual bool ReadStatusExtras(xmlNode* root) = 0;
    // slot 1: writes the type's part inside the status file's root element.
    virtual bool WriteStatusExtras(xmlTextWriterPtr writer) = 0;
    // slot 2: reads one job element of the job file.
    virtual bool LoadJobElement(xmlNode* job_element) = 0;
    // slot 3: runs the job's destructor and, when bit 0 of `flags` is set,
    // frees it; returns its address.
    virtual void* DeletingDestructor(unsigned int flags) = 0;
    // slot 4
    virtual BGTJobType GetType() { return BGT_JOB_TYPE_NONE; }

    // Reads the job file: root attributes, job elements, then the status file.
    bool LoadJobFile();
    bool ReadStatusFile();
    // Writes the status file as the job's status stands.
    bool WriteStatusFile();
    // Writes the status file as it stands with `state`, and only then sets
    // the job's state to it, both under the job mutex: whoever sees the new
    // state finds the status file saying it already.  A file that cannot be
    // written is logged (false), and the state is set all the same.
    bool WriteStatusFileWithState(int32_t state);

    const char* Id() const { return id_; }
    const char* JobFilePath() const { return job_file_path_; }
    const char* StatusFilePath() const { return status_file_path_; }
    // False when the job file path given was empty or too long.
    bool HasPaths() const { return job_file_path_[0] != 0; }
    BGTJobSettings& Settings() { return settings_; }
    const BGTJobSettings& Settings() const { return settings_; }
    BGTJobStatus* Status() const { return status_; }

protected:
    // Deletes the job mutex.
    ~BGTJob();

    // The state the status file being written records, which may not be the
    // status object's yet; for WriteStatusExtras (job mutex held).
    int32_t StateBeingWritten() const { return state_written_; }

    // Set by the derived constructor; deleted by the derived destructor.
    BGTJobStatus* status_ = nullptr;

private:
    // Caller holds the job mutex.
    bool WriteStatusFileAs(int32_t state);

    mp_mutex mutex_;
    int32_t state_written_ = BGT_JOB_WAITING;
    char id_[BGT_JOB_PATH_LEN] = {0};
    char job_file_path_[BGT_JOB_PATH_LEN] = {0};
    char status_file_path_[BGT_JOB_PATH_LEN] = {0};
    BGTJobSettings settings_;
};

// Deletes a job through its deleting destructor; null does nothing.
inline void BGTDeleteJob(BGTJob* job) {
    if (job) job->DeletingDestructor(1);
}
// For owning pointers: std::unique_ptr<BGTJob, BGTJobDelete>.
struct BGTJobDelete {
    void operator()(BGTJob* job) const { BGTDeleteJob(job); }
};

// Called, when set, on the writing thread and under the job mutex each time
// a status file is about to replace the job's old one.  Lets a test look at
// the job from another thread while the write is under way.
using BGTStatusFileHook = void (*)(BGTJob* job);
// Installs the status file hook (null removes it).
void BGTSetStatusFileHook(BGTStatusFileHook hook);

// Builds a publish job; provided by the publishing part of the process.
using BGTPublishJobFactory = BGTJob* (*)(const char* job_file_path, bool new_publication);
// Installs the publish job factory (null removes it).
void BGTSetPublishJobFactory(BGTPublishJobFactory factory);

// Decides a job file's type and builds the job with its status object; null
// (with a log line) when the file is missing, unparsable or names no known
// action.  `extra` "new" marks a publish job as a new publication.
BGTJob* CreateJobFromFile(const char* job_file_path, const char* extra);
