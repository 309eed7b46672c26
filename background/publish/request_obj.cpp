/*
 * Runs one HTTP request at a time through a libcurl easy handle that each thread keeps for reuse.
 * Reset takes the thread's idle handle, clears it to defaults and sets the common options. The
 * caller then sets the verb, the header list and, for a PUT, the upload file through
 * SetUploadFile, and calls Perform. During the transfer, libcurl's callbacks add headers and body
 * to NUL-terminated buffers that grow as needed, and they read the upload from the FILE up to its
 * stated size. Reset clears the verb, so it must come before the verb and SetUploadFile.
 */
#include "request_obj.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "publish_settings.h"

namespace {

// Grows the buffer by the chunk plus one byte for the terminator; for example, length 10 and chunk
// 5 gives 16 bytes, with '\0' at index 15. If realloc fails, the old buffer stays as it was, and
// the caller returns 0, which makes libcurl abort the transfer.
bool append(RequestBuffer* buf, const char* bytes, size_t chunk) {
    char* grown = static_cast<char*>(std::realloc(buf->data, buf->length + chunk + 1));
    if (!grown) return false;
    buf->data = grown;
    std::memcpy(buf->data + buf->length, bytes, chunk);
    buf->length += chunk;
    buf->data[buf->length] = '\0';
    return true;
}

// One idle libcurl handle per thread.  A request takes it and gives it back
// when it ends, so that the next request of the thread (an upload thread's
// next block) reuses its open connection and TLS session instead of a new
// handshake per request.
struct IdleHandle {
    CURL* handle = nullptr;
    ~IdleHandle() {
        if (handle) curl_easy_cleanup(handle);
    }
};
thread_local IdleHandle t_idle;

// curl_easy_init may return null. Reset treats that as REQUEST_ERR_INIT.
CURL* take_handle() {
    if (CURL* h = t_idle.handle) {
        t_idle.handle = nullptr;
        curl_easy_reset(h);  // options back to defaults; connections stay
        return h;
    }
    return curl_easy_init();
}

// Each thread keeps at most one idle handle. A second handle given back while the slot is full is
// destroyed.
void give_back_handle(CURL* h) {
    if (!h) return;
    if (t_idle.handle) curl_easy_cleanup(h);
    else t_idle.handle = h;
}

}  // namespace

// libcurl calls this once per header line. For "HTTP/1.1 200 OK", the first space is at 8 and the
// second at 12, so the number is "200". After redirects, the last status line seen is the one
// kept, until Perform replaces it with libcurl's response code.
size_t OnRequestHeader(char* bytes, size_t size, size_t count, void* header_buffer) {
    if (!bytes) return 0;
    auto* buf = static_cast<RequestHeaderBuffer*>(header_buffer);
    size_t chunk = size * count;
    if (!append(buf, bytes, chunk)) return 0;
    // A status line of any HTTP version: "HTTP/x[.y] <status> ...".  The
    // status libcurl reports after the transfer is the one that counts.
    if (chunk > 5 && strncasecmp(bytes, "HTTP/", 5) == 0) {
        std::string line(bytes, chunk);
        size_t first = line.find(' ');
        if (first != std::string::npos) {
            size_t second = line.find(' ', first + 1);
            std::string number = line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
            buf->status = std::atoi(number.c_str());
        }
    }
    return chunk;
}

size_t OnRequestBody(char* bytes, size_t size, size_t count, void* body_buffer) {
    if (!bytes) return 0;
    size_t chunk = size * count;
    if (!append(static_cast<RequestBuffer*>(body_buffer), bytes, chunk)) return 0;
    return chunk;
}

// Sends no more than upload_size in total. For example, with a size of 1000, 900 bytes already
// read and a request for 16384, only 100 bytes are read. Returning 0 ends the upload. The observer
// sees each chunk exactly as it is sent.
size_t ReadUploadData(char* buffer, size_t size, size_t count, void* request) {
    auto* req = static_cast<RequestObj*>(request);
    int64_t left = req->upload_size - req->upload_read;
    size_t want = size * count;
    if (left < static_cast<int64_t>(want)) want = left > 0 ? static_cast<size_t>(left) : 0;
    size_t got = want ? std::fread(buffer, 1, want, req->upload_file) : 0;
    req->upload_read += static_cast<int64_t>(got);
    if (std::ferror(req->upload_file)) return CURL_READFUNC_ABORT;
    if (got && req->upload_seen) req->upload_seen(req->upload_seen_user, buffer, got);
    return got;
}

// Hands libcurl's progress to the request's callback; non-zero stops the transfer.
int OnRequestProgress(void* request, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* req = static_cast<RequestObj*>(request);
    if (!req->progress) return 0;
    return req->progress(req->progress_user, static_cast<double>(dltotal), static_cast<double>(dlnow),
                         static_cast<double>(ultotal), static_cast<double>(ulnow));
}

RequestObj::RequestObj() {
    Reset();
    progress = nullptr;
    progress_user = nullptr;
}

// Giving the handle back lets the next request on this thread reuse its connection.
RequestObj::~RequestObj() {
    give_back_handle(handle);
    handle = nullptr;
    ClearBuffers();
}

// upload_file is only forgotten here, not closed; the caller owns the FILE.
void RequestObj::ClearBuffers() {
    std::free(body.data);
    body = RequestBuffer{};
    std::free(header.data);
    header = RequestHeaderBuffer{};
    std::free(body_copy);
    body_copy = nullptr;
    if (header_list) curl_slist_free_all(header_list);
    header_list = nullptr;
    content_type = "none";
    verb.clear();
    upload_file = nullptr;
    upload_size = 0;
    upload_read = 0;
    upload_seen = nullptr;
    upload_seen_user = nullptr;
}

// An existing handle goes into the idle slot and is taken back at once, so it is reused with its
// options reset. If no handle can be obtained, handle stays null and Perform fails with the same
// error.
void RequestObj::Reset() {
    result = RequestResult{};
    ClearBuffers();
    give_back_handle(handle);
    handle = take_handle();
    if (!handle) {
        result.code = REQUEST_ERR_INIT;
        result.text = "Failed to initialize HTTP client";
        return;
    }
    // FAILONERROR is 0, so an HTTP error status still completes with its status and body. An empty
    // ACCEPT_ENCODING accepts every encoding libcurl supports. NOSIGNAL is needed because requests
    // run on several threads.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 100L);
    // The peer is always verified: its certificate chain and its host name.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    if (const char* ca = publish_settings::ca_file()) curl_easy_setopt(handle, CURLOPT_CAINFO, ca);
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, static_cast<void*>(&header));
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, OnRequestHeader);
    curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 0L);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(&body));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnRequestBody);
}

// Returns true for any completed exchange, including 4xx and 5xx replies. It returns false only
// when libcurl fails, with result.code set to the CURLcode. The progress options are set again on
// every call because the handle is reused.
bool RequestObj::Perform(std::string& out_content_type) {
    content_type = "none";
    out_content_type = "none";
    if (!handle) {
        result.code = REQUEST_ERR_INIT;
        result.text = "Failed to initialize HTTP client";
        return false;
    }
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, nullptr);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    if (progress) {
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, OnRequestProgress);
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, static_cast<void*>(this));
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    }
    CURLcode rc = CURLE_OK;
    if (header_list) rc = curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list);
    if (rc == CURLE_OK) rc = curl_easy_perform(handle);
    if (rc == CURLE_OK) {
        long status = 0;
        if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0)
            header.status = static_cast<int>(status);
        char* type = nullptr;
        if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) {
            content_type = type;
            out_content_type = type;
        }
        return true;
    }
    result.code = static_cast<int>(rc);
    const char* text = curl_easy_strerror(rc);
    result.text = text ? text : "";
    return false;
}

// Accepts an upload only after the verb was set to "PUT" on a live handle. A later Reset drops the
// file and the observer.
bool RequestObj::SetUploadFile(FILE* file, int64_t size, RequestUploadSeenFn seen, void* seen_user) {
    result = RequestResult{};
    if (verb == "PUT" && handle) {
        upload_file = file;
        upload_size = size;
        upload_read = 0;
        upload_seen = seen;
        upload_seen_user = seen_user;
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(handle, CURLOPT_READDATA, static_cast<void*>(this));
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, ReadUploadData);
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        return true;
    }
    result.code = REQUEST_ERR_INIT;
    result.text = "Failed to initialize upload (HTTP): can't upload by using " + verb + " method/verb!";
    return false;
}
