// Publish jobs run by the job manager against a scripted publication server
// over HTTPS (login, blob listing, activation), and one publication uploaded
// to the storage emulator from start to end.
#include <libxml/xmlstring.h>

#include "exchange_fixture.h"

using namespace pjt;

namespace {

// Registers the CA environment with the test framework before any test runs; the framework owns
// the object, and keeping the returned pointer in a namespace variable is what makes the call run
// at static initialisation.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new CaEnvironment);

// True when part occurs anywhere in text; an empty part always matches, since find of an empty
// string returns 0.
bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A request body as it was sent (the server logs its bytes as Latin-1 text).
std::string Body(const json& request) {
    // The server logs each byte it received as one Latin-1 character, which shows up as a two-byte
    // sequence for bytes 0x80 to 0xFF; the loop folds those pairs back into single bytes.
    std::string text = request["body"], out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Only lead bytes 0xC2 and 0xC3 are folded, because those are the only leads a Latin-1
        // character above 0x7F produces; a lead at the very end is copied unchanged.
        if (c >= 0xC2 && c <= 0xC3 && i + 1 < text.size()) {
            // Example: the sent bytes C3 A4 are logged as C3 83 C2 A4; here C3 83 gives ((0xC3 &
            // 3) << 6) | (0x83 & 0x3F) = 0xC0 | 0x03 = 0xC3, and C2 A4 gives 0x80 | 0x24 = 0xA4,
            // restoring C3 A4.
            out += static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(text[++i]) & 0x3F));
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Drives one job per case against scripted replies and checks its final state, error code, log
// lines, the requests the server got and what post.xml holds afterwards.
TEST_F(Exchange, ServerRepliesGiveTheJobsEndAndErrorCode) {
    // Prefix of the log line for a reply the job cannot parse; the server text follows with
    // control bytes blanked and "..." appended, as the cases below spell out.
    const std::string unexpected = "Received unexpected response from KORVANE Vellora Server: ";
    // One row per scenario: replies are served in order, error 0 means the job must complete,
    // lines must each appear in the log, and requests is how many requests the server must have
    // received.
    struct Case {
        const char* what;
        json replies;
        int32_t error;
        std::vector<std::string> lines;
        size_t requests;
        // Defaults let most rows leave out the publish target and the large file.
        const char* publishto = "lumethweb";
        bool big_file = false;
    } cases[] = {
        {"published", {login_ok(), kEmptyListing, reply(200, "ok")}, 0,
         {"Authenticating on MyKorvane server...", "KORVANE Vellora Publish version: 2.1",
          "KORVANE Vellora Publication ID: P42", "Publication prefix: pub", "Login credentials verified",
          "Files on remote side: 0", "No need to upload files, we're completely up to date",
          "Publication was activated successfully", "Upload OK"},
         3},
        {"timeline server", {login_ok(), kEmptyListing, reply(200, "ok")}, 0,
         {"Publication type: LUMETH Quillmark ", "Upload OK"}, 3, "lumethqmk"},
        {"login refused by status", {reply(503, "Busy\r\nretry")}, BGT_ERR_LOGIN,
         {"Upload aborted, login credentials verification failed", "Server response <503>: Busy  retry",
          "Login credentials verification failed"},
         1},
        {"no login reply", {{{"action", "rst"}}}, BGT_ERR_LOGIN,
         {"Did not receive any response from server, response code <0>"}, 1},
        {"empty login reply", {reply(401, "")}, BGT_ERR_LOGIN,
         {"Did not receive any response from server, response code <401>"}, 1},
        {"invalid user", {reply(200, "Invalid user")}, BGT_ERR_INVALID_USER, {"Upload aborted"}, 1},
        {"unknown publication", {reply(200, "Error -14: Invalid user")}, BGT_ERR_UNKNOWN_PUBLICATION,
         {"Upload aborted",
          "Publication cannot be updated, the Web app does not hold any record of it"},
         1},
        {"-14 past the first 255 bytes", {reply(200, std::string(255, 'x') + "-14")}, BGT_ERR_SERVER_UNEXPECTED,
         {unexpected + std::string(255, 'x') + "..."}, 1},
        {"unexpected text", {reply(200, "<html>\n<publish</html>")}, BGT_ERR_SERVER_UNEXPECTED,
         {unexpected + "<html> <publish</html>..."}, 1},
        {"no SAS", {reply(200, "<publish id=\"P1\" quota=\"5\"/>")}, BGT_ERR_SERVER_INCOMPLETE,
         {"Received incomplete XML document from KORVANE Vellora Server", "Missing SAS (Shared Access Signature)"},
         1},
        {"no id", {reply(200, "<publish sas=\"https://x/c?sig=1\"/>")}, BGT_ERR_SERVER_INCOMPLETE,
         {"Missing Publication ID"}, 1},
        {"quota exceeded", {login_ok(1), kEmptyListing}, BGT_ERR_QUOTA,
         {"Not enough free storage to publish. Contact Korvane to increase the Channel quota.",
          "Aborted all uploads", "Resume the uploads by updating your publication from the Publish dialog"},
         2, "lumethweb", true},
        {"no quota in the reply", {reply(200, "<publish id=\"P1\" sas=\"https://127.0.0.1:@PORT@/a/c?sig=1\"/>"),
                                   kEmptyListing},
         BGT_ERR_QUOTA, {"Aborted all uploads"}, 2, "lumethweb", true},
        {"listing refused", {login_ok(), reply(403, "")}, BGT_ERR_UPLOAD, {"Aborted all uploads"}, 2},
        {"server texts with control bytes",
         {reply(200, "<publish version=\"2&#10;1\" id=\"P&#13;1\" blob_prefix=\"p&#9;x\" quota=\"5\" "
                     "sas=\"https://127.0.0.1:@PORT@/a/c?sig=1\"/>"),
          reply(403, "")},
         BGT_ERR_UPLOAD,
         {"KORVANE Vellora Publish version: 2 1", "KORVANE Vellora Publication ID: P 1", "Publication prefix: p x"},
         2},
        {"activation with a line break", {login_ok(), kEmptyListing, reply(200, "ok\n")},
         BGT_ERR_UNEXPECTED_RESPONSE, {"Failed to activate the publication. Server response:  ok ..."}, 3},
        {"activation refused", {login_ok(), kEmptyListing, reply(500, "no\tway")}, BGT_ERR_UNEXPECTED_RESPONSE,
         {"Server response <500>: no way"}, 3},
        {"activation without reply text", {login_ok(), kEmptyListing, reply(500, "")}, BGT_ERR_ACTIVATE,
         {"Did not receive any response from server, response code <500>"}, 3},
        {"activation connection reset", {login_ok(), kEmptyListing, {{"action", "rst"}}}, BGT_ERR_ACTIVATE,
         {"Did not receive any response from server, response code <0>"}, 3},
    };
    // Gives each case its own job id (job1, job2, ...) so no case finds the job or status file of
    // an earlier one.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Log and cache folder are reset per case, so a post.xml or file left by one case cannot
        // change the next.
        clear_log();
        fs::remove_all(cache_);
        fs::create_directories(cache_);
        // 1048577 bytes, one more than 1048576; both quota rows rely on it to make the upload too
        // big, whether the reply gives quota 1 or no quota at all.
        if (c.big_file) write_file(cache_ + "/clip.mov", std::string(1048577, 'v'));
        Start(c.replies);
        std::string id = "job" + std::to_string(++n);
        BGTJobReport r = Run(id, {.publishto = c.publishto, .attributes = "vpriv=\"x\""});
        // A nonzero expected error means the job must end in the error state with progress 0 and
        // the matching error text; otherwise it must complete at progress 1 with an empty message.
        EXPECT_EQ(r.state, static_cast<uint32_t>(c.error ? BGT_JOB_ERROR : BGT_JOB_COMPLETED)) << log_text();
        EXPECT_EQ(r.progress, c.error ? 0.0 : 1.0);
        EXPECT_EQ(r.message, c.error ? BGTJobErrorText[c.error] : "");
        EXPECT_EQ(StatusFileError(id), c.error);
        for (const std::string& line : c.lines) EXPECT_TRUE(logged(line)) << line << "\n" << log_text();

        std::vector<json> reqs = Requests();
        // ASSERT rather than EXPECT, so the reqs[0] and reqs[2] reads below never index past the
        // end.
        ASSERT_EQ(reqs.size(), c.requests) << log_text();
        // The timeline target posts to its own handler; every other target here posts to the
        // publish handler, for both the login and the activation.
        const std::string handler = std::string(c.publishto) == "lumethqmk" ? "QMKHandlerV01.ashx"
                                                                             : "PublishHandlerV01.ashx";
        const std::string login = Body(reqs[0]);
        EXPECT_EQ(reqs[0]["line"], "POST /" + handler + " HTTP/1.1");
        // The whole of post.xml with the credentials in plain text.
        EXPECT_TRUE(Has(login, "uid=\"ann@example.com\"")) << login;
        // The password leaves the process with its original bytes, which Body restores from the
        // server's Latin-1 log.
        EXPECT_TRUE(Has(login, "pwd=\"p\xc3\xa4ss word\"")) << login;
        EXPECT_TRUE(Has(login, "<title><![CDATA[Dailies]]></title>")) << login;
        // A job that never ran before logs in with no action attribute; a resumed job sends
        // action="update".
        EXPECT_FALSE(Has(login, "action=")) << login;
        // The post.xml left in the cache must not hold the deciphered credentials that went over
        // the wire.
        const std::string saved = read_file(cache_ + "/post.xml");
        EXPECT_FALSE(Has(saved, "uid=")) << saved;
        EXPECT_FALSE(Has(saved, "pwd=")) << saved;
        if (c.requests >= 2) {
            EXPECT_TRUE(Has(saved, "id=\"P")) << saved;  // saved after the login
        }
        // Only runs that got as far as activation sent a third request; it must name the
        // publication id from the login reply.
        if (c.requests == 3) {
            const std::string activation = Body(reqs[2]);
            EXPECT_EQ(reqs[2]["line"], "POST /" + handler + " HTTP/1.1");
            EXPECT_TRUE(Has(activation, "action=\"activate\"")) << activation;
            EXPECT_TRUE(Has(activation, "id=\"P42\"")) << activation;
            EXPECT_TRUE(Has(activation, "uid=\"ann@example.com\"")) << activation;
            // post.xml records the activate action only when the job completed, so a failed
            // activation leaves no trace of it there.
            EXPECT_EQ(Has(saved, "action=\"activate\""), c.error == 0) << saved;
        }
        // Neither credential ever reaches the log, nor a control byte of a
        // server's text.
        for (const auto& l : log_lines()) {
            EXPECT_FALSE(Has(l, "ann@example")) << l;
            EXPECT_FALSE(Has(l, "ss word")) << l;
            // Every byte below 0x20 and the byte 0x7F counts as a control byte in these log
            // checks.
            for (unsigned char ch : l) EXPECT_FALSE(ch < 0x20 || ch == 0x7F) << l;
        }
    }
}

// A video service answering every call with a JSON error whose message holds CR LF and whose type
// holds a control character; the job must fail and log the message with each control byte turned
// into a space.
TEST_F(Exchange, VideoServiceErrorsReachTheLogBlanked) {
    json error = {{"status", 400},
                  {"headers", {{"Content-Type", "application/json"}}},
                  {"body", "{\"error\":{\"message\":\"bad\\r\\nFake line\",\"type\":\"OAuth\\u0007\",\"code\":190}}"}};
    // The same error reply is queued four times so that every request the job makes gets it.
    Start({error, error, error, error});
    write_file(cache_ + "/clip.mp4", "video bytes");
    BGTJobReport r = RunAgainstServer("fb", {.publishto = "facebook"},
                                      {"KORV_FACEBOOK_GRAPH_URL", "KORV_FACEBOOK_VIDEO_URL"});
    EXPECT_EQ(r.state, static_cast<uint32_t>(BGT_JOB_ERROR)) << log_text();
    // "bad\r\nFake line" shows as "bad  Fake line": two control bytes, two spaces, so the second
    // half never starts a line of its own.
    EXPECT_TRUE(Has(log_text(), "bad  Fake line")) << log_text();
    for (const auto& l : log_lines())
        for (unsigned char ch : l) EXPECT_FALSE(ch < 0x20 || ch == 0x7F) << l;
}

TEST_F(Exchange, OnlyHttpsServersAreContacted) {
    write_file(cache_ + "/post.xml", PostXml().Text());
    // The last argument 1 overwrites any value an earlier test left in the setting.
    setenv("KORV_PUBLISH_SERVER_URL", "http://127.0.0.1:9/", 1);
    BGTJobManager m(nullptr);
    ASSERT_TRUE(Add(m, "plain"));
    BGTJobReport r = wait_done(m, "plain");
    EXPECT_EQ(r.state, static_cast<uint32_t>(BGT_JOB_ERROR));
    EXPECT_EQ(r.message, BGTJobErrorText[BGT_ERR_HTTP_SOCKET]);
    EXPECT_TRUE(logged("Publication server URL is not an https:// URL: http://127.0.0.1:9/")) << log_text();
}

// The TLS handshake must fail against a server whose certificate chain the configured CA file does
// not cover.
TEST_F(Exchange, AServerWithAnotherCaIsRefused) {
    // The server's certificate is signed by a CA the process does not trust.
    Start({login_ok()});
    std::string trusted = std::getenv("KORV_CA_FILE");
    setenv("KORV_CA_FILE", (g_ca_dir + "/other-ca.pem").c_str(), 1);
    BGTJobReport r = Run("tls", PostXml());
    // The trusted CA file is put back straight after the run so the tests that follow can connect
    // again.
    setenv("KORV_CA_FILE", trusted.c_str(), 1);
    EXPECT_EQ(r.state, static_cast<uint32_t>(BGT_JOB_ERROR));
    EXPECT_EQ(StatusFileError("tls"), BGT_ERR_LOGIN);
    // The handshake never completed, so the scripted server recorded no request and the job ends
    // with the login error.
    EXPECT_TRUE(Requests().empty());
}

// A job whose status file already records an error is loaded without running; only ResumeJob
// restarts it, and the restarted run tells the server it is an update.
TEST_F(Exchange, ResumedJobTellsTheServerUpdateAndStartsFromZero) {
    Start({login_ok(), kEmptyListing, reply(200, "ok")});
    write_file(cache_ + "/post.xml", PostXml().Text());
    // Status file as a failed earlier run left it, with an error code and nonzero flags; the
    // resumed run must end with flags 0.
    write_file(dir_ + "/Jobs/again.stat", "<job status=\"error\"><err code=\"24\" msg=\"x\" flags=\"3\"/></job>");
    BGTJobManager m(nullptr);
    ASSERT_TRUE(Add(m, "again"));
    EXPECT_TRUE(logged("Publisher Job failed previously, job id <again>"));
    // Adding the previously failed job sends nothing to the server.
    EXPECT_TRUE(Requests().empty());
    ASSERT_TRUE(m.ResumeJob("again"));
    EXPECT_TRUE(logged("Restarted publishing, job id <again>"));
    BGTJobReport r = wait_done(m, "again");
    EXPECT_EQ(r.state, static_cast<uint32_t>(BGT_JOB_COMPLETED)) << log_text();
    EXPECT_EQ(r.flags, 0);
    // Polls until all three requests are recorded instead of reading the list once when the job
    // reports done.
    ASSERT_TRUE(wait_for([&] { return Requests().size() == 3; }));
    std::vector<json> reqs = Requests();
    EXPECT_TRUE(Has(Body(reqs[0]), "action=\"update\""));
    EXPECT_TRUE(Has(Body(reqs[2]), "action=\"activate\""));
}

// Four candidate files, of which the job counts three; a.mp4 is uploaded first although b.mp4 was
// written first, and the reset connection ends the job before b.mp4 is ever reached.
TEST_F(Exchange, VideoPublicationUploadsOnlyTheFirstFile) {
    // The Vimeo service refuses the connection: the transfer error ends the job.
    Start({{{"action", "rst"}}, {{"action", "rst"}}, {{"action", "rst"}}});
    for (const char* f : {"b.mp4", "a.mp4", "c.MP4", "d.mov"}) write_file(cache_ + "/" + f, "video");
    BGTJobReport r =
        RunAgainstServer("vimeo", {.publishto = "vimeo", .attributes = "vvid=\"1234\""}, {"KORV_VIMEO_API_URL"});
    EXPECT_EQ(r.state, static_cast<uint32_t>(BGT_JOB_ERROR)) << log_text();
    EXPECT_EQ(StatusFileError("vimeo"), BGT_ERR_UPLOAD);
    for (const std::string& line : std::vector<std::string>{"Publication type: Vimeo", "LUMETH Publication Title: Dailies",
                                   "Updating publication with video ID: 1234", "Files to update/upload: 3",
                                   std::string("Uploading: ") + cache_ + "/a.mp4", "Upload aborted",
                                   std::string("failed to upload publication")})
        EXPECT_TRUE(logged(line)) << line << "\n" << log_text();
    EXPECT_FALSE(Has(log_text(), "b.mp4"));
}

// The first reply opens an upload session whose Location header points back at the scripted
// server; the second receives the file and answers with a video id.
TEST_F(Exchange, YoutubePublicationSendsItsTextsAndDefaults) {
    json session = {{"status", 200},
                    {"headers",
                     {{"Content-Type", "application/json"},
                      {"Location", "https://127.0.0.1:@PORT@/upload/youtube/v3/videos?uploadType=resumable&upload_id=x"}}},
                    {"body", ""}};
    json done = {{"status", 200}, {"headers", {{"Content-Type", "application/json"}}}, {"body", "{\"id\":\"v1\"}"}};
    Start({session, done});
    write_file(cache_ + "/clip.mp4", "video bytes");
    BGTJobReport r = RunAgainstServer("yt", {.publishto = "youtube", .attributes = "ypriv=\"unlisted\""},
                                      {"KORV_YOUTUBE_UPLOAD_URL"});
    EXPECT_EQ(r.state, static_cast<uint32_t>(BGT_JOB_COMPLETED)) << log_text();
    for (const std::string& line : std::vector<std::string>{"Publish type: YouTube", "New publication",
                                                            "YouTube video category ID: 1",
                                                            "YouTube video privacy setting: unlisted", "Upload OK"})
        EXPECT_TRUE(logged(line)) << line << "\n" << log_text();
    std::vector<json> reqs = Requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The first request carries the video's metadata: the title from post.xml and the privacy
    // setting from its attributes.
    const std::string resource = reqs[0]["body"];
    EXPECT_TRUE(Has(resource, "Dailies")) << resource;
    EXPECT_TRUE(Has(resource, "unlisted")) << resource;
    // The second request's body is exactly the file's bytes.
    EXPECT_EQ(reqs[1]["body"], "video bytes");
    // After the upload, post.xml carries a yvid attribute with an empty value.
    EXPECT_TRUE(Has(read_file(cache_ + "/post.xml"), "yvid=\"\"")) << read_file(cache_ + "/post.xml");
}

// With no video in the cache the job still logs the default category and privacy settings, counts
// zero files and fails without contacting any server.
TEST_F(Exchange, VideoPublicationWithoutVideoFails) {
    Start(json::array());
    BGTJobReport r = Run("novideo", {.publishto = "youtube"});
    EXPECT_EQ(r.state, static_cast<uint32_t>(BGT_JOB_ERROR));
    EXPECT_EQ(StatusFileError("novideo"), BGT_ERR_UPLOAD);
    EXPECT_TRUE(logged("YouTube video category ID: 1"));
    EXPECT_TRUE(logged("YouTube video privacy setting: private"));
    EXPECT_TRUE(logged("Files to update/upload: 0"));
    EXPECT_TRUE(Requests().empty());
}

// The host's video settings in post.xml reach the log blanked: a line
// break in one of them cannot forge a log line.
TEST_F(Exchange, VideoSettingsCannotForgeLogLines) {
    // No reply is queued; neither case reaches a server, because the cache holds no video.
    Start(json::array());
    struct Case {
        const char* publishto;
        std::string attributes;
        std::vector<std::string> lines;
    } cases[] = {
        {"youtube", "ycatid=\"22&#10;Fake: one\" ypriv=\"unlisted&#13;&#10;Fake: two\"",
         {"YouTube video category ID: 22 Fake: one", "YouTube video privacy setting: unlisted  Fake: two"}},
        {"facebook", "fbcat=\"OTHER&#10;Fake: three\" fbpriv=\"SELF&#9;&#10;Fake: four\"",
         {"Facebook video category: OTHER Fake: three", "Facebook video privacy setting: SELF  Fake: four"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.publishto);
        clear_log();
        // No video: the job fails after the lines.
        BGTJobReport r = Run("settings" + std::to_string(++n), {.publishto = c.publishto, .attributes = c.attributes});
        EXPECT_EQ(r.state, static_cast<uint32_t>(BGT_JOB_ERROR));
        for (const std::string& line : c.lines) EXPECT_TRUE(logged(line)) << line << "\n" << log_text();
        // A line starting with "Fake: " would mean a line break in a setting split the log line.
        for (const auto& l : log_lines()) EXPECT_NE(l.rfind("Fake: ", 0), 0u) << l;
    }
}

// --- The whole road, with the storage emulator ----------------------------

std::string XmlEscaped(std::string s) {
    // Only '&' is escaped; that is enough for the SAS URL placed in an XML attribute below, whose
    // query parameters are joined by '&'.
    std::string out;
    for (char c : s) out += c == '&' ? std::string("&amp;") : std::string(1, c);
    return out;
}

// Uploads three files to a container of the storage emulator, downloads each back to compare bytes
// and metadata, then resumes the job and expects no new upload.
TEST_F(Emulated, PublicationReachesTheContainerAndAnUpdateSendsNothingAgain) {
    peers::run({"container", port_, g_ca_dir + "/ca.pem", "pub1"});
    const std::string sas = peers::run({"sas", port_, "pub1"});
    // Login reply giving publication id P7, quota 100, the blob prefix every uploaded name gets,
    // and a SAS for the container just created.
    json login = reply(200, "<publish id=\"P7\" quota=\"100\" blob_prefix=\"show/ep1\" sas=\"" + XmlEscaped(sas) +
                                "\"/>");
    // Only login and activation go to the scripted server, twice over for the two runs; the blob
    // listing and uploads go to the emulator.
    Start({login, reply(200, "ok"), login, reply(200, "ok")});
    // 3 MiB plus 17 bytes, so the file does not end on a 1 MiB boundary.
    std::string big(3 * 1048576 + 17, '\0');
    // Bytes depend on their position, so a block written at the wrong offset or twice would fail
    // the comparison after download.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 11));
    write_file(cache_ + "/poster.jpg", "jpeg");
    write_file(cache_ + "/a.mov", big);
    write_file(cache_ + "/b.txt", "notes");
    write_file(cache_ + "/post.xml", PostXml().Text());

    BGTJobManager m(nullptr);
    ASSERT_TRUE(Add(m, "full"));
    BGTJobReport r = wait_done(m, "full", 120);
    ASSERT_EQ(r.state, static_cast<uint32_t>(BGT_JOB_COMPLETED)) << log_text();
    EXPECT_EQ(r.progress, 1.0);
    // The total is big.size() + 9: "jpeg" is 4 bytes and "notes" 5; with big at 3145745 bytes the
    // line reads 3145754. post.xml is not among the three files.
    EXPECT_TRUE(logged("Files to update/upload: 3 (" + std::to_string(big.size() + 9) + " bytes in total)"))
        << log_text();
    EXPECT_TRUE(logged("Publication was activated successfully"));
    for (const auto& [name, data] : std::map<std::string, std::string>{
             {"poster.jpg", "jpeg"}, {"a.mov", big}, {"b.txt", "notes"}}) {
        std::string out = dir_ + "/download";
        // Each blob is fetched as show/ep1/<name>; the printed JSON carries its metadata, whose
        // pubid must be the id from the login reply.
        json info = json::parse(peers::run({"get", port_, g_ca_dir + "/ca.pem", "pub1", "show/ep1/" + name, out}));
        EXPECT_EQ(read_file(out), data) << name;
        EXPECT_EQ(info["metadata"]["pubid"], "P7") << name;
    }
    // sync.xml records each uploaded file and is what lets the later update find nothing to send.
    const std::string sync = read_file(cache_ + "/sync.xml");
    for (const char* name : {"poster.jpg", "a.mov", "b.txt"}) EXPECT_TRUE(Has(sync, name)) << sync;

    // The host updates the publication: nothing changed, nothing is sent.
    clear_log();
    ASSERT_TRUE(m.ResumeJob("full"));
    r = wait_done(m, "full", 120);
    EXPECT_EQ(r.state, static_cast<uint32_t>(BGT_JOB_COMPLETED)) << log_text();
    EXPECT_TRUE(logged("No need to upload files, we're completely up to date")) << log_text();
    // Two more requests, login and activation, for four in all; the third one is the resumed job's
    // login.
    ASSERT_TRUE(wait_for([&] { return Requests().size() == 4; }));
    EXPECT_TRUE(Has(Body(Requests()[2]), "action=\"update\""));
}

// A job's id is the name of its job file, which may hold any byte but '/':
// it reaches every "id <...>" line of the publish jobs cleaned as every
// outside text is, so each stays one line of valid UTF-8 that every viewer
// shows as written.
TEST_F(Emulated, JobIdsReachTheLogAsOneCleanLine) {
    // Job ids holding line breaks, other control bytes, invalid UTF-8 and special code points must
    // each appear in the job's log lines as one line of valid UTF-8.
    peers::run({"container", port_, g_ca_dir + "/ca.pem", "ids"});
    const std::string sas = peers::run({"sas", port_, "ids"});
    const json login =
        reply(200, "<publish id=\"P9\" quota=\"100\" blob_prefix=\"ids\" sas=\"" + XmlEscaped(sas) + "\"/>");
    struct Piece {
        std::string bytes, shown;
    };
    // Each entry pairs bytes placed in a job id with the text expected there in the log: most
    // become one space, CR LF becomes two, and bytes that are not valid UTF-8 are written as \x
    // and two hex digits per byte.
    const std::vector<Piece> pieces = {
        {"\n", " "},           {"\r", " "},           {"\r\n", "  "},        {"\xe2\x80\xa8", " "},
        {"\xe2\x80\xa9", " "}, {"\xc2\x85", " "},     {"\xc2\x9b", " "},     {"\x1b[31m", " [31m"},
        {"\xff", "\\xFF"},     {"\xc3", "\\xC3"},     {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"\xe2\x80\xae", " "}, {"\xe2\x80\xaa", " "}, {"\xe2\x80\xab", " "}, {"\xe2\x80\xac", " "},
        {"\xe2\x80\xad", " "}, {"\xe2\x81\xa6", " "}, {"\xe2\x81\xa7", " "}, {"\xe2\x81\xa8", " "},
        {"\xe2\x81\xa9", " "}, {"\xe2\x80\x8e", " "}, {"\xe2\x80\x8f", " "}, {"\xef\xbb\xbf", " "}};
    // Four replies per piece: login and activation for the first run, then again for the resumed
    // run.
    json replies = json::array();
    for (size_t i = 0; i < pieces.size(); ++i)
        for (int run = 0; run < 2; ++run) {
            replies.push_back(login);
            replies.push_back(reply(200, "ok"));
        }
    Start(replies);
    write_file(cache_ + "/post.xml", PostXml().Text());
    BGTJobManager m(nullptr);
    for (const Piece& p : pieces) {
        // The trailing "x" is what the split-line check at the end looks for.
        const std::string id = "job" + p.bytes + "x", shown = "job" + p.shown + "x";
        SCOPED_TRACE(::testing::PrintToString(id));
        clear_log();
        ASSERT_TRUE(Add(m, id));
        EXPECT_EQ(wait_done(m, id.c_str(), 120).state, static_cast<uint32_t>(BGT_JOB_COMPLETED)) << log_text();
        // Adding a loaded id a second time is refused and logs that the job was already loaded.
        EXPECT_FALSE(Add(m, id));
        ASSERT_TRUE(m.ResumeJob(id.c_str()));
        EXPECT_EQ(wait_done(m, id.c_str(), 120).state, static_cast<uint32_t>(BGT_JOB_COMPLETED)) << log_text();
        for (const std::string& line :
             {"Adding Publisher Job to the queue, id <" + shown + ">",
              "Started uploading (Publisher), job id <" + shown + ">", "Job was already loaded, id <" + shown + ">",
              "Restarted publishing, job id <" + shown + ">"})
            EXPECT_TRUE(logged(line)) << line << "\n" << log_text();
        const std::string log = read_file(log_folder() + "/bgprocess.log");
        // xmlCheckUTF8 returns nonzero only when the string is valid UTF-8; it reads up to the
        // first NUL byte.
        EXPECT_NE(xmlCheckUTF8(reinterpret_cast<const xmlChar*>(log.c_str())), 0);
        for (const auto& l : log_lines()) {
            for (unsigned char c : l) EXPECT_FALSE(c < 0x20 || c == 0x7F) << l;
            for (const char* bad : {"\xc2\x85", "\xc2\x9b", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xae",
                                    "\xe2\x80\xaa", "\xe2\x80\xab", "\xe2\x80\xac", "\xe2\x80\xad", "\xe2\x81\xa6",
                                    "\xe2\x81\xa7", "\xe2\x81\xa8", "\xe2\x81\xa9", "\xe2\x80\x8e", "\xe2\x80\x8f",
                                    "\xef\xbb\xbf"})
                EXPECT_EQ(l.find(bad), std::string::npos) << l;
            // The rest of a split line would begin a line of its own.
            EXPECT_NE(l.rfind("x>", 0), 0u) << l;
        }
    }
}

// Both jobs run concurrently through the process's single blob client, and each container must end
// with exactly its own six files.
TEST_F(Emulated, TwoPublicationsAtOnceKeepTheirOwnContainers) {
    // One job for each server, both running at once through the one blob
    // client of the process: each container gets exactly its own files.
    struct Pub {
        const char* container;
        const char* publishto;
        const char* setting;
        std::string cache, base;
        std::unique_ptr<peers::Server> server;
    } pubs[] = {{"twoa", "lumethweb", "KORV_PUBLISH_SERVER_URL"}, {"twob", "lumethqmk", "KORV_QMK_SERVER_URL"}};
    BGTJobManager m(nullptr);
    for (Pub& p : pubs) {
        peers::run({"container", port_, g_ca_dir + "/ca.pem", p.container});
        const std::string sas = peers::run({"sas", port_, p.container});
        json login = reply(200, std::string("<publish id=\"") + p.container + "\" quota=\"100\" blob_prefix=\"x\" sas=\"" +
                                    XmlEscaped(sas) + "\"/>");
        // StartServer fills base with the server's address, which the setting below then carries.
        p.server = StartServer({login, reply(200, "ok")}, p.container, &p.base);
        setenv(p.setting, p.base.c_str(), 1);
        p.cache = dir_ + "/" + p.container + "-cache";
        for (int i = 0; i < 6; ++i)
            write_file(p.cache + "/" + p.container + std::to_string(i) + ".mov", std::string(1500000 + i, p.container[3]));
        PostXml post;
        post.publishto = p.publishto;
        write_file(p.cache + "/post.xml", post.Text());
        write_file(JobPath(p.container), publish_job_xml(p.cache));
        bool accepted = false, keep = false;
        // AddJob reports acceptance through its out parameter, which must be true before the job
        // is waited on.
        m.AddJob(JobPath(p.container).c_str(), &accepted, nullptr, nullptr, 0, &keep);
        ASSERT_TRUE(accepted);
    }
    for (Pub& p : pubs) {
        BGTJobReport r = wait_done(m, p.container, 180);
        EXPECT_EQ(r.state, static_cast<uint32_t>(BGT_JOB_COMPLETED)) << p.container << "\n" << log_text();
    }
    for (Pub& p : pubs) {
        // The listing uses the same shared API instance the jobs used, switched to each
        // container's SAS in turn.
        AzurePublishAPI* api = AzurePublishAPI::Instance();
        const std::string sas = peers::run({"sas", port_, p.container});
        ASSERT_FALSE(api->SetSas(sas.c_str()).failed);
        AzBlobList list;
        ASSERT_FALSE(api->ListBlobs(list, "").failed);
        std::vector<std::string> names;
        // A null blob name becomes an empty string rather than being pushed as a null pointer.
        for (const auto& b : list.entries) names.push_back(b.name ? b.name : "");
        std::vector<std::string> want;
        for (int i = 0; i < 6; ++i) want.push_back(std::string("x/") + p.container + std::to_string(i) + ".mov");
        // The comparison is ordered, so the listing must return the six names in index order under
        // the "x/" prefix from the login reply.
        EXPECT_EQ(names, want) << p.container;
        // Each server got exactly its own login and activation, with no request from the other
        // job.
        EXPECT_EQ(Requests(p.container).size(), 2u);
    }
}

}  // namespace
