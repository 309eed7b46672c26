// Client of the blob-storage REST interface (request version "2013-08-15"),
// authorised by a container's shared access signature (SAS).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "az_error.h"
#include "korvcore/korvcore.h"
#include "korvcore/kr_vector.h"
#include "request_obj.h"
#include "request_util.h"
#include "upload_pipeline.h"

struct az_blob_entry {
    char* name = nullptr;
    int64_t content_length = 0;
    char* etag = nullptr;
    char* content_type = nullptr;
    char* blob_type = nullptr;
};

class AzBlobList {
public:
    AzBlobList() = default;
    AzBlobList(const AzBlobList&) = delete;
    AzBlobList& operator=(const AzBlobList&) = delete;
    virtual ~AzBlobList();
    void Clear();
    kr_vector<az_blob_entry> entries;
};

enum AzVerb { AZ_GET = 0, AZ_POST = 1, AZ_PUT = 2, AZ_DELETE = 3 };
enum AzAuthMode { AZ_AUTH_NONE = 0, AZ_AUTH_SAS = 1 };

typedef int (*AzResultCallback)(void* user, void* block_item);
typedef void (*AzProgressCallback)(int64_t uploaded_bytes, void* user);

class AzurePublishAPI : public UploadBlockSender, public UploadResultSink {
public:
    // The one client of the process, created on first use.  Safe to call from
    // several threads at once.
    static AzurePublishAPI* Instance();
    // Deletes the instance (the job manager does so when it ends).
    static void DestroyInstance();
    virtual ~AzurePublishAPI();

    az_error SetSas(const char* sas_url);
    az_error PrepareRequest(RequestObj& request, int verb, const VParameterList& headers,
                            const VParameterList& parameters, const std::string& resource,
                            const std::string& body, const int64_t* content_length);

    az_error ListBlobs(AzBlobList& list, const char* prefix);
    az_error DeleteBlob(const char* blob_name, const char* snapshot);
    // Also adds the block to uploaded_bytes and reports the total to the
    // progress callback.  `sent` (when not null) digests the bytes as they
    // are read for sending.
    az_error PutBlock(FILE* file, uint32_t block_number, int32_t block_size, const char* blob_name,
                      volatile const unsigned char* abort_flag, PieceDigester* sent = nullptr) override;
    az_error PutBlockList(int32_t first_block, int32_t block_count, const char* blob_name,
                          const VParameterList& metadata) override;

    // The client's block upload pipeline.  QueueFileUpload cuts a file into
    // blocks of 1 MiB (4 MiB above 50,000 MiB) numbered from block_counter and
    // queues them; StartUploadThreads starts the 16 upload threads with the
    // job's abort flag; WaitForUploads installs the synchronisation's result
    // callback with `data`, waits until no thread has work, stops the threads
    // and removes the callback again; StopUploadThreads ends the threads.
    az_error QueueFileUpload(const char* path, const char* blob_name, const VParameterList& metadata);
    az_error StartUploadThreads(volatile const unsigned char* abort_flag);
    az_error WaitForUploads(void* ignored, void* data);
    az_error StopUploadThreads();
    UploadPipeline& Pipeline() { return pipeline_; }

    AzResultCallback result_callback = nullptr;
    void* result_user = nullptr;
    std::string sas_url;
    std::string sas_query;
    std::string endpoint;
    std::string resource_path;
    int auth_mode = AZ_AUTH_NONE;
    int64_t uploaded_bytes = 0;
    AzProgressCallback progress_callback = nullptr;
    void* progress_user = nullptr;
    int32_t block_counter = 0;
    // Blobs asked for per page of a listing (tests lower it to exercise paging).
    int list_page_size = 5000;
    // Pages a listing may take before it counts as one that never ends.
    int list_page_limit = 10000;

private:
    // Hands a finished block to the result callback, under g_callback_mutex.
    // Without a callback a failed block stops the upload.
    bool BlockFinished(AzItemToUpload& item) override;

    AzurePublishAPI();
    UploadPipeline pipeline_{*this, *this};
    // Runs steps 1 to 6 of every operation.  `own_part` is the operation's part
    // of the resource; `no_resource` the error when the resource is empty.
    az_error Exchange(RequestObj& request, int verb, const VParameterList& headers, const VParameterList& parameters,
                      const std::string& own_part, const std::string& body, int64_t content_length,
                      int expected_status, const char* error_message, const az_error& no_resource,
                      FILE* upload, volatile const unsigned char* abort_flag, PieceDigester* sent = nullptr);
};

extern AzurePublishAPI* g_azure_publish_api;
// Held while the client's progress and result callbacks are called or changed.
extern mp_mutex g_callback_mutex;

az_error ParseSasUrl(const std::string& url, std::string& endpoint, std::string& resource, std::string& query);
az_error ParseBlobList(RequestObj& request, AzBlobList& list, std::string& next_marker);
az_error ParseStorageErrorResponse(RequestObj& request, const std::string& content_type, const char* message);
std::string NormalizeBlobPath(const char* text);
int IsAbortRequested(void* abort_flag, double, double, double, double);
// The block id of a block number: "%016i" of the number, Base64-encoded.
std::string MakeBlockId(uint32_t block_number);
// The resource path percent-encoded segment by segment ('/' kept).
std::string EncodeResourcePath(const std::string& resource);
