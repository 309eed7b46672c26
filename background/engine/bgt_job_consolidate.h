// Consolidation and media-backup jobs: the job description, the task list
// (one task per file to copy) and the job's part of the status file, the
// resume point.
#pragma once

#include <cstdint>

#include "bgt_job.h"
#include "bgt_mhl.h"
#include "korvcore/kr_vector.h"

// What a consolidation or backup job's element in the job file asks for.
class BGTConsolidateJobDescr {
public:
    virtual ~BGTConsolidateJobDescr() = default;
    char construct_uuid[BGT_JOB_UUID_LEN] = {0};
    char construct_name[BGT_JOB_PATH_LEN] = {0};
    // Empty: no such destination.
    char destination_path[BGT_JOB_PATH_LEN] = {0};
    char destination_path2[BGT_JOB_PATH_LEN] = {0};
    char destination_path3[BGT_JOB_PATH_LEN] = {0};
    int64_t bytes_to_copy = 0;
    int32_t checksum = CHECKSUM_NONE;  // ChecksumType
    int32_t mhl = MHL_NONE;            // MhlVersion
    uint8_t secure = 0;                // verify the copies
    uint8_t relink = 0;                // write relink Init XML files
    uint8_t skip = 0;                  // leave out destinations whose file exists
    uint8_t backup = 0;                // the action was "backup"
    char backup_source[BGT_JOB_PATH_LEN] = {0};
    char blacklist[BGT_JOB_PATH_LEN] = {0};
    uint8_t recursive = 0;
};

// One file of a job.
class BGTConsolidateTaskDescr {
public:
    virtual ~BGTConsolidateTaskDescr() = default;
    char path[BGT_JOB_PATH_LEN] = {0};  // source file
    char shot_uuid[BGT_JOB_UUID_LEN] = {0};
    int32_t frame = 0;
    uint8_t frame_file = 0;
    uint8_t audio_file = 0;
    uint8_t sidecar_file = 0;
    int32_t state = BGT_JOB_WAITING;  // BGTJobState of this task
    int32_t error = BGT_ERR_NONE;     // BGTJobError of this task
    BGTChecksumRecord checksum;
    int64_t size = 0;
};

class ConsolidateJob final : public BGTJob {
public:
    // Builds the job for a job file with a new ConsolidateJobStatus.
    explicit ConsolidateJob(const char* job_file_path);

    // Reads the resume point from the status file's "task" element and
    // applies it to the tasks.
    bool ReadStatusExtras(xmlNode* root) override;
    // Writes the resume point as a "task" element unless the file being
    // written says completed.
    bool WriteStatusExtras(xmlTextWriterPtr writer) override;
    // Reads one "job" element whose action is "copy" or "backup".
    bool LoadJobElement(xmlNode* job_element) override;
    // Deletes the status object; the task list goes with the job.
    ~ConsolidateJob();
    void* DeletingDestructor(unsigned int flags) override;
    // BGT_JOB_TYPE_BACKUP when the job has a backup source, else consolidation.
    BGTJobType GetType() override;

    // Appends a copy of the task; false when the list could not grow.
    bool AddTask(const BGTConsolidateTaskDescr& task);

    // Marks every task before the one the resume point names as completed and
    // gives that task and all after it the job's current state.  An empty
    // resume point matches the first task; one that matches no task marks
    // every task completed.  `status` defaults to the job's own.
    void ApplyResumePoint(const ConsolidateJobStatus* status = nullptr);

    ConsolidateJobStatus* JobStatus() const { return static_cast<ConsolidateJobStatus*>(status_); }
    BGTConsolidateJobDescr& Descr() { return descr_; }
    const BGTConsolidateJobDescr& Descr() const { return descr_; }
    kr_vector<BGTConsolidateTaskDescr>& Tasks() { return tasks_; }
    const kr_vector<BGTConsolidateTaskDescr>& Tasks() const { return tasks_; }

private:
    BGTConsolidateJobDescr descr_;
    kr_vector<BGTConsolidateTaskDescr> tasks_;
};
