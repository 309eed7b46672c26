/*
 * Drives a resumable video upload to the Graph API over libcurl. UploadVideo checks the file,
 * calls GetProfile for the user id and StartUpload to open a session and get the first byte range,
 * then calls TransferChunk in a loop until the service answers with an empty range, and ends with
 * FinishUpload carrying the texts. The small calls go through Request, a form POST, and then
 * ParseErrorReply; both fill the shared pair errors_ (request error, API error). Each public step
 * clears that pair first, so GetLastError reflects only the latest step. TransferChunk builds its
 * own multipart form and feeds the chunk, held in memory, to libcurl through ReadChunk.
 */
#include "facebook_api.h"

#include <korvcore/korvcore.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

using video_detail::ParseInt64;

namespace {

// The Graph API application this program is registered as.
const char kFacebookApplicationId[] = "100000000000000";

const char kGraphVersion[] = "/v2.12";

// The chunk being sent, read by libcurl through ReadChunk.
struct ChunkSource {
    const char* data;
    size_t size;
    size_t pos;
};

// Copies at most size*count bytes from the current position and advances it. Once pos reaches size
// it returns 0, which libcurl takes as the end of the part. Example: size 10, pos 8 and a request
// for 4 bytes copies 2.
size_t ReadChunk(char* out, size_t size, size_t count, void* arg) {
    auto* src = static_cast<ChunkSource*>(arg);
    size_t want = size * count;
    size_t left = src->size - src->pos;
    size_t n = want < left ? want : left;
    std::memcpy(out, src->data + src->pos, n);
    src->pos += n;
    return n;
}

// Lets libcurl rewind the part when it must send the body again. Only absolute offsets inside the
// chunk are accepted; an offset equal to size means the end.
int SeekChunk(void* arg, curl_off_t offset, int origin) {
    auto* src = static_cast<ChunkSource*>(arg);
    if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > src->size) return CURL_SEEKFUNC_CANTSEEK;
    src->pos = static_cast<size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

// Adds one text part. It returns false if any libcurl step fails; a part already added stays in
// the form and is freed with it.
bool AddField(curl_mime* form, const char* name, const std::string& value) {
    curl_mimepart* part = curl_mime_addpart(form);
    return part && curl_mime_name(part, name) == CURLE_OK &&
           curl_mime_data(part, value.c_str(), CURL_ZERO_TERMINATED) == CURLE_OK;
}

// Returns a pointer into doc, valid only while doc lives. It is null when doc is not an object or
// the member is absent or not a string, so an offset sent as a JSON number also counts as missing.
const std::string* StringMember(const nlohmann::json& doc, const char* name) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

// The reply format every Graph API call asks for: JSON on one line, errors
// in the body rather than in the HTTP status.
void AddReplyFormat(VParameterList& p, const char* method) {
    p.Add("format", "json");
    p.Add("method", method);
    p.Add("pretty", "0");
    p.Add("suppress_http_code", "1");
}

// One Graph API call with its reply checked for an error: the reply parsed
// as JSON, discarded after an error or when the reply is not JSON.
nlohmann::json CallGraph(FacebookGraphApi& api, const VParameterList& p, const std::string& url,
                         const std::string& failure_message) {
    std::string content_type;
    std::string body = api.Request(p, url, content_type);
    api.ParseErrorReply(body, content_type, failure_message);
    // ParseErrorReply keeps an earlier request error, so a transport failure also returns
    // discarded here.
    if (api.GetLastError()) return nlohmann::json(nlohmann::json::value_t::discarded);
    // Exceptions are off, so an empty body parses to a discarded value. ParseErrorReply sets no
    // error for an empty body, so callers can see discarded while GetLastError is null.
    return nlohmann::json::parse(body, nullptr, false);
}

}  // namespace

// A null token is stored as empty, which the upload steps then report as missing.
FacebookGraphApi::FacebookGraphApi(const char* access_token)
    : application_id_(kFacebookApplicationId), access_token_(access_token ? access_token : "") {
    curl_global_init(CURL_GLOBAL_ALL);
}

FacebookGraphApi::~FacebookGraphApi() = default;

void FacebookGraphApi::ClearErrors() {
    errors_[0].Clear();
    errors_[1].Clear();
}

const ApiError* FacebookGraphApi::GetLastError() const {
    // Returns the array itself, so callers read [0] and [1] through the pointer. A nonzero code in
    // either one makes the result non-null.
    return (errors_[0].code != 0 || errors_[1].code != 0) ? errors_ : nullptr;
}

size_t FacebookGraphApi::OnLocationHeader(char* line, size_t size, size_t count, void* slot) {
    return video_detail::StoreLocationHeader(line, size, count, static_cast<std::string*>(slot));
}

// Video calls use the video host, while GetProfile uses the graph host. The user id is URL-encoded
// into the path.
std::string FacebookGraphApi::VideosUrl(const std::string& user_id) const {
    return video_settings::facebook_video_url() + kGraphVersion + "/" + url_encode(user_id.c_str()) + "/videos";
}

std::string FacebookGraphApi::Request(const VParameterList& parameters, const std::string& url,
                                      std::string& content_type) {
    // Clearing here means that the following ParseErrorReply sees only this request's transport
    // error.
    ClearErrors();
    content_type.clear();
    CURL* h = curl_easy_init();
    if (!h) {
        errors_[0].Set(2, "Failed to initialize HTTPS client.");
        return std::string();
    }
    // Always a form POST; the "method" field names the verb the service applies.
    std::string form = build_query_string(parameters, "&");
    ReplyBody reply;
    // A 10-second overall timeout applies to these small form calls. Chunk transfers instead run
    // with no overall limit.
    video_detail::PrepareRequest(h, url, &reply, 10L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // CURLOPT_POSTFIELDS does not copy the string, so form must stay alive until curl_easy_perform
    // returns; as a local it does.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnLocationHeader);
    // Headers go to the member location. With redirects followed, the last Location line seen is
    // the one kept.
    curl_easy_setopt(h, CURLOPT_HEADERDATA, static_cast<void*>(&location));
    long status = 0;
    std::string body;
    // On a transport failure the body stays empty and errors_[0] holds the libcurl code. The HTTP
    // status is not checked, because errors arrive in the body.
    if (video_detail::PerformRequest(h, errors_[0], "URL: " + video_detail::UrlForMessage(url), status,
                                     content_type))
        body = std::move(reply.data);
    curl_easy_cleanup(h);
    return body;
}

void FacebookGraphApi::ParseErrorReply(const std::string& body, const std::string& content_type,
                                       const std::string& failure_message) {
    video_detail::ParseJsonErrorReply(errors_, body, content_type, failure_message);
}

void FacebookGraphApi::GetProfile(std::string& user_id, std::string& user_name) {
    ClearErrors();
    if (access_token_.empty() || application_id_.empty()) {
        errors_[1].Set(-1, "Failed to retrieve Facebook profile info: no access token or client ID available");
        return;
    }
    VParameterList p;
    p.Add("access_token", access_token_.c_str());
    p.Add("debug", "all");
    AddReplyFormat(p, "get");
    p.Add("fields", "name,picture");
    nlohmann::json doc = CallGraph(*this, p, video_settings::facebook_graph_url() + kGraphVersion + "/me",
                                   "Failed to retrieve Facebook profile info.");
    // A discarded reply may carry no error (an empty body). UploadVideo catches that case through
    // the empty user_id.
    if (doc.is_discarded()) return;
    const std::string* id = StringMember(doc, "id");
    const std::string* name = StringMember(doc, "name");
    // The outputs are written only when both members are strings, so a partial reply leaves the
    // caller's values untouched.
    if (id && name) {
        user_id = *id;
        user_name = *name;
    } else {
        errors_[1].Set(-1, "Failed to retrieve Facebook profile info.", "Received incomplete or malformed JSON response.");
    }
}

void FacebookGraphApi::StartUpload(int64_t file_size, const std::string& user_id, std::string& video_id,
                                   int64_t& start_offset, int64_t& end_offset, std::string& session_id) {
    ClearErrors();
    // The outputs are reset first, so each early return leaves an empty session and a zero range.
    video_id.clear();
    session_id.clear();
    start_offset = 0;
    end_offset = 0;
    VParameterList p;
    p.Add("access_token", access_token_.c_str());
    p.Add("debug", "all");
    AddReplyFormat(p, "post");
    p.Add("upload_phase", "start");
    p.Add("file_size", std::to_string(file_size).c_str());
    nlohmann::json doc = CallGraph(*this, p, VideosUrl(user_id), "Failed to initialize video upload.");
    // After an empty reply no error is set and the outputs stay cleared. UploadVideo then skips
    // the transfer loop, and FinishUpload reports the empty session id.
    if (doc.is_discarded() || !doc.is_object()) return;
    const std::string* vid = StringMember(doc, "video_id");
    const std::string* start = StringMember(doc, "start_offset");
    const std::string* end = StringMember(doc, "end_offset");
    const std::string* session = StringMember(doc, "upload_session_id");
    if (vid && start && end && session) {
        video_id = *vid;
        session_id = *session;
        // Offsets arrive as strings. ParseInt64 reads the leading digits and clamps, so "abc"
        // gives 0.
        start_offset = ParseInt64(*start);
        end_offset = ParseInt64(*end);
    } else {
        errors_[1].Set(-1, "Failed to initialize video upload.", "Received incomplete or malformed JSON response.");
    }
}

void FacebookGraphApi::TransferChunk(const std::string& user_id, const char* path, int64_t& start_offset,
                                     int64_t& length, const std::string& session_id) {
    ClearErrors();
    const std::string file = path ? path : "";
    if (session_id.empty() || access_token_.empty()) {
        errors_[1].Set(-1, "Failed to upload file: no session ID or User Access Token available");
        return;
    }
    CURL* h = curl_easy_init();
    if (!h) {
        errors_[0].Set(2, "Failed to initialize HTTPS client. Failed to upload file: " + file);
        return;
    }
    // Reports progress before the send, with the counter as it stands from earlier chunks.
    if (progress_callback) progress_callback(progress_counter, progress_data);

    std::string url = VideosUrl(user_id);
    ReplyBody reply;
    // Timeout 0 removes the overall limit, because one chunk can take long. ApplyStallLimit aborts
    // only a transfer that stops moving.
    video_detail::PrepareRequest(h, url, &reply, 0L);
    video_detail::ApplyStallLimit(h);

    curl_mime* form = curl_mime_init(h);
    // These are the same reply-format fields that Request sends, but as multipart parts, because
    // the chunk travels in the same body. start_offset tells the service which bytes follow.
    bool form_ok = form && AddField(form, "access_token", access_token_) &&
                   AddField(form, "upload_phase", "transfer") && AddField(form, "format", "json") &&
                   AddField(form, "method", "post") && AddField(form, "suppress_http_code", "1") &&
                   AddField(form, "pretty", "0") && AddField(form, "start_offset", std::to_string(start_offset)) &&
                   AddField(form, "upload_session_id", session_id);
    // Frees the form and the handle together. It is called on each exit from here on.
    auto release = [&] {
        curl_mime_free(form);
        curl_easy_cleanup(h);
    };
    if (!form_ok) {
        errors_[1].Set(-1, "Memory allocation error");
        release();
        return;
    }

    // The chunk the service asked for must lie inside the file; anything else
    // is read as a short file, before any memory is taken for it.
    int64_t size = file_size(file.c_str());
    if (size < 0) {
        errors_[1].Set(-1, "Failed to open file: " + file);
        release();
        return;
    }
    // Example: size 1000, start 900, length 200 fails because 200 > 100. The test is written as
    // length > size - start so that start + length cannot overflow.
    if (start_offset < 0 || length < 0 || start_offset > size || length > size - start_offset) {
        errors_[1].Set(-1, "Failed to read from file: " + file);
        release();
        return;
    }
    const size_t chunk_size = static_cast<size_t>(length);
    // A zero-length chunk still gets one byte, so a null pointer means only that allocation
    // failed.
    std::unique_ptr<char[]> chunk(new (std::nothrow) char[chunk_size ? chunk_size : 1]);
    if (!chunk) {
        errors_[1].Set(-1, "Memory allocation error");
        release();
        return;
    }
    FILE* f = kr_utf8_fopen(file.c_str(), "rb");
    if (!f) {
        errors_[1].Set(-1, "Failed to open file: " + file);
        release();
        return;
    }
    bool read_ok = fseeko(f, static_cast<off_t>(start_offset), SEEK_SET) == 0 &&
                   std::fread(chunk.get(), 1, chunk_size, f) == chunk_size;
    std::fclose(f);
    if (!read_ok) {
        errors_[1].Set(-1, "Failed to read from file: " + file);
        release();
        return;
    }

    // source sits on this stack frame and chunk owns its bytes. Both must outlive
    // curl_easy_perform, which reads them through ReadChunk and may rewind through SeekChunk.
    ChunkSource source{chunk.get(), chunk_size, 0};
    curl_mimepart* part = curl_mime_addpart(form);
    if (!part || curl_mime_name(part, "video_file_chunk") != CURLE_OK ||
        curl_mime_filename(part, file.c_str()) != CURLE_OK || curl_mime_type(part, "video/mp4") != CURLE_OK ||
        curl_mime_data_cb(part, static_cast<curl_off_t>(chunk_size), ReadChunk, SeekChunk, nullptr, &source) !=
            CURLE_OK) {
        errors_[1].Set(-1, "Memory allocation error");
        release();
        return;
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, form);
    long status = 0;
    std::string content_type;
    if (!video_detail::PerformRequest(h, errors_[0], "Failed to upload file: " + file, status, content_type)) {
        release();
        return;  // start and length unchanged: the chunk may be sent again
    }
    release();
    chunk.reset();

    ParseErrorReply(reply.data, content_type, "Failed to upload file: " + file);
    // Start and length are zeroed before the error check. After an API error, length is therefore
    // 0, and the retry loop in UploadVideo stops instead of resending.
    start_offset = 0;
    length = 0;
    if (GetLastError()) return;
    // A reply that does not name the next chunk (also one that is not JSON at
    // all) cannot tell how much of the file arrived: the upload fails rather
    // than being finished with part of the video.
    nlohmann::json doc = nlohmann::json::parse(reply.data, nullptr, false);
    const std::string* start = doc.is_discarded() ? nullptr : StringMember(doc, "start_offset");
    const std::string* end = doc.is_discarded() ? nullptr : StringMember(doc, "end_offset");
    if (!start || !end) {
        errors_[1].Set(-1, "Failed to upload video chunk.", "Received incomplete or malformed JSON response.");
        return;
    }
    start_offset = ParseInt64(*start);
    int64_t end_offset = ParseInt64(*end);
    // Example: a reply with start 1048576 and end 2097152 gives the next chunk at 1048576 with
    // length 1048576. Equal values give length 0, which ends the transfer phase.
    length = end_offset - start_offset;
    // The counter grows by the bytes just sent, not by the service's new start.
    progress_counter += chunk_size;
    if (progress_callback) progress_callback(progress_counter, progress_data);
}

void FacebookGraphApi::FinishUpload(const std::string& session_id, const std::string& user_id) {
    ClearErrors();
    if (session_id.empty() || user_id.empty()) {
        errors_[1].Set(-1, "No upload session ID or Facebook user ID available!");
        return;
    }
    VParameterList p;
    p.Add("access_token", access_token_.c_str());
    p.Add("upload_phase", "finish");
    AddReplyFormat(p, "post");
    p.Add("upload_session_id", session_id.c_str());
    p.Add("embeddable", "true");
    if (!description.empty()) p.Add("description", description.c_str());
    if (!title.empty()) p.Add("title", title.c_str());
    if (!privacy.empty()) {
        // The privacy value is sent as a small object text wrapped around the given string, cut to
        // at most 63 characters.
        std::string value = "{value: \"" + privacy + "\"}";
        if (value.size() > 63) value.resize(63);
        p.Add("privacy", value.c_str());
    }
    if (!content_category.empty()) p.Add("content_category", content_category.c_str());
    nlohmann::json doc = CallGraph(*this, p, VideosUrl(user_id), "Failed to finalize video upload.");
    // A discarded or non-object reply returns with whatever ParseErrorReply set, possibly nothing.
    if (doc.is_discarded() || !doc.is_object()) return;
    auto success = doc.find("success");
    // Only an explicit boolean false counts as failure; a missing or non-boolean success member is
    // accepted.
    if (success != doc.end() && success->is_boolean() && !success->get<bool>())
        errors_[1].Set(-1, "Failed to finalize video upload(2).");
}

void FacebookGraphApi::UploadVideo(const char* path, std::string& video_id) {
    ClearErrors();
    video_id.clear();
    const std::string file = path ? path : "";
    if (access_token_.empty()) {
        errors_[1].Set(-1, "No OAuth access token available. Failed to upload file: " + file);
        return;
    }
    // The file is opened only to check that it can be read; the size comes from file_size.
    FILE* f = file_exists(file.c_str()) ? kr_utf8_fopen(file.c_str(), "rb") : nullptr;
    int64_t size = f ? file_size(file.c_str()) : -1;
    if (f) std::fclose(f);
    if (size < 0) {
        errors_[1].Set(-1, "Failed to open file: " + file);
        return;
    }

    std::string user_id, user_name;
    GetProfile(user_id, user_name);
    if (GetLastError()) return;
    if (user_id.empty()) {
        // A profile reply that did not parse: without the user id there is no
        // place to upload to.
        errors_[1].Set(-1, "Failed to retrieve Facebook profile info.", "Received incomplete or malformed JSON response.");
        return;
    }

    int64_t start = 0, end = 0;
    std::string session;
    // video_id is filled here and is the id reported to the caller after a successful upload.
    StartUpload(size, user_id, video_id, start, end, session);
    if (GetLastError()) return;

    // The service sets the chunk boundaries; it ends the transfer phase by
    // answering with equal start and end offsets.  A chunk counts as progress
    // when the service then asks for a start beyond every start it asked for
    // before.
    int64_t length = end - start;
    int64_t furthest = start;
    int without_progress = 0;
    while (length != 0) {
        // Each chunk gets up to three attempts. A transport failure leaves start and length as
        // they were, so the same chunk is resent; an API error zeroes length and ends the
        // attempts.
        for (int attempt = 0; attempt < 3; ++attempt) {
            TransferChunk(user_id, file.c_str(), start, length, session);
            if (!GetLastError() || length == 0) break;
        }
        if (GetLastError()) return;
        if (length == 0) break;
        if (start > furthest) {
            furthest = start;
            without_progress = 0;
        } else if (++without_progress >= kRoundsWithoutProgress) {
            errors_[1].Set(-1, "Failed to upload video chunk.",
                           "The service's offsets did not advance in " + std::to_string(kRoundsWithoutProgress) +
                               " chunks in a row.");
            return;
        }
    }
    // FinishUpload clears the errors first, so its result alone decides the outcome of a transfer
    // that got this far.
    FinishUpload(session, user_id);
}
