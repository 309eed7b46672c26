/*
 * Provides shared libcurl plumbing for the video upload clients. PrepareRequest and ApplyTransport
 * set up a handle, OnResponseBody collects the reply into a capped ReplyBody, PerformRequest runs
 * it and records a transport failure, and ParseJsonErrorReply turns the body into the API half of
 * an error pair. The usual order is PrepareRequest, extra options, PerformRequest, then
 * ParseJsonErrorReply. Next to these sit base URLs read from environment variables with fixed
 * defaults, form and header builders, a reader that streams part of a FILE, and string helpers for
 * JSON text and offset parsing.
 */
#include "video_common.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>

#include "publish_settings.h"

size_t OnResponseBody(char* bytes, size_t size, size_t count, void* buffer) {
    auto* body = static_cast<ReplyBody*>(buffer);
    // Refuses a piece whose size*count would overflow size_t. Returning anything but n makes
    // libcurl abort the transfer with a write error.
    if (count != 0 && size > std::numeric_limits<size_t>::max() / count) return 0;
    size_t n = size * count;
    // The cap covers the whole body. Example: with a cap of 16 and 10 bytes stored, a 7-byte piece
    // is refused because 10 > 16 - 7.
    if (n > kMaxReplyBodyBytes || body->data.size() > kMaxReplyBodyBytes - n) return 0;
    // bad_alloc is caught here, because an exception must not leave this C callback.
    try {
        body->data.append(bytes, n);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return n;
}

// Null names or values are encoded as empty. The separator goes only between pairs, so an empty
// list gives an empty string.
std::string build_query_string(const VParameterList& list, const char* separator) {
    std::string out;
    for (int i = 0; i < list.count; ++i) {
        if (i > 0) out += separator;
        const VParameterPair& p = list.pairs[i];
        out += url_encode(p.name ? p.name : "");
        out += '=';
        out += url_encode(p.value ? p.value : "");
    }
    return out;
}

namespace video_settings {
namespace {
std::string base_url(const char* variable, const char* fallback) {
    const char* v = std::getenv(variable);
    std::string url = (v && *v) ? v : fallback;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}
}  // namespace

std::string facebook_graph_url() { return base_url("KORV_FACEBOOK_GRAPH_URL", "https://graph.facebook.com"); }
std::string facebook_video_url() { return base_url("KORV_FACEBOOK_VIDEO_URL", "https://graph-video.facebook.com"); }
std::string vimeo_api_url() { return base_url("KORV_VIMEO_API_URL", "https://api.vimeo.com"); }
std::string youtube_upload_url() { return base_url("KORV_YOUTUBE_UPLOAD_URL", "https://www.googleapis.com"); }
}  // namespace video_settings

namespace video_detail {

namespace {
int KeepGoing(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return 0; }
}  // namespace

void ApplyTransport(CURL* handle) {
    // The peer is always verified: its certificate chain and its host name.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* ca = publish_settings::ca_file()) curl_easy_setopt(handle, CURLOPT_CAINFO, ca);
    // Tokens travel in headers and bodies: never over plain HTTP, also not
    // after a redirect, unless a test allows it.
    const char* protocols = publish_settings::allow_plain_http() ? "https,http" : "https";
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, protocols);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // The clients run on a worker thread: no signals.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Progress reporting stays on, through a function that never aborts (and
    // keeps libcurl's own meter off the console).
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, KeepGoing);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
}

void ApplyStallLimit(CURL* handle) {
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // libcurl aborts a transfer that stays below 1 byte per second for this many seconds.
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, publish_settings::low_speed_time());
}

size_t ReadFileSource(char* out, size_t size, size_t count, void* source) {
    auto* src = static_cast<FileSource*>(source);
    size_t want = size * count;
    // A remaining count of zero or less ends the body; the count never lets the read pass the
    // intended range.
    if (src->remaining <= 0) return 0;
    if (static_cast<uint64_t>(want) > static_cast<uint64_t>(src->remaining)) want = static_cast<size_t>(src->remaining);
    size_t n = std::fread(out, 1, want, src->file);
    // Returning 0 on a read error would end the body early as if complete; CURL_READFUNC_ABORT
    // makes libcurl fail the transfer instead.
    if (n == 0 && std::ferror(src->file)) return CURL_READFUNC_ABORT;
    src->remaining -= static_cast<int64_t>(n);
    return n;
}

// ok is sticky: after one failed append, later calls add nothing. The list is kept on failure,
// because curl_slist_append does not free it, so the caller can still free it.
curl_slist* AppendHeader(curl_slist* list, const std::string& line, bool& ok) {
    if (!ok) return list;
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) {
        ok = false;
        return list;
    }
    return grown;
}

// On success the caller owns both the handle and *headers. On failure both are freed, and the
// result and *headers are null.
CURL* NewHandleWithHeaders(const std::vector<std::string>& lines, curl_slist** headers) {
    *headers = nullptr;
    CURL* handle = curl_easy_init();
    if (!handle) return nullptr;
    bool ok = true;
    curl_slist* list = nullptr;
    for (const std::string& line : lines) list = AppendHeader(list, line, ok);
    if (!ok) {
        curl_slist_free_all(list);
        curl_easy_cleanup(handle);
        return nullptr;
    }
    *headers = list;
    return handle;
}

void PrepareRequest(CURL* handle, const std::string& url, ReplyBody* reply, long timeout) {
    ApplyTransport(handle);
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnResponseBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(reply));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, timeout);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 5L);
    // Redirects are followed, and ApplyTransport limits them to the same protocols as the first
    // request.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 100L);
    // An empty string offers every encoding this libcurl build supports, and the body arrives
    // decoded.
    curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
    // HTTP error statuses still deliver their body, so ParseJsonErrorReply can read the service's
    // error.
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 0L);
}

bool PerformRequest(CURL* handle, ApiError& request_error, const std::string& context, long& status,
                    std::string& content_type) {
    // This returns false only on a transport failure; status and content_type are written only on
    // success.
    CURLcode rc = curl_easy_perform(handle);
    if (rc != CURLE_OK) {
        request_error.Set(static_cast<int32_t>(rc), std::string(curl_easy_strerror(rc)) + ". " + context);
        return false;
    }
    status = ResponseCode(handle);
    content_type = ContentType(handle);
    return true;
}

std::string ContentType(CURL* handle) {
    char* type = nullptr;
    // The pointer belongs to the handle and dies with curl_easy_cleanup, so it is copied into a
    // string here.
    if (curl_easy_getinfo(handle, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) return type;
    return std::string();
}

long ResponseCode(CURL* handle) {
    long status = 0;
    // Stays 0 when no response arrived.
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

std::string UrlForMessage(const std::string& url) {
    size_t q = url.find_first_of("?#");
    return q == std::string::npos ? url : url.substr(0, q);
}

bool ContainsNoCase(const std::string& text, const char* part) {
    size_t n = std::char_traits<char>::length(part);
    // An empty part matches any text. Matching ignores case, so "Application/JSON; charset=UTF-8"
    // contains "application/json".
    if (n == 0) return true;
    if (text.size() < n) return false;
    for (size_t i = 0; i + n <= text.size(); ++i) {
        size_t k = 0;
        while (k < n && std::tolower(static_cast<unsigned char>(text[i + k])) ==
                            std::tolower(static_cast<unsigned char>(part[k])))
            ++k;
        if (k == n) return true;
    }
    return false;
}

size_t StoreLocationHeader(const char* line, size_t size, size_t count, std::string* slot) {
    size_t n = size * count;
    static const char kName[] = "Location: ";
    const size_t name_len = sizeof kName - 1;
    if (n >= name_len) {
        size_t k = 0;
        while (k < name_len && std::tolower(static_cast<unsigned char>(line[k])) ==
                                   std::tolower(static_cast<unsigned char>(kName[k])))
            ++k;
        // libcurl passes each header line whole, so the value stored is the rest of the line as
        // given. A later Location line overwrites an earlier one.
        if (k == name_len) slot->assign(line + name_len, n - name_len);
    }
    // Returning n for every line keeps libcurl going; any other value would abort the transfer.
    return n;
}

void ParseJsonErrorReply(ApiError errors[2], const std::string& body, const std::string& content_type,
                         const std::string& failure_message) {
    if (errors[0].code != 0 || errors[1].code != 0) return;  // a failed transfer keeps its error
    errors[0].Clear();
    errors[1].Clear();
    // An empty body sets no error.
    if (body.empty()) return;
    ApiError& api = errors[1];
    if (ContainsNoCase(content_type, "application/json")) {
        nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) {
            api.Set(-1, failure_message, "Failed to parse JSON response, malformed JSON.");
            return;
        }
        auto error = doc.find("error");
        // A JSON object without an error object counts as success.
        if (error == doc.end() || !error->is_object()) return;
        int32_t code = -1;
        auto c = error->find("code");
        if (c != error->end() && c->is_number()) {
            double v = c->get<double>();
            // A zero, non-finite or non-numeric code stays -1, so the error still registers.
            // Out-of-range values clamp to the int32 limits, and a fraction that truncates to 0,
            // such as 0.5, also becomes -1.
            if (std::isfinite(v) && v != 0.0) {
                if (v >= 2147483647.0) code = std::numeric_limits<int32_t>::max();
                else if (v <= -2147483648.0) code = std::numeric_limits<int32_t>::min();
                else code = static_cast<int32_t>(v);
                if (code == 0) code = -1;
            }
        }
        auto m = error->find("message");
        std::string details = (m != error->end() && m->is_string()) ? m->get<std::string>() : "Unknown error.";
        api.Set(code, failure_message, details);
    } else if (ContainsNoCase(content_type, "text/html")) {
        api.Set(-1, failure_message, "Expected JSON response, but received HTML.");
    } else {
        // Any other content type, including an empty one, counts as an unexpected reply.
        api.Set(-1, failure_message, "Received unexpected response of type " + content_type + ".");
    }
}

void AppendJsonStringContent(std::string& out, const std::string& text) {
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
}

// Reads optional leading space, one sign and then digits, stopping at the first other character,
// so " 42abc" gives 42 and "" gives 0.
int64_t ParseInt64(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    uint64_t v = 0;
    const uint64_t limit = negative ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        unsigned d = static_cast<unsigned>(text[i] - '0');
        // This tests v*10+d > limit without overflowing. Example: with v at 922337203685477580, d
        // = 7 reaches exactly INT64_MAX, while d = 8 clamps to it.
        if (v > (limit - d) / 10) {
            v = limit;
            break;
        }
        v = v * 10 + d;
    }
    // A negative value at 2^63 cannot be negated as int64_t, so it maps straight to INT64_MIN.
    if (negative) return v == (uint64_t(1) << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
    return static_cast<int64_t>(v);
}

}  // namespace video_detail
