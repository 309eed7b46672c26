// The worker of a publish job (thread "Publish-Process"), the publication
// server's exchange and the publish manager that owns the jobs and workers.
//
// For a publication of the maker's service the worker logs in to the
// publication server (or the timeline server) with post.xml, synchronises the
// render cache with the publication's blob container and activates the
// publication; for Vimeo, YouTube and Facebook it uploads the first rendered
// mp4 file through the video-service client.
//
// Settings, read from the environment when a job runs:
//   KORV_PUBLISH_SERVER_URL    base URL of the publication server
//                              (default https://vellora.korvane.com/)
//   KORV_QMK_SERVER_URL        base URL of the timeline server
//                              (default https://quillmark.korvane.com/)
// A base URL must start with "https://" (the requests carry the account's
// credentials); a "/" is added when it does not end with one.  The handler
// name ("PublishHandlerV01.ashx" or "QMKHandlerV01.ashx") follows it.  The
// certificate authorities are those of KORV_CA_FILE (else the system's
// store); peers and host names are always verified.
#pragma once

#include <cstdint>
#include <string>

#include "bgt_jobmanager.h"

// The publication server's answer to a login.
struct PublishServerReply {
    char version[32];
    char publication_id[32];
    char sas_url[4001];
    char blob_prefix[4001];
    int64_t quota;  // MiB the account may use
};

// Reads a login reply into `reply`; 0 on success, else the job error code
// (BGT_ERR_SERVER_INCOMPLETE, BGT_ERR_UNKNOWN_PUBLICATION,
// BGT_ERR_INVALID_USER, BGT_ERR_SERVER_UNEXPECTED).
int32_t ParsePublishServerReply(const char* text, PublishServerReply* reply);

// The request URL for a publish target (0: publication server, 5: timeline
// server); empty when the configured base URL is not an https:// URL.
std::string PublishServerUrl(int32_t target);

// The thread body: `argument` is the BGTWorkerGroup of the job's record.
int PublishWorker(void* argument);

class BGTPublishManager final : public BGTTypeManager {
public:
    explicit BGTPublishManager(const BGTWake* wake);
    // Ends the workers (EndThreads) and frees the records and jobs.
    ~BGTPublishManager();
    void* DeletingDestructor(unsigned int flags) override {
        this->~BGTPublishManager();
        if (flags & 1) ::operator delete(static_cast<void*>(this));
        return this;
    }

    bool AddJob(BGTJob* job, bool* kept, bool* duplicate = nullptr) override;
    bool ResumeJob(const char* id) override;
    void DescribeJob(BGTJob* job, BGTJobReport* report) override;
};

// Installs the publish job and publish manager factories, so that the job
// manager builds and runs publish jobs.
void BGTInstallPublishJobs();
