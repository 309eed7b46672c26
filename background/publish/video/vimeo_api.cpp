/*
 * Implements the Vimeo client. Every API call goes through RequestWithHeaders, which builds the
 * query or form body and adds the caller's header lines plus the Authorization and Accept lines.
 * It performs the request through the shared request step and keeps wanted reply headers in
 * capture_ through OnHeader. ParseErrorReply turns the status and content type into an entry of
 * errors_, which each public call clears first and GetLastError reports. UploadVideo chains the
 * quota lookup, the ticket POST, repeated PUTs of the file each followed by a verify PUT whose
 * Range header gives the resume offset, and a DELETE of the complete URI whose Location yields the
 * id.
 */
#include "vimeo_api.h"

#include <korvcore/korvcore.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdio>
#include <cstring>

using video_detail::AppendHeader;
using video_detail::ContainsNoCase;

namespace {

// Sent on every call made through RequestWithHeaders; the PUTs to the upload link do not carry it.
const char kAcceptLine[] = "Accept: application/vnd.vimeo.*+json;version=3.2";

struct StatusName {
    long status;
    const char* text;
};

// Searched linearly by HttpStatusText. Only these statuses have a text, so a text/plain reply with
// any other status sets no API error in ParseErrorReply.
const StatusName kStatusNames[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {203, "Non-Authoritative information"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {306, "Switch Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Unordered Collection"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {444, "No Response"},
    {449, "Retry With"},
    {450, "Blocked by Windows Parental Controls"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {509, "Bandwidth Limit Exceeded"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// Read function of the verify PUT: returning 0 at once sends an empty body, matching its announced
// size of zero.
size_t ReadNothing(char*, size_t, size_t, void*) { return 0; }

// Settings of the data and verify PUTs to the upload link.
void SetUploadOptions(CURL* h, const std::string& link, curl_slist* headers, ReplyBody* reply, long timeout) {
    // CURLOPT_UPLOAD makes libcurl send a PUT whose body comes from the read function the caller
    // sets. The header list stays the caller's, who frees it after the transfer.
    video_detail::PrepareRequest(h, link, reply, timeout);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
}

}  // namespace

const char* HttpStatusText(long status) {
    // The first match wins; any status missing from the table, e.g. 200, gives nullptr.
    for (const auto& s : kStatusNames)
        if (s.status == status) return s.text;
    return nullptr;
}

void HeaderCapture::AddLine(const char* line, size_t length) {
    // Lines past the cap are dropped while the transfer goes on, so a reply with many headers
    // cannot grow the vector without bound.
    if (lines.size() >= kMaxLines) return;
    std::string text(line, length);
    // With names wanted, a line is kept when it contains any of them anywhere, case ignored;
    // "Range: " thus also matches a "Content-Range: " line.
    if (!wanted.empty()) {
        bool keep = false;
        for (const auto& name : wanted)
            if (ContainsNoCase(text, name.c_str())) keep = true;
        if (!keep) return;
    }
    lines.push_back(std::move(text));
}

VimeoApiV3::VimeoApiV3(const char* access_token, const char* token_type)
    : access_token_(access_token ? access_token : ""), token_type_(token_type ? token_type : "") {
    // Sets up libcurl's global state before any handle of this client is made. A null token or
    // type becomes empty, and an empty token leaves the Authorization line out of API calls.
    curl_global_init(CURL_GLOBAL_ALL);
}

VimeoApiV3::~VimeoApiV3() = default;

void VimeoApiV3::ClearErrors() {
    errors_[0].Clear();
    errors_[1].Clear();
}

const ApiError* VimeoApiV3::GetLastError() const {
    // Returns the array itself, so the caller reads [0] as the request error and [1] as the API
    // error; a nonzero code in either counts.
    return (errors_[0].code != 0 || errors_[1].code != 0) ? errors_ : nullptr;
}

// E.g. type "bearer" and token "abc" give "Authorization: bearer abc"; this line is used for API
// calls and for the data PUTs.
std::string VimeoApiV3::AuthorizationLine() const { return "Authorization: " + token_type_ + " " + access_token_; }

size_t VimeoApiV3::OnHeader(char* line, size_t size, size_t count, void* client) {
    // Header callback for the API calls and the verify PUT; client is the object whose capture_
    // collects the lines. Returning n tells libcurl every byte was taken, so capturing never
    // aborts a transfer.
    size_t n = size * count;
    if (n > 0) static_cast<VimeoApiV3*>(client)->capture_.AddLine(line, n);
    return n;
}

std::string VimeoApiV3::RequestWithHeaders(const VParameterList& parameters, const std::string& url,
                                           std::string& content_type, long& status,
                                           std::vector<std::string>& headers, std::vector<std::string>& wanted,
                                           Verb verb) {
    // Errors, status and content type are reset first, so a failure at any later step leaves no
    // values from an earlier call.
    ClearErrors();
    status = 0;
    content_type.clear();
    CURL* h = curl_easy_init();
    // Code 2 marks a failure on this side rather than a libcurl code. headers and wanted are still
    // emptied, so the in/out contract holds on this path as well.
    if (!h) {
        errors_[0].Set(2, "Failed to initialize HTTPS client.");
        headers.clear();
        wanted.clear();
        return std::string();
    }
    std::string full_url = url;
    std::string form;
    // GET puts the parameters in the URL, adding "?" only when there are any. Every other verb
    // sends them as a form body by POST, with the method name overridden for PUT, DELETE and
    // PATCH.
    if (verb == kGet) {
        if (parameters.count > 0) full_url += "?" + build_query_string(parameters, "&");
    } else {
        form = build_query_string(parameters, "&");
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // form lives in this frame until after the transfer, which CURLOPT_POSTFIELDS needs
        // because libcurl keeps only the pointer.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
        if (verb == kPut) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
        else if (verb == kDelete) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
        else if (verb == kPatch) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PATCH");
    }
    bool ok = true;
    curl_slist* list = nullptr;
    // Caller lines go first, then Authorization when a token is set, then Accept. AppendHeader
    // stops after the first failed append, so one check of ok covers all of them.
    for (const auto& line : headers) list = AppendHeader(list, line, ok);
    if (!access_token_.empty()) list = AppendHeader(list, AuthorizationLine(), ok);
    list = AppendHeader(list, kAcceptLine, ok);
    // The partial list is freed along with the handle, and no request is sent.
    if (!ok) {
        curl_slist_free_all(list);
        curl_easy_cleanup(h);
        errors_[0].Set(2, "Failed to initialize HTTPS client.");
        headers.clear();
        wanted.clear();
        return std::string();
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    ReplyBody reply;
    // API calls get a 10 s overall limit, unlike the data PUT, which has none.
    video_detail::PrepareRequest(h, full_url, &reply, 10L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(this));

    // capture_ is shared by every request of this object, so its lines are reset and its filter
    // set just before the transfer, and both are emptied just after.
    capture_.lines.clear();
    capture_.wanted = wanted;
    bool sent = video_detail::PerformRequest(h, errors_[0], "URL: " + video_detail::UrlForMessage(full_url), status,
                                             content_type);
    // The captured lines replace the caller's request lines. The slist is freed only after the
    // transfer, because libcurl reads it while sending.
    headers = std::move(capture_.lines);
    capture_.lines.clear();
    capture_.wanted.clear();
    wanted.clear();
    curl_slist_free_all(list);

    std::string body;
    // After a failed transfer the body is dropped and "" is returned, with errors_[0] already set
    // by PerformRequest.
    if (sent) body = std::move(reply.data);
    curl_easy_cleanup(h);
    return body;
}

std::string VimeoApiV3::Request(const VParameterList& parameters, const std::string& url, std::string& content_type,
                                long& status, Verb verb) {
    // Empty headers and wanted mean no extra request lines; every reply header is captured and
    // then discarded.
    std::vector<std::string> headers, wanted;
    return RequestWithHeaders(parameters, url, content_type, status, headers, wanted, verb);
}

void VimeoApiV3::ParseErrorReply(long status, const std::string& body, const std::string& content_type,
                                 const std::string& failure_message) {
    // An error already recorded, such as a failed transfer, is kept and the reply is not examined.
    if (GetLastError()) return;
    ClearErrors();
    // 200, 201 and 204 count as success whatever the body. Status 0 with no body means nothing
    // arrived to judge.
    if (status == 200 || status == 201 || status == 204) return;
    if (status == 0 && body.empty()) return;
    ApiError& api = errors_[1];
    // Replies typed as form data, generic JSON or Vimeo user JSON set no error, whatever the
    // status.
    if (ContainsNoCase(content_type, "application/x-www-form-urlencoded") ||
        ContainsNoCase(content_type, "application/json") ||
        ContainsNoCase(content_type, "application/vnd.vimeo.user+json"))
        return;
    // Only the Vimeo error type is parsed. A string "error" member gives the details, with the
    // HTTP status as code, e.g. 403; any other shape gives -1.
    if (ContainsNoCase(content_type, "application/vnd.vimeo.error+json")) {
        nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) {
            api.Set(-1, failure_message, "Failed to parse JSON response, malformed JSON.");
            return;
        }
        auto error = doc.find("error");
        if (error != doc.end() && error->is_string())
            api.Set(static_cast<int32_t>(status), failure_message, error->get<std::string>());
        else
            api.Set(-1, failure_message, "Unknown error.");
        return;
    }
    if (ContainsNoCase(content_type, "text/plain")) {
        // For plain text, 202 and 302 pass. Other statuses in the table give the status text, ". "
        // and the body, e.g. "Not Found. " followed by the reply text.
        if (status == 202 || status == 302) return;
        if (const char* text = HttpStatusText(status)) api.Set(-1, failure_message, std::string(text) + ". " + body);
        return;
    }
    if (ContainsNoCase(content_type, "text/html")) {
        api.Set(-1, failure_message, "Expected JSON response, but received HTML.");
        return;
    }
    // Any other content type is an error, including an empty one, even for a status such as 202.
    api.Set(-1, failure_message, "Received unexpected response of type " + content_type + ".");
}

int64_t VimeoApiV3::GetFreeQuota() {
    VParameterList none;
    std::string content_type;
    long status = 0;
    // The quota is read from upload_quota.space.free in the /me reply.
    std::string body = Request(none, video_settings::vimeo_api_url() + "/me", content_type, status, kGet);
    ParseErrorReply(status, body, content_type, "Failed to read user quota.");
    // Every failure, from the request to a missing member, yields 0, which UploadVideo reads as no
    // room for any nonempty file.
    if (GetLastError()) return 0;
    nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return 0;
    auto quota = doc.find("upload_quota");
    if (quota == doc.end() || !quota->is_object()) return 0;
    auto space = quota->find("space");
    if (space == quota->end() || !space->is_object()) return 0;
    auto free = space->find("free");
    if (free == space->end() || !free->is_number()) return 0;
    // nlohmann stores non-negative integers as unsigned, so this branch takes negative ones.
    // Unsigned values above INT64_MAX saturate; e.g. 2^64-1 gives INT64_MAX.
    if (free->is_number_integer() && !free->is_number_unsigned()) return free->get<int64_t>();
    if (free->is_number_unsigned()) {
        uint64_t v = free->get<uint64_t>();
        return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v);
    }
    double v = free->get<double>();
    // NaN gives 0. Clamping at ±9.2e18 keeps the cast below within range; e.g. 1.5e9 becomes
    // 1500000000.
    if (!(v == v)) return 0;
    if (v >= 9.2e18) return INT64_MAX;
    if (v <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(v);
}

void VimeoApiV3::UploadVideo(const char* path, std::string& video_id) {
    // video_id is emptied first, so it is nonempty only after a completed upload whose Location
    // ends in digits.
    ClearErrors();
    video_id.clear();
    const std::string file = path ? path : "";
    if (!file_exists(file.c_str())) {
        errors_[1].Set(-1, "Failed to find file: " + file);
        return;
    }
    // A negative size is reported as the file failing to open.
    const int64_t size = file_size(file.c_str());
    if (size < 0) {
        errors_[1].Set(-1, "Failed to open file: " + file);
        return;
    }

    int64_t quota = GetFreeQuota();
    // A failed /me request, or an error reply to it, stops the upload here with the error
    // ParseErrorReply set.
    if (GetLastError()) return;
    if (quota < size) {
        errors_[1].Set(-1, "The file to upload is larger than the user's remaining quota. (Vimeo error 707). File: " + file);
        return;
    }

    // The upload ticket: where to send the file and how to complete it.
    VParameterList ticket_fields;
    // The reply must carry ticket_id, upload_link_secure and complete_uri as strings, or the
    // upload stops.
    ticket_fields.Add("type", "streaming");
    std::string content_type;
    long status = 0;
    std::string body =
        Request(ticket_fields, video_settings::vimeo_api_url() + "/me/videos", content_type, status, kPost);
    ParseErrorReply(status, body, content_type, "Failed to get a Vimeo upload ticket.");
    if (GetLastError()) return;
    std::string upload_link, complete_uri;
    {
        nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
        // Returns a pointer into doc, valid only inside this block; hence the copies below, made
        // before doc goes away.
        auto text = [&doc](const char* name) -> const std::string* {
            if (doc.is_discarded() || !doc.is_object()) return nullptr;
            auto it = doc.find(name);
            return (it != doc.end() && it->is_string()) ? it->get_ptr<const std::string*>() : nullptr;
        };
        const std::string* ticket = text("ticket_id");
        const std::string* link = text("upload_link_secure");
        const std::string* complete = text("complete_uri");
        if (!ticket || !link || !complete) {
            errors_[1].Set(-1, "Failed to parse JSON response, unexpected content.");
            return;
        }
        upload_link = *link;
        complete_uri = *complete;
    }

    // One stream serves every pass, and each pass seeks to the offset first. Every way out of the
    // loop closes it.
    FILE* f = kr_utf8_fopen(file.c_str(), "rb");
    if (!f) {
        errors_[1].Set(-1, "Failed to open file: " + file);
        return;
    }

    // No handle or header list could be made: the upload ends here.
    auto client_failed = [&] {
        errors_[0].Set(2, "Failed to initialize HTTPS client. Failed to upload file: " + file);
        std::fclose(f);
    };
    // offset is where the next pass starts and resume adds a Content-Range line. without_progress
    // counts 308 passes that reported no more than furthest.
    int64_t offset = 0;
    bool resume = false;
    int64_t furthest = 0;  // the most the upload server reported holding
    int without_progress = 0;
    // At most 16 passes. An empty file sends nothing and goes straight to completion, as does a
    // loop that ends after 16 passes.
    for (int pass = 0; size > 0 && pass < 16; ++pass) {
        // Send the file from the offset.
        if (fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) {
            errors_[1].Set(-1, "Failed to read from file: " + file);
            std::fclose(f);
            return;
        }
        // E.g. size 1000 with the server holding 600 gives remaining 400, sent as Content-Length
        // 400.
        const int64_t remaining = size - offset;
        std::vector<std::string> lines = {AuthorizationLine(), "Content-Length: " + std::to_string(remaining),
                                          "Content-Type: video/*"};
        if (resume) {
            char range[96];
            // E.g. offset 600 of 1000 gives "Content-Range: bytes 600-1000/1000"; 96 bytes hold
            // the text and three 20-digit numbers.
            std::snprintf(range, sizeof range, "Content-Range: bytes %lld-%lld/%lld", static_cast<long long>(offset),
                          static_cast<long long>(size), static_cast<long long>(size));
            lines.push_back(range);
        }
        curl_slist* headers = nullptr;
        CURL* h = video_detail::NewHandleWithHeaders(lines, &headers);
        if (!h) return client_failed();
        ReplyBody reply;
        video_detail::FileSource source{f, remaining};
        // Timeout 0 means no overall limit for the data PUT, so ApplyStallLimit is what ends a
        // stalled transfer.
        SetUploadOptions(h, upload_link, headers, &reply, 0L);
        video_detail::ApplyStallLimit(h);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, video_detail::ReadFileSource);
        curl_easy_setopt(h, CURLOPT_READDATA, static_cast<void*>(&source));
        // FileSource stops after remaining bytes, matching the announced size.
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(remaining));
        bool sent = video_detail::PerformRequest(h, errors_[0], "Failed to upload file: " + file, status, content_type);
        curl_slist_free_all(headers);
        curl_easy_cleanup(h);
        // A failed transfer keeps errors_[0] from PerformRequest, and no verify request follows.
        if (!sent) {
            std::fclose(f);
            return;
        }
        ParseErrorReply(status, reply.data, content_type, "Failed to upload file: " + file);
        if (GetLastError()) {
            std::fclose(f);
            return;
        }

        // Ask the upload server how much arrived.
        h = video_detail::NewHandleWithHeaders(
            {"Content-Length: 0", "Content-Range: bytes */*", "Content-Type: video/*"}, &headers);
        if (!h) return client_failed();
        ReplyBody ignored;
        SetUploadOptions(h, upload_link, headers, &ignored, 5L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE, 0L);
        curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadNothing);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(this));
        capture_.lines.clear();
        // Only lines containing "Range: " are kept, and the first of them is read below.
        capture_.wanted = {"Range: "};
        long verify_status = 0;
        std::string verify_type;
        sent = video_detail::PerformRequest(h, errors_[0], "Failed to upload file: " + file, verify_status,
                                            verify_type);
        curl_slist_free_all(headers);
        std::vector<std::string> range_lines = std::move(capture_.lines);
        capture_.lines.clear();
        capture_.wanted.clear();
        curl_easy_cleanup(h);
        if (!sent) {
            std::fclose(f);
            return;
        }
        // offset moves only on a 308 with a Range line that has a digit after its first dash; e.g.
        // "Range: bytes=0-599" gives 599. Otherwise offset stays, and the next pass resends from
        // the same place.
        if (verify_status == 308 && !range_lines.empty()) {
            // "Range: bytes=0-N": the upload server holds N bytes; go on from N.
            const std::string& line = range_lines.front();
            size_t dash = line.find('-');
            if (dash != std::string::npos && dash + 1 < line.size() &&
                std::isdigit(static_cast<unsigned char>(line[dash + 1]))) {
                offset = video_detail::ParseInt64(line.substr(dash + 1));
                resume = offset < size;
            }
        }
        // The loop ends once the reported number reaches size, e.g. "bytes=0-1000" for a 1000-byte
        // file.
        if (offset >= size) break;
        // A 308 reports how much arrived; a pass counts as progress when that
        // is more than any earlier pass reported.
        if (verify_status == 308) {
            if (offset > furthest) {
                furthest = offset;
                without_progress = 0;
            } else if (++without_progress >= kRoundsWithoutProgress) {
                errors_[1].Set(-1, "Failed to upload file: " + file,
                               "The upload server's received range did not grow in " +
                                   std::to_string(kRoundsWithoutProgress) + " passes in a row.");
                std::fclose(f);
                return;
            }
        }
    }
    std::fclose(f);

    // Complete the upload; the reply's Location names the new video.
    std::vector<std::string> lines, wanted = {"Location: "};
    VParameterList none;
    // A DELETE of complete_uri finishes the upload. wanted keeps only lines containing "Location:
    // ", and the call returns them in lines.
    body = RequestWithHeaders(none, video_settings::vimeo_api_url() + complete_uri, content_type, status, lines,
                              wanted, kDelete);
    ParseErrorReply(status, body, content_type, "Failed to complete the upload.");
    if (GetLastError()) return;
    // A status outside 2xx that ParseErrorReply let pass, e.g. 302 with text/plain or a JSON-typed
    // reply, still fails here with the status in the details.
    if (status < 200 || status > 299) {
        // The service did not confirm the upload: no video to report.
        char details[64];
        std::snprintf(details, sizeof details, "Received HTTP status %ld.", status);
        errors_[1].Set(-1, "Failed to complete the upload.", details);
        return;
    }
    // With no Location line, or no slash in it, video_id stays empty and no error is set.
    if (lines.empty()) return;
    const std::string& location = lines.front();
    size_t slash = location.rfind('/');
    if (slash == std::string::npos) return;
    // The digits after the last slash form the id; e.g. "Location: /videos/12345" followed by the
    // line end gives "12345", and the line end stops the scan.
    for (size_t i = slash + 1; i < location.size() && std::isdigit(static_cast<unsigned char>(location[i])); ++i)
        video_id += location[i];
}

void VimeoApiV3::PatchVideo(const VParameterList& fields, const std::string& path, Verb verb,
                            const char* failure_message) {
    // Every setter sends its fields as a form body with this content type. wanted stays empty, so
    // all reply headers are captured and then dropped.
    std::vector<std::string> headers = {"Content-Type: application/x-www-form-urlencoded"}, wanted;
    std::string content_type;
    long status = 0;
    std::string body =
        RequestWithHeaders(fields, video_settings::vimeo_api_url() + path, content_type, status, headers, wanted, verb);
    ParseErrorReply(status, body, content_type, failure_message);
}

void VimeoApiV3::SetVideoName(const std::string& name, const std::string& video_id) {
    if (name.empty() || video_id.empty()) return;
    VParameterList fields;
    fields.Add("name", name.c_str());
    // The id is percent-encoded before it becomes a path segment.
    PatchVideo(fields, "/videos/" + url_encode(video_id.c_str()), kPatch, "Failed to set the title of the video.");
}

void VimeoApiV3::SetVideoDescription(const std::string& description, const std::string& video_id) {
    if (description.empty() || video_id.empty()) return;
    VParameterList fields;
    fields.Add("description", description.c_str());
    PatchVideo(fields, "/videos/" + url_encode(video_id.c_str()), kPatch,
               "Failed to set the description of the video.");
}

void VimeoApiV3::SetVideoTags(const std::string& tags, const std::string& video_id) {
    if (tags.empty() || video_id.empty()) return;
    VParameterList fields;
    // The whole text goes out as one tag field, PUT to the video's tags path.
    fields.Add("tag", tags.c_str());
    PatchVideo(fields, "/videos/" + url_encode(video_id.c_str()) + "/tags", kPut, "Failed to set the video tags.");
}

void VimeoApiV3::SetVideoPrivacy(const std::string& privacy, const std::string& video_id) {
    if (privacy.empty() || video_id.empty()) return;
    std::string view = privacy;
    // Privacy is lowercased, e.g. "Anybody" becomes "anybody", and sent as privacy.view along with
    // video_id.
    for (char& c : view) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    VParameterList fields;
    fields.Add("video_id", video_id.c_str());
    fields.Add("privacy.view", view.c_str());
    PatchVideo(fields, "/videos/" + url_encode(video_id.c_str()), kPatch, "Failed to set the privacy of the video.");
}
