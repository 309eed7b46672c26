// Fuzz target: the background engine's job-file and status-file readers.
// The input up to its first NUL is a job file, the rest (when there is a
// NUL) the job's status file; both are written into a scratch folder of this
// process and read the way the job manager reads them.  Whatever they hold,
// the job ends with every text field terminated inside its buffer, states
// and error codes from their tables, and a status that reads back the same
// after it was written.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bgt_job.h"
#include "bgt_job_consolidate.h"
#include "bgt_process.h"

namespace fs = std::filesystem;

namespace {

struct Scratch {
    fs::path dir;
    std::string job, stat;
    Scratch() {
        g_log_path[0] = 0;  // log lines go nowhere
        dir = fs::temp_directory_path() / ("korv-fuzz-bgt-jobfiles-" + std::to_string(getpid()));
        std::error_code ec;
        fs::remove_all(dir, ec);
        if (!fs::create_directories(dir, ec)) std::abort();
        job = (dir / "fuzz.job").string();
        stat = (dir / "fuzz.stat").string();
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    static Scratch& get() {
        static Scratch s;
        return s;
    }
};

void write_file(const std::string& path, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || (size && std::fwrite(data, 1, size, f) != size) || std::fclose(f) != 0) std::abort();
}

template <size_t N>
void check_text(const char (&field)[N]) {
    if (strnlen(field, N) >= N) std::abort();
}

bool valid_state(int32_t s) { return s >= BGT_JOB_COMPLETED && s <= BGT_JOB_PROCESSING; }
bool valid_error(int32_t e) { return e >= 0 && e < BGT_JOB_ERROR_COUNT; }

void check_status(const BGTJobStatus& status) {
    if (!valid_state(status.GetState()) || !valid_error(status.GetError())) std::abort();
    if (status.GetMessage().size() >= BGT_JOB_MESSAGE_LEN) std::abort();
}

void check_job(ConsolidateJob& job) {
    check_status(*job.Status());
    const BGTJobSettings& s = job.Settings();
    check_text(s.project_path);
    check_text(s.project_uuid);
    check_text(s.project);
    check_text(s.settings_path);
    check_text(s.media_path);
    const BGTConsolidateJobDescr& d = job.Descr();
    check_text(d.construct_uuid);
    check_text(d.construct_name);
    check_text(d.destination_path);
    check_text(d.destination_path2);
    check_text(d.destination_path3);
    check_text(d.backup_source);
    check_text(d.blacklist);
    if (d.checksum < CHECKSUM_NONE || d.checksum > CHECKSUM_XXH64 || d.mhl < MHL_NONE || d.mhl > MHL_V2) std::abort();
    for (const BGTConsolidateTaskDescr& t : job.Tasks()) {
        check_text(t.path);
        check_text(t.shot_uuid);
        if (!valid_state(t.state) || !valid_error(t.error) || t.size < 0) std::abort();
    }
    std::string uuid, path;
    job.JobStatus()->GetResumePoint(&uuid, &path);
    if (uuid.size() >= BGT_JOB_UUID_LEN || path.size() >= BGT_JOB_PATH_LEN) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Scratch& scratch = Scratch::get();
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t job_size = nul ? static_cast<size_t>(nul - data) : size;
    write_file(scratch.job, data, job_size);
    std::error_code ec;
    fs::remove(scratch.stat, ec);
    if (nul) write_file(scratch.stat, nul + 1, size - job_size - 1);

    BGTJob* created = CreateJobFromFile(scratch.job.c_str(), nullptr);
    if (!created) return 0;
    // No publish job factory is installed: only consolidation and backup
    // jobs are built.
    ConsolidateJob* job = dynamic_cast<ConsolidateJob*>(created);
    if (!job || std::strcmp(job->Id(), "fuzz") != 0 || scratch.stat != job->StatusFilePath()) std::abort();
    const bool loaded = job->LoadJobFile();
    check_job(*job);

    if (loaded) {
        // What the status file says survives being written and read again.
        const int32_t state = job->Status()->GetState(), error = job->Status()->GetError(),
                      flags = job->Status()->GetFlags();
        if (job->WriteStatusFile()) {
            if (!job->ReadStatusFile()) std::abort();
            check_job(*job);
            if (job->Status()->GetState() != state) std::abort();
            if (state == BGT_JOB_ERROR && (job->Status()->GetError() != error || job->Status()->GetFlags() != flags))
                std::abort();
        }
    }
    delete job;
    return 0;
}
