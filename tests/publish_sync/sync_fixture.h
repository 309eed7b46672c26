// Shared set-up of the upload pipeline and synchronisation tests: a test CA,
// the storage emulator over HTTPS (one per test program), the scripted HTTPS
// server, and access to the captured process log.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../publish/log_capture.h"
#include "../publish/storage_rig.h"
#include "azure_api.h"
#include "render_sync.h"
#include "upload_pipeline.h"


namespace synctest {

namespace fs = std::filesystem;
using json = nlohmann::json;

using peers::read_file;

inline const std::string& g_dir = peers::g_test_ca.dir;  // test CA and certificates
inline const std::string& g_ca = peers::g_test_ca.ca;

inline std::string temp_dir(const char* tag) { return peers::temp_dir("sync", tag); }

inline void write_file(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string random_bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

inline std::vector<std::string> log_lines() { return TestLogLines(); }
inline void clear_log() { ClearTestLog(); }
inline bool logged(const std::string& line) {
    for (const auto& l : log_lines())
        if (l == line) return true;
    return false;
}
// The logged lines that begin with `start`, without it.
inline std::multiset<std::string> logged_after(const std::string& start) {
    std::multiset<std::string> out;
    for (const auto& l : log_lines())
        if (l.rfind(start, 0) == 0) out.insert(l.substr(start.size()));
    return out;
}

class Environment : public peers::TestCaEnvironment {
public:
    Environment() : peers::TestCaEnvironment("sync") {}
    void SetUp() override {
        peers::TestCaEnvironment::SetUp();
        // Retry waits of seconds would make the retry tests slow.
        setenv("KORV_UPLOAD_RETRY_WAIT_MAX_MS", "50", 1);
    }
};

// The storage emulator, started once for a test program.
class Emulator : public peers::EmulatorTest {
protected:
    void SetUp() override {
        container_ = NewContainer("sync");
        sas_ = peers::run({"sas", port_, container_});
        api_ = AzurePublishAPI::Instance();
        az_error e = api_->SetSas(sas_.c_str());
        ASSERT_FALSE(e.failed) << e.code << " " << e.message;
        work_ = temp_dir("work");
        clear_log();
    }
    void TearDown() override {
        AzurePublishAPI::DestroyInstance();
        fs::remove_all(work_);
    }

    // Blob names of the container, with their ETags.
    std::map<std::string, std::string> blobs() {
        AzurePublishAPI* api = AzurePublishAPI::Instance();
        api->SetSas(sas_.c_str());
        AzBlobList l;
        az_error e = api->ListBlobs(l, "");
        EXPECT_FALSE(e.failed) << e.code << " " << e.message;
        std::map<std::string, std::string> out;
        for (const auto& b : l.entries) out[b.name ? b.name : ""] = b.etag ? b.etag : "";
        return out;
    }
    // Downloads a blob; returns its bytes, and its content type and metadata
    // in `info`.
    std::string download(const std::string& blob, json* info = nullptr) {
        std::string out = work_ + "/download.bin";
        json i = json::parse(peers::run({"get", port_, g_ca, container_, blob, out}));
        if (info) *info = i;
        std::string data = read_file(out);
        fs::remove(out);
        return data;
    }

    std::string container_, sas_, work_;
    AzurePublishAPI* api_ = nullptr;
};

// The scripted HTTPS server: each test gives the replies in order, then reads
// the requests it received.
class Scripted : public ::testing::Test {
protected:
    void Start(const json& replies) {
        dir_ = temp_dir("scripted");
        server_ = peers::start_scripted(dir_, replies);
        sas_ = "https://127.0.0.1:" + std::to_string(server_->port()) + "/devstoreaccount1/cont?sv=2018-11-09&sr=c&sig=x";
        api_ = AzurePublishAPI::Instance();
        ASSERT_FALSE(api_->SetSas(sas_.c_str()).failed);
        clear_log();
    }
    void Stop() {
        AzurePublishAPI::DestroyInstance();
        server_.reset();
        if (!dir_.empty()) fs::remove_all(dir_);
        dir_.clear();
    }
    void TearDown() override { Stop(); }
    std::vector<json> requests() { return peers::scripted_requests(dir_); }
    // The request lines without the SAS query, e.g. "PUT cont/a.bin comp=block".
    std::vector<std::string> request_kinds() {
        std::vector<std::string> out;
        for (const auto& r : requests()) {
            std::string line = r["line"];
            std::string kind = line.substr(0, line.find(' '));
            if (line.find("comp=blocklist") != std::string::npos) kind += " blocklist";
            else if (line.find("comp=block") != std::string::npos) kind += " block";
            else if (line.find("comp=list") != std::string::npos) kind += " list";
            out.push_back(kind);
        }
        return out;
    }
    // A render cache in the server's folder, holding the named files.
    std::string make_cache(const std::map<std::string, std::string>& files = {}) {
        std::string cache = dir_ + "/cache";
        fs::create_directories(cache);
        for (const auto& [name, data] : files) write_file(cache + "/" + name, data);
        return cache;
    }
    // Synchronises `cache` as publication "pub" (10 MB allowed) with the
    // scripted container; the run's status stays in status_.
    int32_t sync(const std::string& cache, volatile const unsigned char* abort_flag = nullptr) {
        static const unsigned char go_on = 0;
        SyncPublicationArgs args;
        args.cache_folder = cache;
        args.sas_url = sas_;
        args.blob_prefix = "pub";
        args.quota_mb = 10;
        status_ = std::make_unique<BGTJobStatus>();
        return SyncPublication(args, status_.get(), abort_flag ? abort_flag : &go_on);
    }
    std::string dir_, sas_;
    std::unique_ptr<peers::Server> server_;
    AzurePublishAPI* api_ = nullptr;
    std::unique_ptr<BGTJobStatus> status_;
};

// A scripted reply with an XML body.
inline json xml_reply(int status, const std::string& body) {
    return {{"status", status}, {"headers", {{"Content-Type", "application/xml"}}}, {"body", body}};
}

// A listing page of these blobs (names as they stand in the XML), no more
// pages after it.
inline json listing_of(const std::vector<std::string>& names) {
    std::string body = "<EnumerationResults><Blobs>";
    for (const std::string& name : names) body += "<Blob><Name>" + name + "</Name></Blob>";
    return xml_reply(200, body + "</Blobs></EnumerationResults>");
}

inline const json kEmptyListing = xml_reply(200, "<EnumerationResults><Blobs/></EnumerationResults>");

}  // namespace synctest
