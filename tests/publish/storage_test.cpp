// The blob-storage client against the storage emulator over HTTPS, and
// against a scripted HTTPS server for the replies the emulator never gives.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "azure_api.h"
#include "storage_rig.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

using peers::read_file;

// References into the global test CA, which TestCaEnvironment::SetUp fills in; they are empty
// until the environment has run, so they are read only inside tests.
const std::string& g_dir = peers::g_test_ca.dir;  // test CA and certificates
const std::string& g_ca = peers::g_test_ca.ca;
const std::string& g_other_ca = peers::g_test_ca.other_ca;

// Each call makes a fresh folder named "<temp>/korv-publish-<tag>-XXXXXX".
std::string temp_dir(const char* tag) { return peers::temp_dir("publish", tag); }

// Registering during static initialisation makes gtest run the CA set-up before any suite's
// SetUpTestSuite. The emulator then finds its certificates in g_test_ca.dir, and KORV_CA_FILE
// already names ca.pem. gtest owns the environment object.
const auto* g_env = ::testing::AddGlobalTestEnvironment(new peers::TestCaEnvironment("publish"));

// Uploads `data` as blob `name` in blocks of `block` bytes through the client.
az_error upload(AzurePublishAPI* api, const std::string& name, const std::string& data, int32_t block,
                const VParameterList& metadata) {
    // PutBlock reads from a FILE*, so the data goes through a file in the CA folder. Every call
    // rewrites this same file, so two uploads must not overlap.
    std::string path = g_dir + "/upload.bin";
    {
        std::ofstream out(path, std::ios::binary);
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw std::runtime_error("open upload");
    // The abort flag stays zero, so the client is never asked to stop mid-block.
    unsigned char abort_flag = 0;
    int32_t blocks = 0;
    // Empty data still sends exactly one block of zero bytes, and the break below ends that pass.
    // For example, 3 MiB + 1 bytes in 1 MiB blocks gives offsets 0, 1M, 2M and 3M, which is four
    // blocks with a last one of 1 byte.
    for (size_t off = 0; off < data.size() || (data.empty() && blocks == 0); off += static_cast<size_t>(block)) {
        int32_t size = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(block), data.size() - off));
        // Seeking before each block puts the read position at that block's offset, whatever
        // PutBlock leaves it at.
        std::fseek(f, static_cast<long>(off), SEEK_SET);
        // Blocks are numbered from 0 in upload order.
        az_error e = api->PutBlock(f, static_cast<uint32_t>(blocks), size, name.c_str(), &abort_flag);
        // On failure the error is returned as it is and no block list is committed.
        if (e.failed) {
            std::fclose(f);
            return e;
        }
        ++blocks;
        if (data.empty()) break;
    }
    std::fclose(f);
    // This commits the `blocks` blocks from number 0 with the metadata.
    // ExactRequestLinesAndHeaders shows the first argument is the first block number and the
    // second is the count.
    return api->PutBlockList(0, blocks, name.c_str(), metadata);
}

class Emulator : public peers::EmulatorTest {
protected:
    // Each test gets a fresh container, so it sees only its own blobs, and a SAS for that
    // container.
    void SetUp() override {
        container_ = NewContainer("media");
        api_ = AzurePublishAPI::Instance();
        std::string sas = peers::run({"sas", port_, container_, "--plus"});
        // The escaped '+' in the signature must survive SetSas unchanged for the emulator to
        // accept later requests.
        ASSERT_NE(sas.find("%2B"), std::string::npos);  // a signature holding '+'
        az_error e = api_->SetSas(sas.c_str());
        ASSERT_FALSE(e.failed) << e.code << " " << e.message;
    }
    // Dropping the shared instance lets the next test start from a new one.
    void TearDown() override { AzurePublishAPI::DestroyInstance(); }

    // Gives the names of every blob under `prefix`, with a null name read as empty. It uses EXPECT
    // rather than ASSERT, so it still returns what was read on failure.
    std::vector<std::string> list(const char* prefix = "") {
        AzBlobList l;
        az_error e = api_->ListBlobs(l, prefix);
        EXPECT_FALSE(e.failed) << e.code << " " << e.message << " " << e.explanation;
        std::vector<std::string> names;
        for (const auto& b : l.entries) names.push_back(b.name ? b.name : "");
        return names;
    }

    std::string container_;
    AzurePublishAPI* api_ = nullptr;
};

// The names need escaping in URLs: a blank, '#', '%', '+' and UTF-8 bytes. One name lies outside
// "media/" so the prefix listing can leave it out.
TEST_F(Emulator, ListsEveryPageWithAwkwardNames) {
    std::vector<std::string> names = {"media/plain.jpg", "media/with blank.mov", "media/hash#tag.mp4",
                                      "media/per%cent.txt", "media/\xc3\xa9t\xc3\xa9.jpg", "other/x.bin",
                                      "media/plus+sign.jpg"};
    VParameterList meta;
    for (const auto& n : names) ASSERT_FALSE(upload(api_, n, "data of " + n, 1024, meta).failed) << n;
    // With seven blobs and two per page, the listing has to follow the continuation through pages
    // of 2, 2, 2 and 1.
    api_->list_page_size = 2;  // four pages
    std::vector<std::string> got = list();
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), std::set<std::string>(names.begin(), names.end()));
    // The set comparison alone would hide a blob listed twice across pages; the size check catches
    // that.
    EXPECT_EQ(got.size(), names.size());
    // A prefix written with backslashes, such as "\\media\\", is sent as "media/", so six of the
    // seven names match.
    std::vector<std::string> media = list("\\media\\");
    EXPECT_EQ(media.size(), names.size() - 1);
}

TEST_F(Emulator, DeletesAndReportsMissingBlobs) {
    VParameterList meta;
    ASSERT_FALSE(upload(api_, "dir/gone soon.jpg", "x", 16, meta).failed);
    // A backslash path deletes the blob uploaded with '/', because the client maps the separators.
    az_error e = api_->DeleteBlob("dir\\gone soon.jpg", "");
    EXPECT_FALSE(e.failed) << e.code << " " << e.message;
    EXPECT_TRUE(list().empty());
    // A missing blob fails with the service's error code rather than succeeding quietly.
    e = api_->DeleteBlob("dir/never.jpg", "");
    EXPECT_TRUE(e.failed);
    EXPECT_EQ(e.code, "BlobNotFound");
}

TEST_F(Emulator, BlocksAndBlockListReadBackIdentical) {
    // This size gives three full 1 MiB blocks and a last block of one byte.
    std::string data(3 * 1024 * 1024 + 1, '\0');
    std::mt19937 rng(7);
    for (char& c : data) c = static_cast<char>(rng());
    VParameterList meta;
    meta.Add("project", "Shot 12");
    meta.Add("version", "3");
    int64_t progress_seen = 0;
    // The callback keeps only the latest count, so after the upload it must equal the whole size.
    // uploaded_bytes starts at zero here.
    api_->progress_callback = [](int64_t bytes, void* user) { *static_cast<int64_t*>(user) = bytes; };
    api_->progress_user = &progress_seen;
    api_->uploaded_bytes = 0;
    az_error e = upload(api_, "renders/final cut.MP4", data, 1024 * 1024, meta);
    ASSERT_FALSE(e.failed) << e.code << " " << e.message;
    EXPECT_EQ(progress_seen, static_cast<int64_t>(data.size()));

    std::string out = g_dir + "/download.bin";
    // peers.py get saves the blob to `out` and prints its content type and metadata as JSON.
    json info = json::parse(peers::run({"get", port_, g_ca, container_, "renders/final cut.MP4", out}));
    EXPECT_EQ(read_file(out), data);
    // The content type comes from the extension regardless of case, so ".MP4" gives video/mp4.
    EXPECT_EQ(info["content_type"], "video/mp4");
    EXPECT_EQ(info["metadata"]["project"], "Shot 12");
    EXPECT_EQ(info["metadata"]["version"], "3");

    struct Case {
        const char* name;
        const char* type;
    } types[] = {{"still.JpG", "image/jpeg"}, {"clip.mov.txt", "video/mp4"}, {"photo.jpeg", "application/octet-stream"}};
    for (const auto& c : types) {
        ASSERT_FALSE(upload(api_, c.name, "abc", 16, meta).failed);
        json i = json::parse(peers::run({"get", port_, g_ca, container_, c.name, out}));
        EXPECT_EQ(i["content_type"], c.type) << c.name;
    }
}

TEST_F(Emulator, RefusesAServerSignedByAnotherAuthority) {
    // KORV_CA_FILE is read at request time. It is put back before the checks, so a failed
    // expectation cannot leave later tests trusting the wrong CA.
    setenv("KORV_CA_FILE", g_other_ca.c_str(), 1);
    AzBlobList l;
    az_error e = api_->ListBlobs(l, "");
    setenv("KORV_CA_FILE", g_ca.c_str(), 1);
    EXPECT_TRUE(e.failed);
    // Transport failures report curl's numeric code as the error code text.
    EXPECT_EQ(e.code, std::to_string(CURLE_PEER_FAILED_VERIFICATION));
}

TEST_F(Emulator, InstanceIsSharedAcrossThreads) {
    // With no instance alive, the eight threads race to create it, and every one must get the same
    // pointer.
    AzurePublishAPI::DestroyInstance();
    std::vector<AzurePublishAPI*> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = AzurePublishAPI::Instance(); });
    for (auto& t : threads) t.join();
    for (auto* p : seen) EXPECT_EQ(p, seen[0]);
}

// A scripted HTTPS server: each test gives the replies, then reads the
// requests it received.
class Scripted : public ::testing::Test {
protected:
    // The SAS points at the scripted server's port. Its signature holds an escaped '+' and '=',
    // which the requests must carry unchanged.
    void Start(const json& replies) {
        dir_ = temp_dir("scripted");
        server_ = peers::start_scripted(dir_, replies);
        api_ = AzurePublishAPI::Instance();
        std::string sas = "https://127.0.0.1:" + std::to_string(server_->port()) +
                          "/devstoreaccount1/cont?sv=2018-11-09&sr=c&sig=ab%2Bcd%3D";
        ASSERT_FALSE(api_->SetSas(sas.c_str()).failed);
    }
    // The server is stopped before its working folder is removed.
    void TearDown() override {
        server_.reset();
        AzurePublishAPI::DestroyInstance();
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    std::vector<json> requests() { return peers::scripted_requests(dir_); }
    static std::vector<std::string> header_lines(const json& request, const std::string& name) {
        return peers::header_lines(request, name);
    }
    std::string dir_;
    std::unique_ptr<peers::Server> server_;
    AzurePublishAPI* api_ = nullptr;
};

// Each case is one reply, used up in order by one DeleteBlob. An XML error gives its Code, with
// AuthenticationErrorDetail as the explanation. A JSON or HTML body gives "Error" and names what
// came. A bare 201 or 200 gives the status as the code. Only 202 gives an empty code.
TEST_F(Scripted, ErrorReplyKinds) {
    struct Case {
        json reply;
        const char* code;
        const char* explanation;
    } cases[] = {
        {{{"status", 404}, {"headers", {{"Content-Type", "application/xml"}}},
          {"body", "<?xml version=\"1.0\"?><Error><Code>BlobNotFound</Code><Message>none</Message></Error>"}},
         "BlobNotFound", ""},
        {{{"status", 403}, {"headers", {{"Content-Type", "application/xml"}}},
          {"body", "<Error><Code>AuthenticationFailed</Code><Message>bad</Message>"
                   "<AuthenticationErrorDetail>sig</AuthenticationErrorDetail></Error>"}},
         "AuthenticationFailed", "sig"},
        {{{"status", 500}, {"headers", {{"Content-Type", "application/json"}}}, {"body", "{\"e\":1}"}},
         "Error", "Expected XML response, but received JSON"},
        {{{"status", 202}, {"headers", {{"Content-Type", "text/html; charset=utf-8"}}}, {"body", "<html></html>"}},
         "Error", "Expected XML response, but received HTML"},
        {{{"status", 201}}, "201", ""},
        {{{"status", 200}}, "200", ""},
        {{{"status", 202}}, "", ""},
    };
    json script = json::array();
    for (const auto& c : cases) script.push_back(c.reply);
    Start(script);
    for (const auto& c : cases) {
        az_error e = api_->DeleteBlob("a.jpg", "");
        EXPECT_EQ(e.code, c.code) << c.reply.dump();
        EXPECT_EQ(e.explanation, c.explanation) << c.reply.dump();
    }
}

TEST_F(Scripted, ExactRequestLinesAndHeaders) {
    json ok_list = {{"status", 200}, {"headers", {{"Content-Type", "application/xml"}}},
                    {"body", "<EnumerationResults><Blobs/></EnumerationResults>"}};
    // There is one reply for each of the four calls, in call order.
    Start(json::array({ok_list, {{"status", 202}}, {{"status", 201}}, {{"status", 201}}}));
    AzBlobList l;
    ASSERT_FALSE(api_->ListBlobs(l, "\\my media\\").failed);
    ASSERT_FALSE(api_->DeleteBlob("my media/a b#1.jpg", "").failed);
    std::string path = dir_ + "/block.bin";
    std::ofstream(path) << "0123456789";
    FILE* f = std::fopen(path.c_str(), "rb");
    unsigned char abort_flag = 0;
    ASSERT_FALSE(api_->PutBlock(f, 5, 10, "my media/a b#1.jpg", &abort_flag).failed);
    std::fclose(f);
    VParameterList meta;
    meta.Add("k", "v");
    ASSERT_FALSE(api_->PutBlockList(7, 3, "my media/a b#1.jpg", meta).failed);

    auto r = requests();
    ASSERT_EQ(r.size(), 4u);
    const std::string sas = "sv=2018-11-09&sr=c&sig=ab%2Bcd%3D";
    // The SAS comes first, then the listing parameters, with the commas and the prefix "my media/"
    // percent-escaped.
    EXPECT_EQ(r[0]["line"], "GET /devstoreaccount1/cont?" + sas +
                                "&restype=container&comp=list&include=metadata%2Csnapshots%2Cuncommittedblobs"
                                "&maxresults=5000&prefix=my%20media%2F HTTP/1.1");
    // Blanks and '#' in the blob path are escaped, while '/' stays as a separator.
    EXPECT_EQ(r[1]["line"], "DELETE /devstoreaccount1/cont/my%20media/a%20b%231.jpg?" + sas + " HTTP/1.1");
    EXPECT_EQ(header_lines(r[1], "x-ms-delete-snapshots"), std::vector<std::string>{"include"});
    // The block id made from block number 5 is percent-escaped in the query. In the block list
    // body below, the ids for 7, 8 and 9 appear unescaped.
    EXPECT_EQ(r[2]["line"], "PUT /devstoreaccount1/cont/my%20media/a%20b%231.jpg?" + sas +
                                "&comp=block&blockid=MDAwMDAwMDAwMDAwMDAwNQ%3D%3D HTTP/1.1");
    EXPECT_EQ(r[2]["body"], "0123456789");
    EXPECT_EQ(r[3]["line"], "PUT /devstoreaccount1/cont/my%20media/a%20b%231.jpg?" + sas + "&comp=blocklist HTTP/1.1");
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList><Latest>MDAwMDAwMDAwMDAwMDAwNw==</Latest>"
                       "<Latest>MDAwMDAwMDAwMDAwMDAwOA==</Latest><Latest>MDAwMDAwMDAwMDAwMDAwOQ==</Latest></BlockList>";
    EXPECT_EQ(r[3]["body"], body);
    EXPECT_EQ(header_lines(r[3], "x-ms-meta-k"), std::vector<std::string>{"v"});
    EXPECT_EQ(header_lines(r[3], "x-ms-blob-content-type"), std::vector<std::string>{"image/jpeg"});
    for (size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(header_lines(r[i], "x-ms-version"), std::vector<std::string>{"2013-08-15"});
        EXPECT_EQ(header_lines(r[i], "Connection"), std::vector<std::string>{"Keep-Alive"});
        EXPECT_EQ(header_lines(r[i], "x-ms-date").size(), 1u);
        EXPECT_TRUE(header_lines(r[i], "Accept").empty());
    }
    // Requests without a body send Content-Length 0. The last one is checked against the block
    // list body's size.
    const char* lengths[] = {"0", "0", "10", nullptr};
    for (size_t i = 0; i < r.size(); ++i) {
        auto cl = header_lines(r[i], "Content-Length");
        ASSERT_EQ(cl.size(), 1u) << "request " << i;  // never two Content-Length lines
        if (lengths[i]) EXPECT_EQ(cl[0], lengths[i]);
        else EXPECT_EQ(cl[0], std::to_string(body.size()));
    }
}

// The bound on a listing reply leaves room for the largest page the service
// sends: 5,000 blobs with names of 1,024 characters, escaped in the XML, with
// their properties and metadata.
TEST_F(Scripted, AFullPageOfLongNamesIsRead) {
    // The seed is fixed and printed with any failure, so a failing page can be made again.
    const unsigned seed = 5411;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // The alphabet holds all five characters XML escapes, plus '/' and a blank.
    const std::string alphabet = "&<>\"'a/ ";
    std::vector<std::string> names;
    std::string page = "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults ContainerName=\"cont\">"
                       "<MaxResults>5000</MaxResults><Blobs>";
    // There are 5,000 names, each padded to 1,024 characters after a unique numbered prefix.
    for (int i = 0; i < 5000; ++i) {
        std::string name = "pub/" + std::to_string(i) + "/";
        while (name.size() < 1024) name += alphabet[rng() % alphabet.size()];
        names.push_back(name);
        std::string escaped;
        for (char c : name) {
            switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&apos;"; break;
            default: escaped += c;
            }
        }
        page += "<Blob><Name>" + escaped +
                "</Name><Properties><Last-Modified>Tue, 05 Mar 2024 14:07:09 GMT</Last-Modified>"
                "<Etag>0x8DC3D1234567890</Etag><Content-Length>123456789012</Content-Length>"
                "<Content-Type>application/octet-stream</Content-Type><Content-Encoding /><Content-Language />"
                "<Content-MD5>1B2M2Y8AsgTpgAmY7PhCfg==</Content-MD5><Cache-Control /><BlobType>BlockBlob</BlobType>"
                "<LeaseStatus>unlocked</LeaseStatus><LeaseState>available</LeaseState></Properties>"
                "<Metadata><pubid>P1234567890</pubid></Metadata></Blob>";
    }
    page += "</Blobs><NextMarker /></EnumerationResults>";
    // The page must exceed 16 MiB, so the test proves the client's bound on a listing reply is
    // larger than that.
    ASSERT_GT(page.size(), size_t(16) << 20);
    Start(json::array({{{"status", 200}, {"headers", {{"Content-Type", "application/xml"}}}, {"body", page}}}));
    AzBlobList list;
    az_error e = api_->ListBlobs(list, "");
    ASSERT_FALSE(e.failed) << e.code << " " << e.message;
    // Every entry must come back in page order with its name unescaped.
    ASSERT_EQ(list.entries.count(), names.size());
    for (size_t i = 0; i < names.size(); ++i) ASSERT_STREQ(list.entries[i].name, names[i].c_str()) << i;
}

TEST_F(Scripted, RedirectsStayOnTheirSchemeAndTransfersEnd) {
    // A 307 with a relative Location is followed and then answered by 202. A 307 to an http URL is
    // refused. Then comes a reset connection, and finally a reply that stalls for six seconds.
    Start(json::array({
        {{"status", 307}, {"headers", {{"Location", "/devstoreaccount1/cont/moved.jpg"}}}},
        {{"status", 202}},
        {{"status", 307}, {"headers", {{"Location", "http://127.0.0.1:1/elsewhere"}}}},
        {{"action", "reset"}},
        {{"action", "stall"}, {"seconds", 6}},
    }));
    // This one call uses up the first two replies.
    EXPECT_FALSE(api_->DeleteBlob("a.jpg", "").failed);  // followed on https, status of the last reply
    az_error e = api_->DeleteBlob("a.jpg", "");
    EXPECT_TRUE(e.failed);
    // The redirect to plain http fails as an unsupported protocol, so only https redirects are
    // followed.
    EXPECT_EQ(e.code, std::to_string(CURLE_UNSUPPORTED_PROTOCOL));
    e = api_->DeleteBlob("a.jpg", "");
    EXPECT_TRUE(e.failed);
    // A reset connection fails with some non-empty code.
    EXPECT_NE(e.code, "");

    // A two-second low-speed limit is shorter than the six-second stall, so the upload times out.
    // The variable is removed straight after so later tests are unaffected.
    setenv("KORV_HTTP_LOW_SPEED_TIME", "2", 1);
    std::string path = dir_ + "/block.bin";
    std::ofstream(path) << std::string(4096, 'x');
    FILE* f = std::fopen(path.c_str(), "rb");
    unsigned char abort_flag = 0;
    e = api_->PutBlock(f, 0, 4096, "stall.jpg", &abort_flag);
    std::fclose(f);
    unsetenv("KORV_HTTP_LOW_SPEED_TIME");
    EXPECT_TRUE(e.failed);
    EXPECT_EQ(e.code, std::to_string(CURLE_OPERATION_TIMEDOUT));
}

}  // namespace
