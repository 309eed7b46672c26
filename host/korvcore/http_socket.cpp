// kr_http_socket: one HTTP(S) exchange at a time over libcurl's easy
// interface.  TLS always verifies the peer's certificate chain and that the
// certificate names the host; only the CA file can be chosen.

#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "korvcore/korvcore.h"

namespace {

// A reply larger than this is refused rather than held in memory.
constexpr size_t kMaxReply = size_t(512) << 20;

// Collects the body across write callbacks; too_large tells the size cap apart from other write
// failures.
struct Reply {
    std::string data;
    bool too_large = false;
};

// libcurl hands over size*count bytes per call; returning a different count aborts the transfer,
// which happens once the total would pass kMaxReply.
size_t on_data(char* data, size_t size, size_t count, void* user) {
    Reply* reply = static_cast<Reply*>(user);
    size_t n = size * count;
    if (reply->data.size() + n > kMaxReply) {
        reply->too_large = true;
        return 0;  // ends the transfer with a write error
    }
    reply->data.append(data, n);
    return n;
}

// curl_global_init is not thread-safe, so call_once runs it once, when the first socket is
// constructed.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

void copy_text(char* out, size_t size, const char* text) {
    std::snprintf(out, size, "%s", text ? text : "");
}

}  // namespace

kr_http_socket::kr_http_socket() { global_init(); }

kr_http_socket::~kr_http_socket() {
    std::free(reply_);
    std::free(ca_file_);
}

int kr_http_socket::GetStatusCode() const { return status_; }

const char* kr_http_socket::LastErrorString() const { return error_; }

// Null or empty clears the choice; requests then use KORV_CA_FILE from the environment, else
// libcurl's default store.
void kr_http_socket::SetCaFile(const char* path) {
    std::free(ca_file_);
    ca_file_ = path && *path ? strdup(path) : nullptr;
}

// Non-positive values become 0, which libcurl takes as its default connect timeout and no overall
// limit.
void kr_http_socket::SetTimeouts(long connect_seconds, long total_seconds) {
    connect_timeout_ = connect_seconds > 0 ? connect_seconds : 0;
    total_timeout_ = total_seconds > 0 ? total_seconds : 0;
}

// Each call first drops the previous reply, so the returned pointer lasts until the next call or
// destruction; type 1 posts body (negative length means up to its NUL), anything else is a GET.
char* kr_http_socket::GetHttpData(const char* url, int type, const char* body, int64_t length,
                                  const char* extra_headers, int64_t* reply_length) {
    std::free(reply_);
    reply_ = nullptr;
    reply_length_ = 0;
    status_ = 0;
    error_[0] = '\0';
    if (reply_length) *reply_length = 0;
    if (!url || !*url) {
        copy_text(error_, sizeof error_, "No URL given");
        return nullptr;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
        copy_text(error_, sizeof error_, "Cannot create an HTTP handle");
        return nullptr;
    }
    char curl_error[CURL_ERROR_SIZE] = {0};
    Reply reply;
    curl_slist* headers = nullptr;
    if (extra_headers) {
        const char* p = extra_headers;
        // Lines are split at CRLF and empty ones dropped, so "A: 1\r\nB: 2\r\n" adds two headers.
        while (*p) {
            const char* end = std::strstr(p, "\r\n");
            std::string line = end ? std::string(p, end) : std::string(p);
            if (!line.empty()) headers = curl_slist_append(headers, line.c_str());
            if (!end) break;
            p = end + 2;
        }
    }

    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    // NOSIGNAL keeps libcurl from using signals for its timeouts, so requests can run in several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, curl_error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_data);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    const char* ca = ca_file_ ? ca_file_ : std::getenv("KORV_CA_FILE");
    if (ca && *ca) curl_easy_setopt(curl, CURLOPT_CAINFO, ca);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, connect_timeout_);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, total_timeout_);
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (type == 1) {
        if (!body) body = "";
        if (length < 0) length = static_cast<int64_t>(std::strlen(body));
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body);
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = curl_easy_perform(curl);
    long code = 0;
    // status_ is read before cleanup and kept even on failure, where it may be 0 if no status line
    // arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    status_ = static_cast<int>(code);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    if (rc != CURLE_OK) {
        if (reply.too_large)
            copy_text(error_, sizeof error_, "The reply is too large");
        else
            copy_text(error_, sizeof error_, curl_error[0] ? curl_error : curl_easy_strerror(rc));
        return nullptr;
    }
    // An extra NUL lets a text reply serve as a C string, while binary replies rely on the length.
    reply_ = static_cast<char*>(std::malloc(reply.data.size() + 1));
    if (!reply_) {
        copy_text(error_, sizeof error_, "Not enough memory for the reply");
        return nullptr;
    }
    std::memcpy(reply_, reply.data.data(), reply.data.size());
    reply_[reply.data.size()] = '\0';
    reply_length_ = static_cast<int64_t>(reply.data.size());
    if (reply_length) *reply_length = reply_length_;
    return reply_;
}
