// Pieces shared by the Facebook, Vimeo and YouTube upload clients: the error
// record, the reply-body collector, the form/query encoder, the reading of a
// JSON error reply, the file source of uploads and the request step (the
// settings every request gets, and its performing).
//
// Settings, read from the environment when a request is made:
//   KORV_FACEBOOK_GRAPH_URL  base URL of the Graph API
//                            (default https://graph.facebook.com)
//   KORV_FACEBOOK_VIDEO_URL  base URL of the Graph API's video upload host
//                            (default https://graph-video.facebook.com)
//   KORV_VIMEO_API_URL       base URL of the Vimeo API (default https://api.vimeo.com)
//   KORV_YOUTUBE_UPLOAD_URL  base URL of the YouTube upload endpoint
//                            (default https://www.googleapis.com)
// and, as for every web client of the process, KORV_CA_FILE (certificate
// authorities to trust; peers and host names are always verified),
// KORV_ALLOW_PLAIN_HTTP=1 (also allow http://, for tests only) and
// KORV_HTTP_LOW_SPEED_TIME (seconds an upload may stall before it is abandoned).
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "request_util.h"

// The error record of the video-service clients.  Each client keeps two side
// by side: the request error (the transfer failed: a libcurl code, or 2 when no
// handle could be made) and the API error (the service refused, or its reply or
// the local file was unusable: the service's code, or -1).
struct ApiError {
    std::string message;  // what failed
    std::string details;  // the service's own text, or what was wrong with the reply
    int32_t code = 0;     // 0: no error

    void Clear() {
        message.clear();
        details.clear();
        code = 0;
    }
    void Set(int32_t c, std::string m, std::string d = std::string()) {
        code = c;
        message = std::move(m);
        details = std::move(d);
    }
};

// Called with the number of video bytes uploaded so far and the caller's data.
using VideoProgressCallback = void (*)(uint64_t bytes, void* data);

// The body of one reply, collected by OnResponseBody.
struct ReplyBody {
    std::string data;
};

// Largest reply body a client keeps; a longer reply aborts the transfer
// (libcurl reports a write error).  The services answer with small JSON texts.
constexpr size_t kMaxReplyBodyBytes = 8u * 1024u * 1024u;

// A resumable upload ends failed once this many rounds in a row brought no
// progress: the service asked for no byte beyond those it had asked for
// before, or reported no more of the file received than before.  A service
// that repeats itself a few times and then goes on is followed; one that
// keeps repeating itself would be sent the same bytes for ever.
constexpr int kRoundsWithoutProgress = 5;

// libcurl write function of every request: appends to the ReplyBody given as
// user data.  Returns 0 (abort) when the body would grow past the limit or
// memory runs out.
size_t OnResponseBody(char* bytes, size_t size, size_t count, void* buffer);

// name=value pairs, percent-encoded, joined by the separator (an absent value
// counts as empty).
std::string build_query_string(const VParameterList& list, const char* separator);

namespace video_settings {
std::string facebook_graph_url();
std::string facebook_video_url();
std::string vimeo_api_url();
std::string youtube_upload_url();
}  // namespace video_settings

namespace video_detail {

// Settings every handle of the clients gets: peer and host verification with
// the configured authorities, HTTPS only (plus HTTP when allowed) also across
// redirects, HTTP/1.1, no signals, and a progress function that never aborts.
void ApplyTransport(CURL* handle);
// For transfers without an overall time limit: abandon a transfer that moves
// less than one byte a second for the configured stall time.
void ApplyStallLimit(CURL* handle);

// The file being sent by a PUT, read by ReadFileSource up to the announced
// length.
struct FileSource {
    FILE* file;
    int64_t remaining;
};
// libcurl read function over a FileSource: reads no further than the length
// announced; aborts the transfer on a read error.
size_t ReadFileSource(char* out, size_t size, size_t count, void* source);

// Appends a header line to `list`; once an append failed (memory), `ok` is
// false and nothing more is appended.  The list is never lost.
curl_slist* AppendHeader(curl_slist* list, const std::string& line, bool& ok);
// A new handle and, in `headers`, the list of the given header lines for it.
// Null (and no list) when the handle or the list could not be made: memory.
CURL* NewHandleWithHeaders(const std::vector<std::string>& lines, curl_slist** headers);

// The request step every client request goes through.  PrepareRequest gives
// a handle, which has or gets its own verb, headers and body, the settings
// of every request: the transport settings, the URL, the reply body
// collected into `reply`, the overall time limit `timeout` (seconds, 0:
// none), 5 s to connect, redirects followed (at most 100), any content
// encoding, and HTTP error statuses read as replies.
void PrepareRequest(CURL* handle, const std::string& url, ReplyBody* reply, long timeout);
// Performs the request.  A failed transfer sets `request_error` to libcurl's
// code with its text, ". " and `context`, and returns false; otherwise the
// reply's status and content type ("" when none) are given.
bool PerformRequest(CURL* handle, ApiError& request_error, const std::string& context, long& status,
                    std::string& content_type);

// The content type libcurl reports for the reply, or "".
std::string ContentType(CURL* handle);
long ResponseCode(CURL* handle);

// A URL as it may appear in an error message: without its query, which may
// carry signatures.
std::string UrlForMessage(const std::string& url);

// True when `text` contains `part`, letters compared without regard to case.
bool ContainsNoCase(const std::string& text, const char* part);

// Header function target: when the line starts with "Location: " (any case),
// the slot takes the rest of the line, line end included.
size_t StoreLocationHeader(const char* line, size_t size, size_t count, std::string* slot);

// Reads a JSON error reply for the Facebook and YouTube clients into the pair
// errors[0] (request) / errors[1] (API).  Does nothing when either is already
// set.
void ParseJsonErrorReply(ApiError errors[2], const std::string& body, const std::string& content_type,
                         const std::string& failure_message);

// Appends the body of a JSON string holding `text` (quotation marks, reverse
// solidi and control characters escaped).
void AppendJsonStringContent(std::string& out, const std::string& text);

// A 64-bit decimal number at the start of `text` (leading blanks skipped, an
// optional sign); 0 when there is none, saturated when out of range.
int64_t ParseInt64(const std::string& text);

}  // namespace video_detail
