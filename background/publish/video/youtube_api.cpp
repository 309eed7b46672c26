/*
 * Uploads a local video file to YouTube in two HTTPS requests made with libcurl. A POST carries
 * the JSON video resource built from the public metadata fields and asks for a resumable session,
 * and the header callback collects that session's URL into `location`. A PUT then streams the
 * whole file to that URL. Failures go into two records: errors_[0] for a client that could not be
 * made or a request that could not be performed, and errors_[1] for unreadable files, missing
 * tokens, unexpected statuses and a missing location, while ParseErrorReply fills the records from
 * reply bodies. Both records are cleared when UploadVideo or MakeVideoResource starts, so callers
 * read GetLastError after a call returns.
 */
#include "youtube_api.h"

#include <korvcore/korvcore.h>

#include <cstdio>

namespace {

const char kUploadPath[] = "/upload/youtube/v3/videos";


// Builds the detail text for an unexpected status; for example, 403 gives "Received HTTP status
// 403.". The 64 bytes hold any long's digits with room to spare.
std::string StatusDetails(long status) {
    char details[64];
    std::snprintf(details, sizeof details, "Received HTTP status %ld.", status);
    return details;
}

}  // namespace

// Concatenates name=value for each pair, with the separator only between pairs, and a null name or
// value counts as empty. The initiation query gives "uploadType=resumable&part=snippet,status",
// and an empty list gives an empty string.
std::string join_parameters(const VParameterList& list, const char* separator) {
    std::string out;
    for (int i = 0; i < list.count; ++i) {
        if (i > 0) out += separator;
        out += list.pairs[i].name ? list.pairs[i].name : "";
        out += '=';
        out += list.pairs[i].value ? list.pairs[i].value : "";
    }
    return out;
}

// Null tokens become empty strings, and an empty access token makes UploadVideo stop before any
// request is sent. libcurl's global setup runs on every construction.
YoutubeApiV3::YoutubeApiV3(const char* access_token, const char* token_type)
    : access_token_(access_token ? access_token : ""), token_type_(token_type ? token_type : "") {
    curl_global_init(CURL_GLOBAL_ALL);
}

YoutubeApiV3::~YoutubeApiV3() = default;

void YoutubeApiV3::ClearErrors() {
    errors_[0].Clear();
    errors_[1].Clear();
}

const ApiError* YoutubeApiV3::GetLastError() const {
    // Returns a pointer to both records (index 0 is the request error, index 1 the API error) when
    // either code is non-zero, so a caller can read both through it.
    return (errors_[0].code != 0 || errors_[1].code != 0) ? errors_ : nullptr;
}

size_t YoutubeApiV3::OnLocationHeader(char* line, size_t size, size_t count, void* slot) {
    // libcurl header callback: slot is the std::string handed over as CURLOPT_HEADERDATA, here
    // `location`, and the returned count goes back to libcurl.
    return video_detail::StoreLocationHeader(line, size, count, static_cast<std::string*>(slot));
}

void YoutubeApiV3::ParseErrorReply(const std::string& body, const std::string& content_type,
                                   const std::string& failure_message) {
    video_detail::ParseJsonErrorReply(errors_, body, content_type, failure_message);
}

std::string YoutubeApiV3::MakeVideoResource() {
    // Any error record left from a previous call is dropped before the JSON is built.
    ClearErrors();
    using video_detail::AppendJsonStringContent;
    std::string out = "{\"snippet\":{\"categoryId\":\"";
    AppendJsonStringContent(out, category_id);
    out += "\",\"description\":\"";
    AppendJsonStringContent(out, description);
    out += "\",\"tags\":[";
    // Every non-empty piece between commas is one tag, blanks kept.
    bool first = true;
    size_t start = 0;
    // Example: "a,,b, c," yields ["a","b"," c"], because the empty pieces between and after commas
    // are skipped. An empty tags string yields []. The loop ends at the break once no further
    // comma is found.
    while (start <= tags.size()) {
        size_t comma = tags.find(',', start);
        size_t end = comma == std::string::npos ? tags.size() : comma;
        if (end > start) {
            if (!first) out += ',';
            out += '"';
            AppendJsonStringContent(out, tags.substr(start, end - start));
            out += '"';
            first = false;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    out += "],\"title\":\"";
    AppendJsonStringContent(out, title);
    out += "\"},\"status\":{\"privacyStatus\":\"";
    AppendJsonStringContent(out, privacy_status);
    out += "\"}}";
    return out;
}

void YoutubeApiV3::UploadVideo(const char* path) {
    ClearErrors();
    const std::string file = path ? path : "";
    // The file is opened here only to prove it is readable. size stays -1 when it is not, and that
    // case and a negative file_size are both reported in errors_[1] as a file that failed to open.
    FILE* probe = kr_utf8_fopen(file.c_str(), "rb");
    int64_t size = probe ? file_size(file.c_str()) : -1;
    if (probe) std::fclose(probe);
    if (size < 0) {
        errors_[1].Set(-1, "Failed to open file: " + file);
        return;
    }
    // The session URL of an earlier upload is dropped only after the file has passed this check.
    location.clear();
    if (access_token_.empty()) {
        errors_[1].Set(-1, "No OAuth2 access token available. Failed to upload file: " + file);
        return;
    }
    const std::string resource = MakeVideoResource();
    const std::string authorization = "Authorization: " + token_type_ + " " + access_token_;
    // Records code 2 in errors_[0] when no handle can be made; `return client_failed();` then ends
    // UploadVideo.
    auto client_failed = [&] { errors_[0].Set(2, "Failed to initialize HTTPS client. Failed to upload file: " + file); };

    // Initiation: announce the video and get the upload session's URL.
    VParameterList query;
    query.Add("uploadType", "resumable");
    query.Add("part", "snippet,status");
    const std::string endpoint = video_settings::youtube_upload_url() + kUploadPath;
    const std::string url = endpoint + "?" + join_parameters(query, "&");
    curl_slist* headers = nullptr;
    // X-Upload-Content-Length announces the file's byte count, which the later PUT must deliver,
    // while Content-Length is the length of the JSON body sent now.
    CURL* h = video_detail::NewHandleWithHeaders(
        {authorization, "Content-Type: application/json; charset=UTF-8", "X-Upload-Content-Type: video/*",
         "X-Upload-Content-Length: " + std::to_string(size), "Content-Length: " + std::to_string(resource.size())},
        &headers);
    if (!h) return client_failed();
    ReplyBody reply;
    video_detail::PrepareRequest(h, url, &reply, 10L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, resource.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(resource.size()));
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnLocationHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(&location));
    std::string content_type;
    long status = 0;
    // PerformRequest gets errors_[0] to fill, with the URL text as context; false means the
    // request itself did not complete. The handle and header list are released right away in
    // either case, since the PUT builds its own.
    bool sent = video_detail::PerformRequest(h, errors_[0], "URL: " + endpoint, status, content_type);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    if (!sent) return;
    // An error that the server reports in the body takes precedence over the status check below.
    ParseErrorReply(reply.data, content_type, "Failed to post upload initiation request.");
    if (GetLastError()) return;
    if (status < 200 || status > 299) {
        errors_[1].Set(-1, "Failed to post upload initiation request.", StatusDetails(status));
        return;
    }
    while (!location.empty() && (location.back() == '\r' || location.back() == '\n')) location.pop_back();
    if (location.empty()) {
        errors_[1].Set(-1, "Failed to post upload initiation request.", "Received no upload location.");
        return;
    }

    // The upload: the whole file in one PUT to the session's URL.
    h = video_detail::NewHandleWithHeaders(
        {authorization, "Content-Length: " + std::to_string(size), "Content-Type: video/*"}, &headers);
    if (!h) return client_failed();
    ReplyBody put_reply;
    video_detail::PrepareRequest(h, location, &put_reply, 0L);
    video_detail::ApplyStallLimit(h);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // CURLOPT_UPLOAD makes libcurl send the body from the read callback as an HTTP PUT.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    // The file is reopened because the probe handle was closed after the size check.
    FILE* f = kr_utf8_fopen(file.c_str(), "rb");
    if (!f) {
        errors_[1].Set(-1, "Failed to open file: " + file);
        curl_slist_free_all(headers);
        curl_easy_cleanup(h);
        return;
    }
    // `source` carries the open file and the size announced in both requests, and it must stay
    // alive until the perform below returns.
    video_detail::FileSource source{f, size};
    curl_easy_setopt(h, CURLOPT_READFUNCTION, video_detail::ReadFileSource);
    curl_easy_setopt(h, CURLOPT_READDATA, static_cast<void*>(&source));
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    sent = video_detail::PerformRequest(h, errors_[0], "Failed to upload file: " + file, status, content_type);
    std::fclose(f);
    if (sent) {
        ParseErrorReply(put_reply.data, content_type, "Failed to upload file: " + file);
        // Only 200 or 201 mean the video arrived whole; 308 says the upload
        // is incomplete.
        if (!GetLastError() && status != 200 && status != 201)
            errors_[1].Set(-1, "Failed to upload file: " + file, StatusDetails(status));
    }
    // The success path and the failed-request path both reach this release of the handle and the
    // PUT's header list.
    curl_easy_cleanup(h);
    curl_slist_free_all(headers);
}
