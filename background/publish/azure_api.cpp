/*
 * Connects to blob storage through a shared access signature and builds the signed libcurl
 * requests that the operations in azure_ops.cpp send. SetSas splits the SAS URL into an endpoint,
 * a container path and the signature query, and it must succeed before PrepareRequest accepts any
 * request. The process-wide instance owns an UploadPipeline and acts as its block sender and
 * result sink, so upload threads call back into PutBlock, PutBlockList and BlockFinished.
 * g_callback_mutex guards result_callback, result_user and the progress state, which the caller's
 * thread and the upload threads share. The pipeline is shut down before that mutex is deleted.
 */
#include "azure_api.h"

#include <cstring>
#include <ctime>
#include <mutex>
#include <strings.h>

#include "bgt_log.h"
#include "publish_settings.h"
#include "render_sync.h"

// Set and cleared only under g_instance_lock, by Instance and DestroyInstance.
AzurePublishAPI* g_azure_publish_api = nullptr;
// Created by the first constructor run and deleted by the destructor, so it exists only while an
// instance does.
mp_mutex g_callback_mutex = nullptr;

namespace {

std::mutex g_instance_lock;  // makes Instance safe from several threads

// Builds the Date value for the x-ms-date header in the fixed RFC 1123 form, for example "Sun, 06
// Nov 1994 08:49:37 GMT".
std::string http_date() {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // gmtime_r fills a local struct, so threads that build requests at once do not share a static
    // buffer.
    time_t now = time(nullptr);
    struct tm t {};
    gmtime_r(&now, &t);
    char buf[64];
    // The day and month names come from the tables rather than strftime, so the locale cannot
    // change them.
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[t.tm_wday], t.tm_mday,
                  months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

}  // namespace

// Runs only through Instance, which holds g_instance_lock, so the mutex check below cannot race
// with another constructor.
AzurePublishAPI::AzurePublishAPI() {
    curl_global_init(CURL_GLOBAL_ALL);
    if (!g_callback_mutex) g_callback_mutex = mp_new_mutex(0, 0);
}

// Creates the instance on the first call and returns the same pointer after that, until
// DestroyInstance resets it.
AzurePublishAPI* AzurePublishAPI::Instance() {
    std::lock_guard<std::mutex> lock(g_instance_lock);
    if (!g_azure_publish_api) g_azure_publish_api = new AzurePublishAPI();
    return g_azure_publish_api;
}

// A second call deletes a null pointer, which does nothing.
void AzurePublishAPI::DestroyInstance() {
    std::lock_guard<std::mutex> lock(g_instance_lock);
    delete g_azure_publish_api;
    g_azure_publish_api = nullptr;
}

AzurePublishAPI::~AzurePublishAPI() {
    // No upload thread may outlive the client, whose calls it makes.
    pipeline_.Shutdown();
    // The mutex is deleted only after Shutdown, because running upload threads lock it in
    // BlockFinished and PutBlock.
    if (g_callback_mutex) {
        mp_delete_mutex(g_callback_mutex);
        g_callback_mutex = nullptr;
    }
}

// Forwards the path, the blob name, the metadata and block_counter to the pipeline, which does the
// block cutting.
az_error AzurePublishAPI::QueueFileUpload(const char* path, const char* blob_name, const VParameterList& metadata) {
    return pipeline_.QueueFile(path, blob_name, metadata, block_counter);
}

az_error AzurePublishAPI::StartUploadThreads(volatile const unsigned char* abort_flag) {
    return pipeline_.Start(abort_flag);
}

// The first argument is not used.
az_error AzurePublishAPI::WaitForUploads(void*, void* data) {
    mp_get_mutex(g_callback_mutex);
    result_callback = OnUploadResult;
    result_user = data;
    mp_release_mutex(g_callback_mutex);
    // The callback stays installed for the whole wait, so every block finished during it reaches
    // OnUploadResult with `data`.
    pipeline_.WaitUntilIdle();
    // The threads are stopped before the callback is cleared, so no thread can still call it with
    // `data` once this returns.
    az_error err = StopUploadThreads();
    // The data lives in the caller's scope: no thread may reach it later.
    mp_get_mutex(g_callback_mutex);
    result_callback = nullptr;
    result_user = nullptr;
    mp_release_mutex(g_callback_mutex);
    return err;
}

az_error AzurePublishAPI::StopUploadThreads() { return pipeline_.Stop(); }

// Called on an upload thread for each finished block. A false result tells the pipeline to stop.
bool AzurePublishAPI::BlockFinished(AzItemToUpload& item) {
    mp_get_mutex(g_callback_mutex);
    // With a callback, a negative return stops the upload. Without one, the block's own failure
    // decides.
    bool go_on = result_callback ? result_callback(result_user, &item) >= 0 : !item.last_error.failed;
    mp_release_mutex(g_callback_mutex);
    return go_on;
}

az_error ParseSasUrl(const std::string& url, std::string& endpoint, std::string& resource, std::string& query) {
    endpoint.clear();
    resource.clear();
    query.clear();
    az_error err;
    size_t scheme_len;
    // The scheme match ignores case, and the scheme is copied from the URL as written.
    if (strncasecmp(url.c_str(), "https://", 8) == 0) {
        scheme_len = 8;
    } else if (strncasecmp(url.c_str(), "http://", 7) == 0) {
        if (!publish_settings::allow_plain_http()) {
            err.Set("InsecureProtocol", "Refusing an unencrypted (http) storage URI", "Only https:// URIs are accepted");
            return err;
        }
        scheme_len = 7;
    } else {
        err.Set("NoProtocol", "No URI scheme name (http/https) found in URI!", nullptr);
        return err;
    }
    // The host ends at the first '/' or '?' after the scheme. With neither, the URL has no query
    // and is rejected below.
    size_t stop = url.find_first_of("/?", scheme_len);
    endpoint = url.substr(0, scheme_len) + url.substr(scheme_len, stop == std::string::npos ? std::string::npos : stop - scheme_len);
    auto not_sas = [&]() {
        endpoint.clear();
        resource.clear();
        err.Set("NotSAS", "Malformed Azure SAS (shared access signature)", "No query-part ('?') found in signature");
        return err;
    };
    if (stop == std::string::npos) return not_sas();
    size_t pos = stop;
    if (url[pos] == '/') {
        ++pos;
        size_t q = url.find('?', pos);
        if (q == std::string::npos) return not_sas();
        // The container path travels percent-encoded; keep it decoded here and
        // encode it again when a URL is built.
        resource = url_decode(url.substr(pos, q - pos).c_str());
        pos = q;
    }
    // The query is kept exactly as the server gave it: its signature must
    // reach the service byte for byte.
    query = url.substr(pos + 1);
    // An error object that was never Set reports success.
    return err;
}

// The mode is reset before parsing, so a rejected URL leaves the client unable to prepare requests
// instead of keeping the old signature.
az_error AzurePublishAPI::SetSas(const char* url) {
    auth_mode = AZ_AUTH_NONE;
    // A null URL becomes an empty string, which ParseSasUrl rejects as having no scheme.
    sas_url = url ? url : "";
    az_error err = ParseSasUrl(sas_url, endpoint, resource_path, sas_query);
    if (!err.failed) auth_mode = AZ_AUTH_SAS;
    return err;
}

// Encodes each '/'-separated segment with url_encode and keeps the slashes. "a/b/" becomes
// url_encode("a") + "/" + url_encode("b") + "/" + url_encode(""), so empty segments and a trailing
// slash are kept.
std::string EncodeResourcePath(const std::string& resource) {
    std::string out;
    size_t start = 0;
    while (true) {
        size_t slash = resource.find('/', start);
        out += url_encode(resource.substr(start, slash == std::string::npos ? std::string::npos : slash - start).c_str());
        if (slash == std::string::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

// Configures `request.handle` for one call: the verb, timeouts, headers and the full signed URL.
// It fails when no SAS is set or when memory runs out. After a failure, partly built state stays
// in `request`.
az_error AzurePublishAPI::PrepareRequest(RequestObj& request, int verb, const VParameterList& headers,
                                         const VParameterList& parameters, const std::string& resource,
                                         const std::string& body, const int64_t* content_length) {
    az_error err;
    if (auth_mode == AZ_AUTH_NONE) {
        err.Set("NoAuthMethod", "No authentication credentials available", "Set a SAS or Shared Key first");
        return err;
    }
    // The caller's headers are copied and sorted. The standard headers added further down are
    // appended after the sort.
    VParameterList list;
    for (int i = 0; i < headers.count; ++i) list.Add(headers.pairs[i].name, headers.pairs[i].value);
    VParameterList::SortRange(list.pairs, 0, list.count);

    CURL* h = request.handle;
    switch (verb) {
    case AZ_GET:
        request.verb = "GET";
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
        break;
    case AZ_POST:
        request.verb = "POST";
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
        break;
    case AZ_PUT:
        request.verb = "PUT";
        // PUT is sent as a POST whose method name is replaced, so the body or upload file set for
        // POST is still sent.
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
        // No overall limit for a block, but a stalled connection is dropped.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, publish_settings::low_speed_time());
        break;
    case AZ_DELETE:
        request.verb = "DELETE";
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
        curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
        break;
    // An unknown verb leaves the method of the handle unchanged.
    default:
        break;
    }

    list.Add("x-ms-date", http_date().c_str());
    list.Add("x-ms-version", "2013-08-15");
    // An upload file gives its length through content_length. A body overrides it below, and with
    // neither the header says 0.
    int64_t length = content_length ? *content_length : 0;
    if (!body.empty()) {
        // The body is copied because libcurl keeps only the pointer given to CURLOPT_POSTFIELDS,
        // and the copy must live as long as the request.
        request.body_copy = strdup(body.c_str());
        if (!request.body_copy) {
            request.result.code = REQUEST_ERR_MEMORY;
            request.result.text = "Failed to allocate memory";
            err.Set("27", "Failed to allocate memory", nullptr);
            return err;
        }
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body_copy);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        list.Add("Accept-Charset", "UTF-8");
        // A request carries one Content-Length: that of the body it sends.
        length = static_cast<int64_t>(body.size());
    }
    list.Add("Content-Length", std::to_string(length).c_str());
    // A header with no value is sent as "Name:" alone, which tells libcurl to drop the header it
    // would add by itself.
    list.Add("Accept", nullptr);
    list.Add("Accept-Encoding", nullptr);
    list.Add("Connection", "Keep-Alive");

    for (int i = 0; i < list.count; ++i) {
        const VParameterPair& p = list.pairs[i];
        // Pairs without a name are skipped. Pairs without a value become "Name:".
        if (!p.name) continue;
        std::string line = std::string(p.name) + ":";
        if (p.value) line += std::string(" ") + p.value;
        // On failure the previous list is kept in request.header_list, so what was appended so far
        // is still owned by the request.
        curl_slist* grown = curl_slist_append(request.header_list, line.c_str());
        if (!grown) {
            request.result.code = REQUEST_ERR_MEMORY;
            request.result.text = "Failed to allocate memory";
            err.Set("27", "Failed to allocate memory", nullptr);
            return err;
        }
        request.header_list = grown;
    }

    std::string url = endpoint;
    if (!resource.empty()) url += "/" + EncodeResourcePath(resource);
    url += "?" + sas_query;
    // The parameters follow the signature and are joined to it by '&'.
    if (parameters.count > 0) url += "&";
    for (int i = 0; i < parameters.count; ++i) {
        if (i) url += "&";
        url += url_encode(parameters.pairs[i].name) + "=" + url_encode(parameters.pairs[i].value);
    }
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // The path goes out as built: folding "/../" or "/./" out of it would
    // address another blob than the one named.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // Redirects stay on the scheme the signature was given for.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, strncasecmp(endpoint.c_str(), "https://", 8) == 0 ? "https" : "http");
    return err;
}
