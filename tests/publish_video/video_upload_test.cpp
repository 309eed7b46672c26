// The Facebook, Vimeo and YouTube upload clients against a scripted HTTPS
// server on 127.0.0.1 (a CA made for the test run): each test scripts the
// service's replies, runs the client, and reads back the requests the server
// received.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <strings.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "facebook_api.h"
#include "family_members.h"
#include "storage_rig.h"
#include "vimeo_api.h"
#include "youtube_api.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// g_ca is the CA file the clients are pointed at through KORV_CA_FILE, and the scripted server's
// certificate verifies against it; g_other_ca is a second CA that the server's certificate does
// not verify against, so TransportIsVerifiedHttpsOnly gets a verification failure from every
// client.
const std::string& g_ca = peers::g_test_ca.ca;
const std::string& g_other_ca = peers::g_test_ca.other_ca;

// These settings redirect each client's base URL. Start sets all four to the scripted server and
// TearDown unsets them, so no test leaks its server address into the next.
const char* const kUrlSettings[] = {"KORV_FACEBOOK_GRAPH_URL", "KORV_FACEBOOK_VIDEO_URL", "KORV_VIMEO_API_URL",
                                    "KORV_YOUTUBE_UPLOAD_URL"};

// Each call gets its own temporary directory under the "video" area, tagged with the given name.
std::string temp_dir(const char* tag) { return peers::temp_dir("video", tag); }

// Adds one step to the shared CA environment: KORV_ALLOW_PLAIN_HTTP is unset before any test runs,
// so plain http stays refused unless a test sets it.
class Environment : public peers::TestCaEnvironment {
public:
    Environment() : peers::TestCaEnvironment("video") {}
    void SetUp() override {
        peers::TestCaEnvironment::SetUp();
        unsetenv("KORV_ALLOW_PLAIN_HTTP");
    }
};
// gtest takes ownership of the environment object. The pointer is kept only so that the
// registration runs during static initialisation, before main.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new Environment);

// Builds one scripted answer with a status, headers and body. An empty type leaves Content-Type
// out entirely, which is how the bare 308 and 201 replies below are made.
json reply(int status, const std::string& type, const std::string& body, json headers = json::object()) {
    if (!type.empty()) headers["Content-Type"] = type;
    return {{"status", status}, {"headers", headers}, {"body", body}};
}
json reply_json(const json& body, int status = 200) { return reply(status, "application/json", body.dump()); }
// A scripted action rather than an answer: the server resets the connection. The client sees this
// as a transport failure in RequestError, not as an API error record.
json reset() { return {{"action", "rst"}}; }

// One decoded part of a multipart/form-data body. The name, filename and type are empty when the
// part's headers do not carry them.
struct Part {
    std::string name, filename, type, content;
};

// The error record a call is expected to leave.
struct WantError {
    // Zero together with two empty strings means no error record. FacebookReadsErrorReplies shows
    // GetLastError is null exactly when this code is zero.
    int32_t code;
    std::string message;
    std::string details;
};

::testing::AssertionResult ErrorIs(const ApiError& got, const WantError& want) {
    // All three fields must match exactly. On failure, both records are printed side by side so a
    // mismatch in details alone is easy to spot.
    if (got.code == want.code && got.message == want.message && got.details == want.details)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "error record {" << got.code << ", \"" << got.message << "\", \""
                                         << got.details << "\"}, expected {" << want.code << ", \"" << want.message
                                         << "\", \"" << want.details << "\"}";
}

// The service: a scripted HTTPS server that every client's base URL points at.
class Service : public ::testing::Test {
protected:
    // Facebook uploads of `path`, one a step: each leaves its error record and
    // brings the requests sent to the step's count.
    struct UploadStep {
        // This count is cumulative since Start, not per step. For example, the second step of
        // FacebookProfileAndSessionReplies expects 2 because the first step already used one
        // request.
        size_t requests;
        WantError want;
    };
    // One client and one id string are reused across all steps. A step expecting {0, "", ""} after
    // a failing step therefore also checks that the client replaces the previous record rather
    // than keeping it.
    void ExpectUploadSteps(FacebookGraphApi& fb, const std::string& path, const std::vector<UploadStep>& steps) {
        std::string id;
        for (const auto& s : steps) {
            fb.UploadVideo(path.c_str(), id);
            EXPECT_TRUE(ErrorIs(fb.ApiErrorRecord(), s.want)) << s.requests;
            EXPECT_EQ(Requests().size(), s.requests);
        }
    }
    // Each call makes a fresh directory and server, and the server hands out the replies in order,
    // one per request. base_ carries the port the server picked, and every client setting is
    // pointed at it.
    void Start(const json& replies) {
        dir_ = temp_dir("peer");
        server_ = peers::start_scripted(dir_, replies);
        base_ = "https://127.0.0.1:" + std::to_string(server_->port());
        for (const char* v : kUrlSettings) setenv(v, base_.c_str(), 1);
    }
    // The server is stopped before its directory is removed. KORV_CA_FILE is put back to g_ca
    // because TransportIsVerifiedHttpsOnly switches it. The low-speed setting from
    // YoutubeUploadReplies is cleared so that later tests get the clients' default timeout.
    void TearDown() override {
        server_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
        for (const char* v : kUrlSettings) unsetenv(v);
        setenv("KORV_CA_FILE", g_ca.c_str(), 1);
        unsetenv("KORV_ALLOW_PLAIN_HTTP");
        unsetenv("KORV_HTTP_LOW_SPEED_TIME");
    }
    // The ofstream is a temporary, so it is flushed and closed at the end of this statement. The
    // file is complete on disk before its path is handed to a client.
    std::string File(const std::string& name, const std::string& content) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // The request log is re-read from dir_ on every call, so repeated calls within one test see a
    // growing list.
    std::vector<json> Requests() { return peers::scripted_requests(dir_); }
    // Returns every line with that header name. An empty vector is how the tests assert that a
    // header is absent.
    static std::vector<std::string> Header(const json& request, const std::string& name) {
        return peers::header_lines(request, name);
    }
    // If the header appears zero times or more than once, this returns a placeholder such as "<0
    // lines>" or "<2 lines>". An equality check then fails with a readable value instead of
    // throwing.
    static std::string One(const json& request, const std::string& name) {
        auto v = Header(request, name);
        return v.size() == 1 ? v[0] : "<" + std::to_string(v.size()) + " lines>";
    }
    // The parts of a multipart/form-data request, in order.
    static std::vector<Part> Parts(const json& request) {
        // The boundary is read from the request's single Content-Type header. For example,
        // "multipart/form-data; boundary=XYZ" gives the delimiter "--XYZ".
        std::string type = One(request, "Content-Type");
        size_t b = type.find("boundary=");
        // Any other content type yields no parts, so the callers' size assertions fail rather than
        // indexing into garbage.
        if (type.rfind("multipart/form-data", 0) != 0 || b == std::string::npos) return {};
        // The 9 is the length of "boundary=". Everything after it on the header line is taken as
        // the boundary.
        std::string delim = "--" + type.substr(b + 9);
        std::string body = request["body"];
        std::vector<Part> parts;
        size_t pos = body.find(delim);
        while (pos != std::string::npos) {
            pos += delim.size();
            // Two dashes right after a delimiter mark the closing delimiter, so parsing stops
            // there.
            if (body.compare(pos, 2, "--") == 0) break;
            // This skips the line break after the delimiter, so pos lands on the part's first
            // header line.
            pos += 2;  // CRLF
            // A part's headers end at the first blank line. Its content runs up to the CRLF that
            // precedes the next delimiter.
            size_t head_end = body.find("\r\n\r\n", pos);
            size_t next = body.find("\r\n" + delim, head_end);
            // A part with no blank line or no following delimiter makes the whole body count as
            // malformed, so an empty list is returned.
            if (head_end == std::string::npos || next == std::string::npos) return {};
            std::string head = body.substr(pos, head_end - pos);
            Part p;
            // The 4 skips the blank-line CRLF CRLF. For example, with head_end at 40 and next at
            // 50, the content is the 6 bytes from 44 to 49.
            p.content = body.substr(head_end + 4, next - head_end - 4);
            // Finds key="..." in the part headers and returns the text up to the next quote. It
            // returns an empty string when the key is absent.
            auto attr = [&head](const std::string& key) {
                size_t k = head.find(key + "=\"");
                if (k == std::string::npos) return std::string();
                k += key.size() + 2;
                return head.substr(k, head.find('"', k) - k);
            };
            // The search is for "; name" rather than "name" because filename="..." also contains
            // name=" and would otherwise match first.
            p.name = attr("; name");
            p.filename = attr("filename");
            size_t t = head.find("Content-Type: ");
            if (t != std::string::npos) {
                // The 14 is the length of "Content-Type: "; the value is then cut at the end of
                // its header line.
                p.type = head.substr(t + 14);
                p.type = p.type.substr(0, p.type.find("\r\n"));
            }
            parts.push_back(p);
            // next points at the CRLF before the next delimiter, so adding 2 puts pos on the
            // delimiter itself, as the loop top expects.
            pos = next + 2;
        }
        return parts;
    }

    // dir_ stays empty until Start runs, which is why TearDown checks it before removing anything.
    std::string dir_, base_;
    std::unique_ptr<peers::Server> server_;
};

// --- Facebook -------------------------------------------------------------

const char kFbToken[] = "EAAtok+en/1";
// This is the token as it must appear in a urlencoded form. The '+' becomes %2B and the '/'
// becomes %2F, so these checks also cover the client's form encoding.
const char kFbTokenForm[] = "access_token=EAAtok%2Ben%2F1";

// The id "1234" becomes the path segment in /v2.12/1234/videos for every later request of the
// upload.
json fb_profile() { return reply_json({{"id", "1234"}, {"name", "Jo Doe"}}); }
json fb_start(const char* start, const char* end) {
    // The offsets are JSON strings, not numbers. The session id contains a space so the finish
    // form must show it encoded as sess%201.
    return reply_json({{"video_id", "77"}, {"start_offset", start}, {"end_offset", end}, {"upload_session_id", "sess 1"}});
}
// The client is expected to send the byte range [start, end) next. When start equals end, nothing
// remains to send and the client moves to finish.
json fb_chunk(const char* start, const char* end) { return reply_json({{"start_offset", start}, {"end_offset", end}}); }

// Matches the client's progress callback signature. The opaque data pointer must be a
// std::vector<uint64_t>.
void CollectProgress(uint64_t bytes, void* data) { static_cast<std::vector<uint64_t>*>(data)->push_back(bytes); }

// Script: profile, start asking for bytes 0-4, then a chunk reply asking for 4-10, then "10"/"10"
// meaning done, then finish. The 10-byte file therefore goes out in two chunks of 4 and 6 bytes.
TEST_F(Service, FacebookUploadsInTheChunksTheServiceAsksFor) {
    Start({fb_profile(), fb_start("0", "4"), fb_chunk("4", "10"), fb_chunk("10", "10"),
           reply_json({{"success", true}})});
    std::string path = File("clip one.mp4", "0123456789");
    FacebookGraphApi fb(kFbToken);
    fb.title = "My \"clip\"";
    fb.description = "Line1\nLine2";
    fb.content_category = "OTHER";
    fb.privacy = "SELF";
    std::vector<uint64_t> progress;
    fb.progress_callback = CollectProgress;
    fb.progress_data = &progress;
    std::string video_id;
    fb.UploadVideo(path.c_str(), video_id);
    ASSERT_EQ(fb.GetLastError(), nullptr) << fb.ApiErrorRecord().message << fb.RequestError().message;
    EXPECT_EQ(video_id, "77");
    // For the two chunks of 4 and 6 bytes, the callback is expected to report 0, 4, 4, 10, and
    // progress_counter ends at the file size.
    EXPECT_EQ(progress, (std::vector<uint64_t>{0, 4, 4, 10}));
    EXPECT_EQ(fb.progress_counter, 10u);

    auto r = Requests();
    ASSERT_EQ(r.size(), 5u);
    // The profile lookup is sent as a POST whose form carries method=get.
    EXPECT_EQ(r[0]["line"], "POST /v2.12/me HTTP/1.1");
    EXPECT_EQ(r[0]["body"], std::string(kFbTokenForm) +
                                "&debug=all&format=json&method=get&pretty=0&suppress_http_code=1&fields=name%2Cpicture");
    EXPECT_EQ(r[1]["line"], "POST /v2.12/1234/videos HTTP/1.1");
    EXPECT_EQ(r[1]["body"], std::string(kFbTokenForm) +
                                "&debug=all&format=json&method=post&pretty=0&suppress_http_code=1"
                                "&upload_phase=start&file_size=10");
    // The profile, start and finish requests are urlencoded forms. Only the two transfer requests,
    // r[2] and r[3], are multipart.
    for (int i : {0, 1, 4}) EXPECT_EQ(One(r[i], "Content-Type"), "application/x-www-form-urlencoded") << i;

    // For each transfer: the start_offset the client must send and the exact bytes of that chunk,
    // cut at the offsets the service asked for.
    struct Chunk {
        const char* start;
        const char* data;
    } chunks[] = {{"0", "0123"}, {"4", "456789"}};
    for (int c = 0; c < 2; ++c) {
        const json& q = r[2 + c];
        EXPECT_EQ(q["line"], "POST /v2.12/1234/videos HTTP/1.1");
        auto parts = Parts(q);
        // Eight form fields come in a fixed order, followed by the file chunk as the ninth part.
        ASSERT_EQ(parts.size(), 9u) << q["body"];
        const std::pair<const char*, std::string> fields[] = {
            {"access_token", kFbToken}, {"upload_phase", "transfer"}, {"format", "json"},
            {"method", "post"},         {"suppress_http_code", "1"},  {"pretty", "0"},
            {"start_offset", chunks[c].start}, {"upload_session_id", "sess 1"}};
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(parts[i].name, fields[i].first);
            EXPECT_EQ(parts[i].content, fields[i].second) << fields[i].first;
        }
        EXPECT_EQ(parts[8].name, "video_file_chunk");
        // The part's filename is the full path exactly as passed to UploadVideo, including its
        // space.
        EXPECT_EQ(parts[8].filename, path);
        EXPECT_EQ(parts[8].type, "video/mp4");
        EXPECT_EQ(parts[8].content, chunks[c].data);
    }
    // In the finish form, the newline is sent as %0A and the quotes as %22. The privacy value is
    // wrapped as {value: "SELF"} before being encoded.
    EXPECT_EQ(r[4]["body"], std::string(kFbTokenForm) +
                                "&upload_phase=finish&format=json&method=post&pretty=0&suppress_http_code=1"
                                "&upload_session_id=sess%201&embeddable=true&description=Line1%0ALine2"
                                "&title=My%20%22clip%22&privacy=%7Bvalue%3A%20%22SELF%22%7D&content_category=OTHER");
}

// The first finish has no title, description, privacy or category set, so none of those fields may
// appear. The second sets a 60-character privacy value.
TEST_F(Service, FacebookFinishLeavesOutEmptyTextsAndCutsPrivacy) {
    Start({reply_json({{"success", true}}), reply_json({{"success", true}})});
    FacebookGraphApi fb(kFbToken);
    fb.FinishUpload("s", "u");
    fb.privacy = std::string(60, 'p');
    fb.FinishUpload("s", "u");
    EXPECT_EQ(fb.GetLastError(), nullptr);
    auto r = Requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]["line"], "POST /v2.12/u/videos HTTP/1.1");
    EXPECT_EQ(r[0]["body"], std::string(kFbTokenForm) +
                                "&upload_phase=finish&format=json&method=post&pretty=0&suppress_http_code=1"
                                "&upload_session_id=s&embeddable=true");
    std::string body = r[1]["body"];
    // Everything after "&privacy=" (9 characters) is taken as the value, which works only because
    // privacy is the last field when the category is empty.
    std::string value = url_decode(body.substr(body.find("&privacy=") + 9).c_str());
    // The wrapped value is cut to 63 characters: the 9-character prefix {value: " plus 54 of the
    // 60 'p's. The closing quote and brace are not kept.
    EXPECT_EQ(value, "{value: \"" + std::string(54, 'p'));
    EXPECT_EQ(value.size(), 63u);
}

TEST_F(Service, FacebookReadsErrorReplies) {
    struct Case {
        json reply;
        // Each case pairs one finish reply with the record it must leave. A reply whose "error" is
        // a plain string, an empty text/plain body, a success flag of true, or a bare id all leave
        // no record.
        WantError want;
    } cases[] = {
        {reply_json({{"error", {{"code", 190}, {"message", "Invalid OAuth access token."}}}}),
         {190, "Failed to finalize video upload.", "Invalid OAuth access token."}},
        {reply_json({{"error", {{"message", "No code"}}}}), {-1, "Failed to finalize video upload.", "No code"}},
        {reply_json({{"error", {{"code", 5}}}}), {5, "Failed to finalize video upload.", "Unknown error."}},
        {reply_json({{"error", "just a string"}}), {0, "", ""}},
        {reply(200, "application/json; charset=UTF-8", "{\"error\":"),
         {-1, "Failed to finalize video upload.", "Failed to parse JSON response, malformed JSON."}},
        {reply(200, "text/html; charset=utf-8", "<html></html>"),
         {-1, "Failed to finalize video upload.", "Expected JSON response, but received HTML."}},
        {reply(200, "text/plain", "hello"),
         {-1, "Failed to finalize video upload.", "Received unexpected response of type text/plain."}},
        {reply(200, "text/plain", ""), {0, "", ""}},
        {reply_json({{"success", false}}), {-1, "Failed to finalize video upload(2).", ""}},
        {reply_json({{"success", true}}), {0, "", ""}},
        {reply_json({{"id", "1"}}), {0, "", ""}},
    };
    // One server serves all cases, with one reply per FinishUpload call in table order.
    json script = json::array();
    for (const auto& c : cases) script.push_back(c.reply);
    Start(script);
    FacebookGraphApi fb(kFbToken);
    for (const auto& c : cases) {
        fb.FinishUpload("s", "u");
        // None of these replies is a transport failure, so the request error must stay zero and
        // only the API record varies.
        EXPECT_EQ(fb.RequestError().code, 0) << c.reply.dump();
        EXPECT_TRUE(ErrorIs(fb.ApiErrorRecord(), c.want)) << c.reply.dump();
        EXPECT_EQ(fb.GetLastError() != nullptr, c.want.code != 0);
    }
    EXPECT_EQ(Requests().size(), std::size(cases));
}

TEST_F(Service, FacebookProfileAndSessionReplies) {
    // Replies for five uploads in a row. The comment on each group names the case that ends that
    // upload.
    Start({
        reply_json({{"id", "1234"}}),                                                   // no name
        reply_json({{"error", {{"code", 190}, {"message", "Session expired"}}}}),       // profile refused
        fb_profile(), reply_json({{"video_id", "77"}, {"start_offset", "0"}}),          // start incomplete
        fb_profile(), fb_start("0", "0"), reply_json({{"success", true}}),              // nothing to send
        reply(200, "application/json", ""),                                             // profile unreadable
    });
    std::string path = File("v.mp4", "abc");
    FacebookGraphApi fb(kFbToken);
    // Cumulative counts: the nameless profile uses 1 request, the refused profile 2, then profile
    // plus incomplete start reaches 4, the empty upload's profile, start and finish reach 7, and
    // the unreadable profile reaches 8.
    ExpectUploadSteps(
        fb, path,
        {
            {1, {-1, "Failed to retrieve Facebook profile info.", "Received incomplete or malformed JSON response."}},
            {2, {190, "Failed to retrieve Facebook profile info.", "Session expired"}},
            {4, {-1, "Failed to initialize video upload.", "Received incomplete or malformed JSON response."}},
            {7, {0, "", ""}},
            {8, {-1, "Failed to retrieve Facebook profile info.", "Received incomplete or malformed JSON response."}},
        });
    auto r = Requests();
    // r[6] is the finish of the fourth upload. A start reply of 0-0 goes straight to finish with
    // no transfer request.
    EXPECT_NE(r[6]["body"].get<std::string>().find("upload_phase=finish"), std::string::npos);
}

TEST_F(Service, FacebookSendsAFailedChunkAgainUpToThreeTimes) {
    // First upload: two resets, then success on the third try of the same chunk. Second upload:
    // three resets, which ends it.
    Start({fb_profile(), fb_start("0", "5"), reset(), reset(), fb_chunk("5", "5"), reply_json({{"success", true}}),
           fb_profile(), fb_start("0", "5"), reset(), reset(), reset()});
    std::string path = File("v.mp4", "abcde");
    FacebookGraphApi fb(kFbToken);
    std::string id;
    fb.UploadVideo(path.c_str(), id);
    EXPECT_EQ(fb.GetLastError(), nullptr) << fb.RequestError().message;
    auto r = Requests();
    ASSERT_EQ(r.size(), 6u);
    // Requests r[2] to r[4] are the three tries, and each must resend the same start_offset "0"
    // and all five bytes.
    for (int i = 2; i < 5; ++i) {
        auto parts = Parts(r[i]);
        ASSERT_EQ(parts.size(), 9u);
        EXPECT_EQ(parts[6].content, "0");
        EXPECT_EQ(parts[8].content, "abcde");
    }

    fb.UploadVideo(path.c_str(), id);
    // GetLastError is read as an array here: the first entry holds the failure and the next entry
    // has code zero.
    const ApiError* e = fb.GetLastError();
    ASSERT_NE(e, nullptr);
    EXPECT_NE(e[0].code, 0);
    EXPECT_EQ(e[1].code, 0);
    const std::string tail = ". Failed to upload file: " + path;
    ASSERT_GE(e[0].message.size(), tail.size());
    EXPECT_EQ(e[0].message.substr(e[0].message.size() - tail.size()), tail);
    // The request error message may not contain the access token.
    EXPECT_EQ(e[0].message.find(kFbToken), std::string::npos);
    // The second upload adds profile, start and three transfer tries to the first upload's six
    // requests, giving 11 in all.
    EXPECT_EQ(Requests().size(), 11u);  // three attempts, no finish
}

TEST_F(Service, FacebookChunkRepliesThatEndTheUpload) {
    // Five uploads, each ended by its last reply. The last two have offsets that do not fit the
    // 5-byte file.
    Start({
        fb_profile(), fb_start("0", "5"), reply_json({{"error", {{"code", 100}, {"message", "Bad chunk"}}}}),
        fb_profile(), fb_start("0", "5"), reply(500, "application/json", ""),
        fb_profile(), fb_start("0", "5"), reply_json({{"start_offset", "5"}}),
        fb_profile(), fb_start("0", "99"),                      // a chunk beyond the end of the file
        fb_profile(), fb_start("0", "5"), fb_chunk("5", "3"),  // a chunk of negative length
    });
    std::string path = File("v.mp4", "abcde");
    FacebookGraphApi fb(kFbToken);
    // Never a finish request.
    ExpectUploadSteps(fb, path,
                      {
                          {3, {100, "Failed to upload file: " + path, "Bad chunk"}},
                          {6, {-1, "Failed to upload video chunk.", "Received incomplete or malformed JSON response."}},
                          {9, {-1, "Failed to upload video chunk.", "Received incomplete or malformed JSON response."}},
                          {11, {-1, "Failed to read from file: " + path, ""}},
                          {14, {-1, "Failed to read from file: " + path, ""}},
                      });
}

// Every case here must fail before any network request is made; the empty script makes any request
// visible at the end.
TEST_F(Service, FacebookRefusesBeforeSendingAnything) {
    Start(json::array());
    std::string path = File("v.mp4", "abc");
    std::string id = "old";
    FacebookGraphApi none(nullptr);
    none.UploadVideo(path.c_str(), id);
    // The output id is cleared even though the upload failed.
    EXPECT_EQ(id, "");
    EXPECT_EQ(none.ApiErrorRecord().code, -1);
    EXPECT_EQ(none.ApiErrorRecord().message, "No OAuth access token available. Failed to upload file: " + path);
    FacebookGraphApi empty("");
    empty.UploadVideo(path.c_str(), id);
    EXPECT_EQ(empty.ApiErrorRecord().message, "No OAuth access token available. Failed to upload file: " + path);
    FacebookGraphApi fb(kFbToken);
    std::string missing = dir_ + "/missing.mp4";
    fb.UploadVideo(missing.c_str(), id);
    EXPECT_EQ(fb.ApiErrorRecord().code, -1);
    EXPECT_EQ(fb.ApiErrorRecord().message, "Failed to open file: " + missing);
    fb.FinishUpload("", "u");
    EXPECT_EQ(fb.ApiErrorRecord().message, "No upload session ID or Facebook user ID available!");
    int64_t start = 0, length = 3;
    // An empty session id is refused before the file is read or a request is sent.
    fb.TransferChunk("u", path.c_str(), start, length, "");
    EXPECT_EQ(fb.ApiErrorRecord().message, "Failed to upload file: no session ID or User Access Token available");
    EXPECT_TRUE(Requests().empty());
}

// --- Vimeo ----------------------------------------------------------------

json vimeo_quota(int64_t free_bytes) {
    // The free byte count sits at upload_quota.space.free, with Vimeo's user media type as the
    // content type.
    return reply(200, "application/vnd.vimeo.user+json", json{{"upload_quota", {{"space", {{"free", free_bytes}}}}}}.dump());
}
json vimeo_ticket() {
    // The scripted server fills in @PORT@ with its own port, so the upload link points back at it.
    // complete_uri is what the client DELETEs to end the upload.
    return reply(201, "application/json",
                 json{{"ticket_id", "t1"},
                      {"upload_link_secure", "https://127.0.0.1:@PORT@/upload?ticket_id=t1"},
                      {"complete_uri", "/users/9/uploads/t1?video_file_id=5&signature=s3cr3t"}}
                     .dump());
}
// A 308 whose Range header reports the bytes received so far. An empty range argument is never
// used; vimeo_no_progress sends a bare 308 instead.
json vimeo_verify(const char* range) { return reply(308, "", "", {{"Range", range}}); }
// A 201 whose Location carries the new video's path. The client takes the video id from its last
// segment.
json vimeo_done(const char* location) { return reply(201, "", "", {{"Location", location}}); }

// Deterministic letters that do not repeat every 26 bytes. For example, index 0 gives 'a' and
// index 26 gives (182 + 1) % 26 = 1, which is 'b'. A body sent from the wrong offset therefore
// fails the substring comparisons.
std::string pattern(size_t n) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

TEST_F(Service, VimeoUploadResumesWhereTheServerStoppedAndSetsTexts) {
    // Sequence: quota, ticket, full PUT, verify reporting 0-499, PUT of the rest, verify reporting
    // 0-1000 (the whole file), DELETE of complete_uri, then four setter replies.
    Start({vimeo_quota(5000), vimeo_ticket(), reply(200, "", ""), vimeo_verify("bytes=0-499"), reply(200, "", ""),
           vimeo_verify("bytes=0-1000"), vimeo_done("/videos/42"), reply(200, "application/json", "{}"),
           reply(200, "application/json", "{}"), reply(200, "application/json", "{}"),
           reply(200, "application/json", "{}")});
    const std::string data = pattern(1000);
    std::string path = File("clip.mp4", data);
    VimeoApiV3 vimeo("tok", "bearer");
    std::string id;
    vimeo.UploadVideo(path.c_str(), id);
    ASSERT_EQ(vimeo.GetLastError(), nullptr) << vimeo.ApiErrorRecord().message << vimeo.RequestError().message;
    EXPECT_EQ(id, "42");
    vimeo.SetVideoName("My clip", id);
    vimeo.SetVideoPrivacy("Anybody", id);
    vimeo.SetVideoDescription("First line", id);
    vimeo.SetVideoTags("a,b c", id);
    EXPECT_EQ(vimeo.GetLastError(), nullptr);
    // Neither call adds a request, because the request count below stays at 11.
    vimeo.SetVideoName("", id);  // nothing to set: no request
    vimeo.SetVideoTags("x", "");

    auto r = Requests();
    ASSERT_EQ(r.size(), 11u);
    const std::string accept = "application/vnd.vimeo.*+json;version=3.2";
    EXPECT_EQ(r[0]["line"], "GET /me HTTP/1.1");
    EXPECT_EQ(r[1]["line"], "POST /me/videos HTTP/1.1");
    EXPECT_EQ(r[1]["body"], "type=streaming");
    EXPECT_EQ(r[6]["line"], "DELETE /users/9/uploads/t1?video_file_id=5&signature=s3cr3t HTTP/1.1");
    // Only the API calls carry the versioned Accept header. The data PUTs carry Authorization
    // without it, and the verify PUTs carry no Authorization at all.
    for (int i : {0, 1, 6, 7, 8, 9, 10}) {
        EXPECT_EQ(One(r[i], "Authorization"), "bearer tok") << i;
        EXPECT_EQ(One(r[i], "Accept"), accept) << i;
    }
    // The data PUTs: whole file, then the rest from byte 499.
    EXPECT_EQ(r[2]["line"], "PUT /upload?ticket_id=t1 HTTP/1.1");
    EXPECT_EQ(r[2]["body"], data);
    EXPECT_EQ(One(r[2], "Content-Length"), "1000");
    EXPECT_TRUE(Header(r[2], "Content-Range").empty());
    EXPECT_EQ(r[4]["line"], "PUT /upload?ticket_id=t1 HTTP/1.1");
    // The resume starts at byte 499, the end of the reported range. That gives 1000 - 499 = 501
    // bytes and a Content-Range of "bytes 499-1000/1000".
    EXPECT_EQ(r[4]["body"], data.substr(499));
    EXPECT_EQ(One(r[4], "Content-Length"), "501");
    EXPECT_EQ(One(r[4], "Content-Range"), "bytes 499-1000/1000");
    for (int i : {2, 4}) {
        EXPECT_EQ(One(r[i], "Authorization"), "bearer tok");
        EXPECT_EQ(One(r[i], "Content-Type"), "video/*");
        EXPECT_NE(One(r[i], "Accept"), accept);
    }
    // The verify PUTs: empty, no credentials.
    for (int i : {3, 5}) {
        EXPECT_EQ(r[i]["line"], "PUT /upload?ticket_id=t1 HTTP/1.1");
        EXPECT_EQ(r[i]["body"], "");
        EXPECT_EQ(One(r[i], "Content-Length"), "0");
        EXPECT_EQ(One(r[i], "Content-Range"), "bytes */*");
        EXPECT_EQ(One(r[i], "Content-Type"), "video/*");
        EXPECT_TRUE(Header(r[i], "Authorization").empty());
    }
    // The setters, in order: request line and form.
    const std::pair<const char*, const char*> setters[] = {
        {"PATCH /videos/42 HTTP/1.1", "name=My%20clip"},
        {"PATCH /videos/42 HTTP/1.1", "video_id=42&privacy.view=anybody"},
        {"PATCH /videos/42 HTTP/1.1", "description=First%20line"},
        {"PUT /videos/42/tags HTTP/1.1", "tag=a%2Cb%20c"},
    };
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(r[7 + i]["line"], setters[i].first);
        EXPECT_EQ(r[7 + i]["body"], setters[i].second);
        EXPECT_EQ(One(r[7 + i], "Content-Type"), "application/x-www-form-urlencoded");
    }
}

TEST_F(Service, VimeoReadsErrorReplies) {
    struct Case {
        json reply;
        int32_t code;
        const char* details;
    } cases[] = {
        {reply(201, "image/png", "x"), 0, ""},
        {reply(204, "", ""), 0, ""},
        {reply(401, "application/vnd.vimeo.error+json", "{\"error\":\"Token expired\"}"), 401, "Token expired"},
        {reply(401, "application/vnd.vimeo.error+json", "{\"message\":\"x\"}"), -1, "Unknown error."},
        {reply(400, "application/vnd.vimeo.error+json", "{oops"), -1, "Failed to parse JSON response, malformed JSON."},
        {reply(404, "text/plain", "abc"), -1, "Not Found. abc"},
        {reply(203, "text/plain; charset=utf-8", ""), -1, "Non-Authoritative information. "},
        {reply(418, "text/plain", "teapot"), 0, ""},
        {reply(202, "text/plain", "later"), 0, ""},
        {reply(500, "application/json", "{}"), 0, ""},
        {reply(403, "application/vnd.vimeo.user+json", "{}"), 0, ""},
        {reply(503, "text/html", "<html/>"), -1, "Expected JSON response, but received HTML."},
        {reply(400, "image/png", "x"), -1, "Received unexpected response of type image/png."},
    };
    json script = json::array();
    for (const auto& c : cases) script.push_back(c.reply);
    Start(script);
    VimeoApiV3 vimeo("tok", "bearer");
    for (const auto& c : cases) {
        vimeo.SetVideoName("n", "1");
        EXPECT_EQ(vimeo.RequestError().code, 0) << c.reply.dump();
        EXPECT_EQ(vimeo.ApiErrorRecord().code, c.code) << c.reply.dump();
        EXPECT_EQ(vimeo.ApiErrorRecord().details, c.details) << c.reply.dump();
        // The message is fixed for SetVideoName. It is empty exactly when the code is zero.
        EXPECT_EQ(vimeo.ApiErrorRecord().message, c.code ? "Failed to set the title of the video." : "")
            << c.reply.dump();
    }
    EXPECT_EQ(Requests().size(), std::size(cases));
}

TEST_F(Service, VimeoUploadStopsAtTheFirstFailure) {
    // The file is 1001 bytes. Case a's quota of 1000 is one byte short, and case c's ticket lacks
    // complete_uri.
    Start({
        vimeo_quota(1000),                                                                      // a: too small
        reply(401, "application/vnd.vimeo.error+json", "{\"error\":\"Bad token\"}"),           // b
        vimeo_quota(5000), reply(201, "application/json", "{\"ticket_id\":\"t\",\"upload_link_secure\":\"u\"}"),
        vimeo_quota(5000), vimeo_ticket(), reset(),                                             // d: PUT fails
        vimeo_quota(5000), vimeo_ticket(), reply(200, "", ""), vimeo_verify("bytes=0-1001"),
        reply(500, "application/json", "{}"),                                                  // e: not completed
        vimeo_quota(5000), vimeo_ticket(), reply(200, "", ""), vimeo_verify("bytes=0-1001"), reset(),  // f
        vimeo_quota(5000), vimeo_ticket(), reply(413, "text/plain", "too big"),                // g: PUT refused
    });
    std::string path = File("big.mp4", pattern(1001));
    VimeoApiV3 vimeo("tok", "bearer");
    std::string id;
    const std::string completion = base_ + "/users/9/uploads/t1";
    // A request error is checked by the end of its message only.
    struct Step {
        size_t requests;
        bool request_error;
        WantError want;
    } steps[] = {
        {1, false,
         {-1, "The file to upload is larger than the user's remaining quota. (Vimeo error 707). File: " + path, ""}},
        {2, false, {401, "Failed to read user quota.", "Bad token"}},
        {4, false, {-1, "Failed to parse JSON response, unexpected content.", ""}},
        {7, true, {0, ". Failed to upload file: " + path, ""}},
        {12, false, {-1, "Failed to complete the upload.", "Received HTTP status 500."}},
        {17, true, {0, ". URL: " + completion, ""}},
        {20, false, {-1, "Failed to upload file: " + path, "Payload Too Large. too big"}},
    };
    for (const auto& s : steps) {
        vimeo.UploadVideo(path.c_str(), id);
        // The id is cleared on every failed upload.
        EXPECT_EQ(id, "");
        EXPECT_EQ(Requests().size(), s.requests);
        if (s.request_error) {
            const std::string& m = vimeo.RequestError().message;
            EXPECT_NE(vimeo.RequestError().code, 0) << s.requests;
            const std::string& tail = s.want.message;
            ASSERT_GE(m.size(), tail.size());
            EXPECT_EQ(m.substr(m.size() - tail.size()), tail) << m;  // the query (signature) left out
        } else {
            EXPECT_TRUE(ErrorIs(vimeo.ApiErrorRecord(), s.want)) << s.requests;
        }
    }
    std::string missing = dir_ + "/missing.mp4";
    vimeo.UploadVideo(missing.c_str(), id);
    EXPECT_EQ(vimeo.ApiErrorRecord().message, "Failed to find file: " + missing);
    // A missing file fails before any request, so the count is still 20.
    EXPECT_EQ(Requests().size(), 20u);
}

TEST_F(Service, VimeoSendsAtMostSixteenTimesAndEmptyFilesNotAtAll) {
    json script = {vimeo_quota(5000), vimeo_ticket()};
    // A verify answered with 200 and no Range leaves the offset at zero, so each pass resends all
    // 3 bytes. The client stops after 16 passes and goes on to the DELETE.
    for (int i = 0; i < 16; ++i) {
        script.push_back(reply(200, "", ""));
        script.push_back(reply(200, "", ""));  // verify without 308: the offset stays
    }
    script.push_back(vimeo_done("/videos/abc"));
    script.push_back(vimeo_quota(0));
    script.push_back(vimeo_ticket());
    script.push_back(vimeo_done("https://127.0.0.1/videos/7"));
    Start(script);
    std::string path = File("v.mp4", "abc");
    VimeoApiV3 vimeo("tok", "bearer");
    std::string id = "x";
    vimeo.UploadVideo(path.c_str(), id);
    EXPECT_EQ(vimeo.GetLastError(), nullptr);
    // The Location "/videos/abc" has no digits after its last '/', so the id comes back empty
    // without an error.
    EXPECT_EQ(id, "");  // no digits after the last '/'
    auto r = Requests();
    // Quota and ticket (2), plus 16 PUT/verify pairs (32), plus the DELETE (1), give 35.
    ASSERT_EQ(r.size(), 35u);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(r[2 + 2 * i]["body"], "abc");
        EXPECT_TRUE(Header(r[2 + 2 * i], "Content-Range").empty());
        EXPECT_EQ(One(r[3 + 2 * i], "Content-Range"), "bytes */*");
    }
    EXPECT_EQ(r[34]["line"], "DELETE /users/9/uploads/t1?video_file_id=5&signature=s3cr3t HTTP/1.1");

    // An empty file is accepted with a quota of zero. It sends no PUT: quota, ticket and DELETE
    // only, for 38 in all.
    std::string empty = File("empty.mp4", "");
    vimeo.UploadVideo(empty.c_str(), id);
    EXPECT_EQ(vimeo.GetLastError(), nullptr);
    // The id is read from a full URL in Location just as from a bare path.
    EXPECT_EQ(id, "7");
    r = Requests();
    ASSERT_EQ(r.size(), 38u);
    EXPECT_EQ(r[37]["line"], "DELETE /users/9/uploads/t1?video_file_id=5&signature=s3cr3t HTTP/1.1");
}

// --- YouTube --------------------------------------------------------------

TEST(YoutubeResource, TagsAndEscapes) {
    YoutubeApiV3 yt("tok", "Bearer");
    struct Case {
        const char* tags;
        std::vector<std::string> list;
    } cases[] = {
        {"a,,b,", {"a", "b"}}, {" a , b", {" a ", " b"}}, {".", {"."}}, {"", {}}, {",,,", {}}, {"x\"y", {"x\"y"}},
    };
    for (const auto& c : cases) {
        yt.tags = c.tags;
        json doc = json::parse(yt.MakeVideoResource());
        EXPECT_EQ(doc["snippet"]["tags"].get<std::vector<std::string>>(), c.list) << c.tags;
    }
    yt.tags = "a,b";
    yt.title = "Say \"hi\"\\";
    yt.description = "one\ntwo\x01";
    yt.category_id = "22";
    yt.privacy_status = "unlisted";
    EXPECT_EQ(yt.MakeVideoResource(),
              "{\"snippet\":{\"categoryId\":\"22\",\"description\":\"one\\ntwo\\u0001\",\"tags\":[\"a\",\"b\"],"
              "\"title\":\"Say \\\"hi\\\"\\\\\"},\"status\":{\"privacyStatus\":\"unlisted\"}}");
    json doc = json::parse(yt.MakeVideoResource());
    EXPECT_EQ(doc["snippet"]["title"], "Say \"hi\"\\");
    EXPECT_EQ(doc["snippet"]["description"], "one\ntwo\x01");
}

// The session reply has an empty body and carries the upload URL in the named header.
// YoutubeUploadReplies passes "location" in lower case, and its upload still reaches the PUT.
json yt_session(const char* header = "Location") {
    return reply(200, "application/json", "",
                 {{header, "https://127.0.0.1:@PORT@/upload/youtube/v3/videos?uploadType=resumable&upload_id=xyz"}});
}

TEST_F(Service, YoutubeAnnouncesThenSendsTheWholeFile) {
    Start({yt_session(), reply_json({{"id", "v1"}})});
    const std::string data = pattern(300);
    std::string path = File("clip.mp4", data);
    YoutubeApiV3 yt("ya29.tok", "Bearer");
    yt.title = "T";
    yt.description = ".";
    yt.tags = "x, y";
    yt.category_id = "1";
    yt.privacy_status = "private";
    yt.UploadVideo(path.c_str());
    ASSERT_EQ(yt.GetLastError(), nullptr) << yt.ApiErrorRecord().message << yt.RequestError().message;
    // The stored location is the session URL with the port filled in.
    EXPECT_EQ(yt.location, base_ + "/upload/youtube/v3/videos?uploadType=resumable&upload_id=xyz");

    auto r = Requests();
    ASSERT_EQ(r.size(), 2u);
    // Initiation announces the metadata as JSON, with the file's type and length in the X-Upload
    // headers. The file itself follows in a single PUT to the returned location.
    EXPECT_EQ(r[0]["line"], "POST /upload/youtube/v3/videos?uploadType=resumable&part=snippet,status HTTP/1.1");
    const std::string resource =
        "{\"snippet\":{\"categoryId\":\"1\",\"description\":\".\",\"tags\":[\"x\",\" y\"],\"title\":\"T\"},"
        "\"status\":{\"privacyStatus\":\"private\"}}";
    EXPECT_EQ(r[0]["body"], resource);
    EXPECT_EQ(One(r[0], "Authorization"), "Bearer ya29.tok");
    EXPECT_EQ(One(r[0], "Content-Type"), "application/json; charset=UTF-8");
    EXPECT_EQ(One(r[0], "X-Upload-Content-Type"), "video/*");
    EXPECT_EQ(One(r[0], "X-Upload-Content-Length"), "300");
    EXPECT_EQ(One(r[0], "Content-Length"), std::to_string(resource.size()));
    EXPECT_EQ(r[1]["line"], "PUT /upload/youtube/v3/videos?uploadType=resumable&upload_id=xyz HTTP/1.1");
    EXPECT_EQ(r[1]["body"], data);
    EXPECT_EQ(One(r[1], "Authorization"), "Bearer ya29.tok");
    EXPECT_EQ(One(r[1], "Content-Length"), "300");
    EXPECT_EQ(One(r[1], "Content-Type"), "video/*");
}

TEST_F(Service, YoutubeInitiationFailures) {
    Start({
        reply(200, "text/html; charset=UTF-8", "<html></html>"),
        reply(200, "application/json", "", {{"Content-Location", "https://127.0.0.1/elsewhere"}}),
        reply_json({{"error", {{"code", 401}, {"message", "Invalid Credentials"}}}}, 401),
        reply(503, "", ""),
        reset(),
    });
    std::string path = File("v.mp4", "abc");
    YoutubeApiV3 yt("tok", "Bearer");
    std::string missing = dir_ + "/missing.mp4";
    // A missing file, and an empty or null token, are refused before any request is made.
    yt.UploadVideo(missing.c_str());
    EXPECT_EQ(yt.ApiErrorRecord().code, -1);
    EXPECT_EQ(yt.ApiErrorRecord().message, "Failed to open file: " + missing);
    for (const char* token : {"", static_cast<const char*>(nullptr)}) {
        YoutubeApiV3 anonymous(token, "Bearer");
        anonymous.UploadVideo(path.c_str());
        EXPECT_EQ(anonymous.ApiErrorRecord().message, "No OAuth2 access token available. Failed to upload file: " + path);
    }
    EXPECT_TRUE(Requests().empty());

    const std::string failed = "Failed to post upload initiation request.";
    // Replies in order: an HTML page, a URL in Content-Location but not Location, a 401 JSON
    // error, and an empty 503. Each leaves the location empty and sends no PUT.
    for (const WantError& want : std::vector<WantError>{
             {-1, failed, "Expected JSON response, but received HTML."},
             {-1, failed, "Received no upload location."},
             {401, failed, "Invalid Credentials"},
             {-1, failed, "Received HTTP status 503."},
         }) {
        yt.UploadVideo(path.c_str());
        EXPECT_TRUE(ErrorIs(yt.ApiErrorRecord(), want));
        EXPECT_EQ(yt.location, "");
    }
    // The fifth reply is a reset. The request error must end with the initiation URL, without its
    // query.
    yt.UploadVideo(path.c_str());
    EXPECT_NE(yt.RequestError().code, 0);
    const std::string tail = ". URL: " + base_ + "/upload/youtube/v3/videos";
    const std::string& m = yt.RequestError().message;
    ASSERT_GE(m.size(), tail.size());
    EXPECT_EQ(m.substr(m.size() - tail.size()), tail);
    EXPECT_EQ(Requests().size(), 5u);  // no PUT after any of them
}

TEST_F(Service, YoutubeUploadReplies) {
    // Four uploads, each a session reply followed by what the PUT gets: a 403 error, a bare 308, a
    // reset, and a six-second stall.
    Start({yt_session("location"), reply_json({{"error", {{"code", 403}, {"message", "quotaExceeded"}}}}, 403),
           yt_session(), reply(308, "", ""),
           yt_session(), reset(),
           yt_session(), {{"action", "stall"}, {"seconds", 6}}});
    std::string path = File("v.mp4", pattern(2000));
    YoutubeApiV3 yt("tok", "Bearer");
    const std::string failed = "Failed to upload file: " + path;
    yt.UploadVideo(path.c_str());
    EXPECT_TRUE(ErrorIs(yt.ApiErrorRecord(), {403, failed, "quotaExceeded"}));
    yt.UploadVideo(path.c_str());  // 308: the upload is incomplete
    EXPECT_TRUE(ErrorIs(yt.ApiErrorRecord(), {-1, failed, "Received HTTP status 308."}));
    yt.UploadVideo(path.c_str());
    EXPECT_NE(yt.RequestError().code, 0);
    EXPECT_EQ(yt.RequestError().message.substr(yt.RequestError().message.find(". Failed")), ". " + failed);

    // With the low-speed limit at two seconds, the stalled PUT is abandoned before the server's
    // six seconds run out.
    setenv("KORV_HTTP_LOW_SPEED_TIME", "2", 1);
    yt.UploadVideo(path.c_str());  // a PUT the server never answers
    EXPECT_EQ(yt.RequestError().code, CURLE_OPERATION_TIMEDOUT);
    // Each of the four uploads used exactly two requests.
    EXPECT_EQ(Requests().size(), 8u);
}

// --- A service that repeats itself ---------------------------------------------

// Ascending cut points 0 = c[0] < c[1] < ... < c[n] = size of a file.
std::vector<int64_t> CutPoints(std::mt19937& rng, int64_t size, int pieces) {
    // Every piece is at least one byte. left is the slack beyond one byte for each remaining
    // piece, and at most half of it is added. For example, size 10 with 3 pieces: left 8 allows a
    // cut at 1 to 5, say 5; then left 4 allows 6 to 8, say 8; the points end at 10.
    std::vector<int64_t> c = {0};
    for (int i = 1; i < pieces; ++i) {
        int64_t left = size - c.back() - (pieces - i);
        c.push_back(c.back() + 1 + (left > 0 ? static_cast<int64_t>(rng() % static_cast<uint64_t>(left / 2 + 1)) : 0));
    }
    c.push_back(size);
    return c;
}

json fb_chunk_at(int64_t start, int64_t end) {
    return reply_json({{"start_offset", std::to_string(start)}, {"end_offset", std::to_string(end)}});
}

// A reply that asks for no byte beyond `furthest`: the same chunk again, or
// one further back.
json fb_no_progress(std::mt19937& rng, const std::vector<int64_t>& cuts, size_t furthest_cut) {
    // Half the time it repeats the furthest chunk; otherwise it picks any cut at or before it.
    // furthest_cut is below the piece count, so cuts[j + 1] exists.
    size_t j = rng() % 2 ? furthest_cut : rng() % (furthest_cut + 1);
    return fb_chunk_at(cuts[j], cuts[j + 1]);
}

// What the Vimeo upload server says after a pass that brought nothing new:
// the same received range, a smaller one, or none at all.
json vimeo_no_progress(std::mt19937& rng, int64_t furthest) {
    // A smaller range sends the client's next pass back to that offset. A bare 308 leaves the
    // offset unchanged.
    switch (rng() % 3) {
    case 0: return vimeo_verify(("bytes=0-" + std::to_string(furthest)).c_str());
    case 1: return vimeo_verify(("bytes=0-" + std::to_string(rng() % (furthest + 1))).c_str());
    default: return reply(308, "", "");
    }
}

// The Facebook and Vimeo services answering with offsets that do not
// advance: the upload ends failed after a bounded number of rounds (counted
// by the requests the server saw), and a service that repeats itself a few
// times and then goes on is followed to the end.  YouTube sends the file in
// one request: an upload server that reports it incomplete ends the upload.
TEST_F(Service, AServiceThatRepeatsItselfEndsTheUploadFailed) {
    // This many non-advancing replies must end an upload, while one fewer must not.
    const int stuck = kRoundsWithoutProgress;
    for (int member = 0; member < family_members(8); ++member) {
        const unsigned seed = 5420 + member;
        // Each member runs from its own seed, and the trace puts that seed in every failure
        // message.
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        // Sizes run from 16 to 4015 bytes, enough for up to six pieces of at least one byte.
        const int64_t size = 16 + rng() % 4000;
        const std::string data = pattern(static_cast<size_t>(size));
        // The uploads below, one after the other against one server; each
        // is to ask for every reply scripted for it and no more.
        json script = json::array();
        // These are cumulative request counts. An upload that asked for more or fewer replies than
        // scripted shifts every later count.
        std::vector<size_t> ends;  // the script's length after each upload's replies

        // Facebook: stuck after `p` chunks that went forward; then, in a
        // second upload, repeating itself fewer times than the bound before
        // each step forward.
        const int pieces = 1 + rng() % 6;
        std::vector<int64_t> cuts = CutPoints(rng, size, pieces);
        // The first upload advances p times after the start reply, then gets stuck non-advancing
        // replies. p is below the piece count, so it never reaches the end of the file.
        const int p = rng() % pieces;
        script.push_back(fb_profile());
        script.push_back(fb_start(std::to_string(cuts[0]).c_str(), std::to_string(cuts[1]).c_str()));
        for (int i = 1; i <= p; ++i) script.push_back(fb_chunk_at(cuts[i], cuts[i + 1]));
        for (int i = 0; i < stuck; ++i) script.push_back(fb_no_progress(rng, cuts, p));
        ends.push_back(script.size());
        script.push_back(fb_profile());
        script.push_back(fb_start(std::to_string(cuts[0]).c_str(), std::to_string(cuts[1]).c_str()));
        for (int i = 1; i <= pieces; ++i) {
            // The first step gets the most repeats allowed, stuck - 1. The reply after the last
            // piece asks for size to size, which means nothing is left, and finish follows.
            int repeats = i == 1 ? stuck - 1 : rng() % stuck;
            for (int k = 0; k < repeats; ++k) script.push_back(fb_no_progress(rng, cuts, i - 1));
            script.push_back(i < pieces ? fb_chunk_at(cuts[i], cuts[i + 1]) : fb_chunk_at(size, size));
        }
        script.push_back(reply_json({{"success", true}}));
        ends.push_back(script.size());

        // Vimeo: stuck after `q` passes that went forward; then repeating
        // itself fewer times than the bound before each step forward, the
        // data going out from the offset the server last gave.
        script.push_back(vimeo_quota(1 << 20));
        script.push_back(vimeo_ticket());
        // Up to three passes advance the received range. Each step is at least one byte and at
        // most half of what remains, so furthest stays below the size.
        const int q = rng() % 4;
        int64_t furthest = 0;
        for (int i = 0; i < q; ++i) {
            furthest += 1 + rng() % std::max<int64_t>(1, (size - furthest - 1) / 2);
            script.push_back(reply(200, "", ""));
            script.push_back(vimeo_verify(("bytes=0-" + std::to_string(furthest)).c_str()));
        }
        for (int i = 0; i < stuck; ++i) {
            script.push_back(reply(200, "", ""));
            script.push_back(vimeo_no_progress(rng, furthest));
        }
        ends.push_back(script.size());
        script.push_back(vimeo_quota(1 << 20));
        script.push_back(vimeo_ticket());
        // put_offsets records the offset each data PUT must start from: the end of the last Range
        // the client was given. A bare 308 keeps the previous offset.
        std::vector<int64_t> put_offsets;
        int64_t offset = 0;
        furthest = 0;
        const int steps = 1 + rng() % 3;
        for (int i = 1; i <= steps; ++i) {
            int repeats = i == 1 ? stuck - 1 : rng() % stuck;
            for (int k = 0; k < repeats; ++k) {
                put_offsets.push_back(offset);
                script.push_back(reply(200, "", ""));
                json verify = vimeo_no_progress(rng, furthest);
                if (verify["headers"].contains("Range")) {
                    std::string range = verify["headers"]["Range"];
                    offset = std::stoll(range.substr(range.find('-') + 1));
                }
                script.push_back(verify);
            }
            // Intermediate steps add 1 plus up to a quarter of the size. The last step reports the
            // whole file, which lets the client move on to completion.
            furthest = i < steps ? furthest + 1 + static_cast<int64_t>(rng() % static_cast<uint64_t>(size)) / 4 : size;
            put_offsets.push_back(offset);
            offset = furthest;
            script.push_back(reply(200, "", ""));
            script.push_back(vimeo_verify(("bytes=0-" + std::to_string(furthest)).c_str()));
        }
        script.push_back(vimeo_done("/videos/42"));
        ends.push_back(script.size());

        // YouTube: the one PUT is answered as incomplete, and is not sent again.
        script.push_back(yt_session());
        // A 308 on the single PUT ends the YouTube upload. The range it reports does not cause a
        // resend.
        script.push_back(reply(308, "", "", {{"Range", "bytes=0-" + std::to_string(size / 2)}}));
        ends.push_back(script.size());

        // Each member needs a server holding its whole script. The previous server and directory
        // are dropped first, because Start makes new ones.
        server_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
        Start(script);
        const std::string path = File("clip.mp4", data);
        std::string id;

        FacebookGraphApi fb(kFbToken);
        fb.UploadVideo(path.c_str(), id);
        EXPECT_EQ(fb.RequestError().code, 0);
        EXPECT_TRUE(ErrorIs(fb.ApiErrorRecord(), {-1, "Failed to upload video chunk.",
                                                  "The service's offsets did not advance in " +
                                                      std::to_string(stuck) + " chunks in a row."}));
        // ASSERT stops the run here, since every later upload would be given the wrong replies.
        ASSERT_EQ(Requests().size(), ends[0]);  // no finish
        fb.UploadVideo(path.c_str(), id);
        EXPECT_EQ(fb.GetLastError(), nullptr) << fb.ApiErrorRecord().message << " " << fb.ApiErrorRecord().details;
        EXPECT_EQ(id, "77");
        ASSERT_EQ(Requests().size(), ends[1]);

        VimeoApiV3 vimeo("tok", "bearer");
        vimeo.UploadVideo(path.c_str(), id);
        EXPECT_EQ(vimeo.RequestError().code, 0);
        EXPECT_TRUE(ErrorIs(vimeo.ApiErrorRecord(), {-1, "Failed to upload file: " + path,
                                                     "The upload server's received range did not grow in " +
                                                         std::to_string(stuck) + " passes in a row."}));
        EXPECT_EQ(id, "");
        ASSERT_EQ(Requests().size(), ends[2]);  // no completion
        vimeo.UploadVideo(path.c_str(), id);
        EXPECT_EQ(vimeo.GetLastError(), nullptr) << vimeo.ApiErrorRecord().message << " "
                                                 << vimeo.ApiErrorRecord().details;
        EXPECT_EQ(id, "42");
        std::vector<json> r = Requests();
        ASSERT_EQ(r.size(), ends[3]);
        for (size_t i = 0; i < put_offsets.size(); ++i)
            EXPECT_EQ(r[ends[2] + 2 + 2 * i]["body"], data.substr(static_cast<size_t>(put_offsets[i]))) << i;

        YoutubeApiV3 yt("tok", "Bearer");
        yt.UploadVideo(path.c_str());
        EXPECT_TRUE(ErrorIs(yt.ApiErrorRecord(), {-1, "Failed to upload file: " + path, "Received HTTP status 308."}));
        EXPECT_EQ(Requests().size(), ends[4]);
    }
}

// --- What every client shares ------------------------------------------------

// Runs one upload of each client; returns their request error codes.
std::vector<int32_t> UploadWithEach(const std::string& path) {
    // The three clients run one after another against the same server, and each consumes replies
    // in that order.
    FacebookGraphApi fb(kFbToken);
    std::string id;
    fb.UploadVideo(path.c_str(), id);
    VimeoApiV3 vimeo("tok", "bearer");
    vimeo.UploadVideo(path.c_str(), id);
    YoutubeApiV3 yt("tok", "Bearer");
    yt.UploadVideo(path.c_str());
    return {fb.RequestError().code, vimeo.RequestError().code, yt.RequestError().code};
}

TEST_F(Service, TransportIsVerifiedHttpsOnly) {
    json plain_ticket = vimeo_ticket();
    // The ticket's upload link is plain http even though the API base is https.
    plain_ticket["body"] = json{{"ticket_id", "t1"},
                                {"upload_link_secure", "http://127.0.0.1:@PORT@/upload"},
                                {"complete_uri", "/users/9/uploads/t1"}}
                               .dump();
    Start({vimeo_quota(5000), plain_ticket});
    std::string path = File("v.mp4", "abc");
    const int32_t refused = CURLE_PEER_FAILED_VERIFICATION;
    // With the other CA in place, every client fails verification during the TLS handshake, before
    // any request is logged.
    setenv("KORV_CA_FILE", g_other_ca.c_str(), 1);
    EXPECT_EQ(UploadWithEach(path), (std::vector<int32_t>{refused, refused, refused}));
    setenv("KORV_CA_FILE", g_ca.c_str(), 1);
    EXPECT_EQ(Requests().size(), 0u);

    std::string plain = "http://127.0.0.1:" + std::to_string(server_->port());
    for (const char* v : kUrlSettings) setenv(v, plain.c_str(), 1);
    const int32_t unsupported = CURLE_UNSUPPORTED_PROTOCOL;
    // Plain http base URLs are refused without connecting, so no request is logged.
    EXPECT_EQ(UploadWithEach(path), (std::vector<int32_t>{unsupported, unsupported, unsupported}));
    EXPECT_EQ(Requests().size(), 0u);

    // An upload link of the service's own choosing is held to the same rule.
    for (const char* v : kUrlSettings) setenv(v, base_.c_str(), 1);
    VimeoApiV3 vimeo("tok", "bearer");
    std::string id;
    vimeo.UploadVideo(path.c_str(), id);
    EXPECT_EQ(vimeo.RequestError().code, unsupported);
    // Only the quota and ticket requests reach the server. The PUT to the http upload link is
    // refused just as an http base URL is.
    EXPECT_EQ(Requests().size(), 2u);
}

TEST_F(Service, OversizedRepliesAreCutOff) {
    json flood = reply(200, "application/json", std::string(1024 * 1024, ' '));
    // repeat makes the server send the 1 MiB body nine times. Each client must stop reading, with
    // a write error, on its first request.
    flood["repeat"] = 9;  // 9 MiB of blanks
    Start({flood, flood, flood});
    std::string path = File("v.mp4", "abc");
    EXPECT_EQ(UploadWithEach(path), (std::vector<int32_t>{CURLE_WRITE_ERROR, CURLE_WRITE_ERROR, CURLE_WRITE_ERROR}));
}

}  // namespace
