// One HTTP exchange of the blob-storage client: a libcurl easy handle with
// the buffers that collect the reply's header lines and body, the request's
// header list and body, an optional upload source and a progress callback.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <string>

struct RequestResult {
    int code = 0;  // 0: no failure; else a libcurl code or 2 / 27 (see below)
    std::string text;
};

struct RequestBuffer {
    char* data = nullptr;  // followed by a zero byte once anything arrived
    uint64_t length = 0;
};

struct RequestHeaderBuffer : RequestBuffer {
    int status = 0;  // reply status, 0 until one was received
};

// Result codes this layer sets besides libcurl's own.
enum { REQUEST_ERR_INIT = 2, REQUEST_ERR_MEMORY = 27 };

typedef int (*RequestProgressFn)(void* user, double dltotal, double dlnow, double ultotal, double ulnow);
// Sees the bytes of an upload's body as they are read for sending, in order.
typedef void (*RequestUploadSeenFn)(void* user, const char* bytes, size_t count);

class RequestObj {
public:
    RequestObj();
    RequestObj(const RequestObj&) = delete;
    RequestObj& operator=(const RequestObj&) = delete;
    virtual ~RequestObj();

    void Reset();
    void ClearBuffers();
    // Performs the prepared request.  `content_type` receives "none", then
    // the reply's content type after a transfer that reported one.
    bool Perform(std::string& content_type);
    // Sends `size` bytes read from the open file as the body; PUT only.
    // `seen` (when not null) is handed every byte read, with `seen_user`.
    bool SetUploadFile(FILE* file, int64_t size, RequestUploadSeenFn seen = nullptr, void* seen_user = nullptr);

    RequestResult result;
    RequestBuffer body;
    RequestHeaderBuffer header;
    CURL* handle = nullptr;
    curl_slist* header_list = nullptr;
    char* body_copy = nullptr;
    FILE* upload_file = nullptr;
    int64_t upload_size = 0;
    int64_t upload_read = 0;
    RequestUploadSeenFn upload_seen = nullptr;
    void* upload_seen_user = nullptr;
    std::string verb;
    std::string content_type = "none";
    RequestProgressFn progress = nullptr;
    void* progress_user = nullptr;
};

size_t OnRequestHeader(char* bytes, size_t size, size_t count, void* header_buffer);
size_t OnRequestBody(char* bytes, size_t size, size_t count, void* body_buffer);
int OnRequestProgress(void* request, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);
size_t ReadUploadData(char* buffer, size_t size, size_t count, void* request);
