/*
 * Ties a consolidation or backup job to its own ConsolidateJobStatus, which the constructor
 * creates and the destructor frees. The status file carries a resume point: ReadStatusExtras
 * stores the last shot named under "task" and calls ApplyResumePoint, which marks the tasks in
 * front of it completed. WriteStatusExtras writes that resume point back, except when the file
 * being written records completion.
 */
#include "bgt_job_consolidate.h"

#include <cstring>
#include <string>

#include "bgt_delete_self.h"
#include "bgt_job_io.h"
#include "bgt_log.h"

ConsolidateJob::ConsolidateJob(const char* job_file_path) : BGTJob(job_file_path) {
    status_ = new ConsolidateJobStatus();
}

ConsolidateJob::~ConsolidateJob() {
    // The status is freed through its slot-0 deleting destructor with bit 0 set, not with delete,
    // because the base destructor is not virtual.
    if (status_) status_->DeletingDestructor(1);
}

void* ConsolidateJob::DeletingDestructor(unsigned int flags) { return BgtDeleteSelf(this, flags); }

BGTJobType ConsolidateJob::GetType() {
    return descr_.backup_source[0] ? BGT_JOB_TYPE_BACKUP : BGT_JOB_TYPE_CONSOLIDATE;
}

bool ConsolidateJob::AddTask(const BGTConsolidateTaskDescr& task) { return tasks_.push_back(task); }

bool ConsolidateJob::ReadStatusExtras(xmlNode* root) {
    ConsolidateJobStatus* status = JobStatus();
    // Cleared first, so a status file without a root or without a "task" element leaves no earlier
    // resume point behind.
    status->ClearResumePoint();
    if (!root) return false;
    std::string shot_uuid, file_path;
    if (xmlNode* task = BgtXmlChild(root, "task")) {
        // Each shot element overwrites both values, so only the last shot's uuid and file survive
        // the loop.
        for (xmlNode* shot = task->children; shot; shot = shot->next) {
            if (!BgtXmlNameIs(shot, "shot")) continue;
            shot_uuid.clear();
            BgtXmlAttr(shot, "uuid", &shot_uuid);
            file_path = BgtXmlText(BgtXmlChild(shot, "file"));
        }
    }
    // A cut uuid or path could name another task; such a resume point is
    // dropped and the job starts again from its first task.
    if (!status->SetResumePoint(shot_uuid.c_str(), file_path.c_str())) {
        LogLine("Resume point in status file is too long, the job starts from its first file: %s",
                StatusFilePath());
        status->ClearResumePoint();
    }
    ApplyResumePoint(status);
    return true;
}

bool ConsolidateJob::WriteStatusExtras(xmlTextWriterPtr writer) {
    if (!writer) return false;
    // A completed job needs no point to resume from, so its file gets no "task" element.
    if (StateBeingWritten() == BGT_JOB_COMPLETED) return true;
    std::string shot_uuid, file_path;
    JobStatus()->GetResumePoint(&shot_uuid, &file_path);
    bool ok = xmlTextWriterStartElement(writer, BAD_CAST "task") >= 0 &&
              xmlTextWriterStartElement(writer, BAD_CAST "shot") >= 0 &&
              xmlTextWriterWriteAttribute(writer, BAD_CAST "uuid", BAD_CAST BgtXmlSafe(shot_uuid.c_str()).c_str()) >=
                  0 &&
              xmlTextWriterWriteElement(writer, BAD_CAST "file", BAD_CAST BgtXmlSafe(file_path.c_str()).c_str()) >=
                  0 &&
              xmlTextWriterEndElement(writer) >= 0 && xmlTextWriterEndElement(writer) >= 0;
    return ok;
}

void ConsolidateJob::ApplyResumePoint(const ConsolidateJobStatus* status) {
    if (!status) status = JobStatus();
    std::string shot_uuid, file_path;
    status->GetResumePoint(&shot_uuid, &file_path);
    int32_t state = status->GetState();
    bool matched = false;
    // Example: tasks A, B and C with B's uuid as the resume point and an empty path give A
    // completed, while B and C take the job's state.
    for (BGTConsolidateTaskDescr& task : tasks_) {
        if (!matched && (shot_uuid.empty() || shot_uuid == task.shot_uuid) &&
            (file_path.empty() || file_path == task.path))
            matched = true;
        task.state = matched ? state : BGT_JOB_COMPLETED;
    }
}
