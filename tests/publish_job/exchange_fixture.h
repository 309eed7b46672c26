// The publication server for the worker tests: a scripted HTTPS server on
// 127.0.0.1 with a test CA made for the run, and a job manager that runs one
// publish job against it; and the storage emulator for a whole suite.
#pragma once

#include <memory>

#include "azure_api.h"
#include "job_fixture.h"

namespace pjt {

inline std::string g_ca_dir;

class CaEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_ca_dir = temp_dir("ca");
        peers::run({"make-ca", g_ca_dir});
        setenv("KORV_CA_FILE", (g_ca_dir + "/ca.pem").c_str(), 1);
        setenv("KORV_UPLOAD_RETRY_WAIT_MAX_MS", "50", 1);
        open_log();
        BGTInstallPublishJobs();
    }
    void TearDown() override {
        fs::remove_all(g_ca_dir);
        fs::remove_all(log_folder());
    }
};

inline json reply(int status, const std::string& body) { return {{"status", status}, {"body", body}}; }

// A login reply naming a container on the scripted server itself.
inline json login_ok(int64_t quota = 10, const std::string& id = "P42") {
    return reply(200, "<?xml version=\"1.0\"?>\n<publish version=\"2.1\" id=\"" + id +
                          "\" sas=\"https://127.0.0.1:@PORT@/devstoreaccount1/cont?sv=2018-11-09&amp;sr=c&amp;"
                          "sig=x\" quota=\"" + std::to_string(quota) + "\" blob_prefix=\"pub\"/>");
}

inline const json kEmptyListing = {{"status", 200},
                                   {"headers", {{"Content-Type", "application/xml"}}},
                                   {"body", "<EnumerationResults><Blobs/></EnumerationResults>"}};

class Exchange : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = temp_dir("run");
        cache_ = dir_ + "/cache";
        fs::create_directories(cache_);
        clear_log();
    }
    void TearDown() override {
        server_.reset();
        AzurePublishAPI::DestroyInstance();
        fs::remove_all(dir_);
        unsetenv("KORV_PUBLISH_SERVER_URL");
        unsetenv("KORV_QMK_SERVER_URL");
    }

    // Starts a scripted server with these replies in dir_/<name> (HTTPS, or
    // with `plain` HTTP); gives its base URL.
    std::unique_ptr<peers::Server> StartServer(const json& replies, const std::string& name, std::string* base,
                                               bool plain = false) {
        std::string sd = dir_ + "/" + name;
        fs::remove_all(sd);
        fs::create_directories(sd);
        for (const char* f : {"server.pem", "server.key"}) fs::copy_file(g_ca_dir + "/" + f, sd + "/" + f);
        std::ofstream(sd + "/script.json") << replies.dump();
        std::vector<std::string> args = {"scripted", sd, sd + "/script.json"};
        if (plain) args.push_back("--plain");
        auto server = std::make_unique<peers::Server>(args);
        *base = (plain ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(server->port()) + "/";
        return server;
    }
    // Starts the scripted server with these replies and points both
    // publication server settings at it.
    void Start(const json& replies) {
        server_.reset();
        server_ = StartServer(replies, "server", &base_);
        setenv("KORV_PUBLISH_SERVER_URL", base_.c_str(), 1);
        setenv("KORV_QMK_SERVER_URL", base_.c_str(), 1);
    }
    std::vector<json> Requests(const std::string& name = "server") {
        std::vector<json> out;
        std::ifstream in(dir_ + "/" + name + "/requests.jsonl");
        std::string line;
        while (std::getline(in, line)) out.push_back(json::parse(line));
        return out;
    }
    std::string JobPath(const std::string& id) { return dir_ + "/Jobs/" + id + ".job"; }

    // Adds the job to the manager; false when it was not accepted.
    bool Add(BGTJobManager& m, const std::string& id, const char* extra = nullptr) {
        write_file(JobPath(id), publish_job_xml(cache_));
        bool accepted = false, keep = false;
        m.AddJob(JobPath(id).c_str(), &accepted, extra, nullptr, 0, &keep);
        return accepted;
    }

    // Runs one job to its end with a manager of its own (destroyed before
    // this returns, so the worker has been joined).
    BGTJobReport Run(const std::string& id, const PostXml& post) {
        write_file(cache_ + "/post.xml", post.Text());
        BGTJobReport r;
        BGTJobManager m(nullptr);
        if (!Add(m, id)) {
            r.state = 98;
            return r;
        }
        return wait_done(m, id.c_str());
    }

    // Run, with each of the video service's address settings pointing at the
    // scripted server for the length of the job.
    BGTJobReport RunAgainstServer(const std::string& id, const PostXml& post,
                                  std::initializer_list<const char*> settings) {
        for (const char* s : settings) setenv(s, base_.c_str(), 1);
        BGTJobReport r = Run(id, post);
        for (const char* s : settings) unsetenv(s);
        return r;
    }

    // The error code in the job's status file (0 without an err element).
    int32_t StatusFileError(const std::string& id) {
        std::string text = read_file(dir_ + "/Jobs/" + id + ".stat");
        size_t at = text.find("code=\"");
        return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 6);
    }

    std::unique_ptr<peers::Server> server_;
    std::string dir_, cache_, base_;
};

// The exchange with the storage emulator running for the whole suite.
class Emulated : public Exchange {
protected:
    static void SetUpTestSuite() {
        emulator_ = std::make_unique<peers::Server>(std::vector<std::string>{"azurite", g_ca_dir});
        port_ = std::to_string(emulator_->port());
    }
    static void TearDownTestSuite() { emulator_.reset(); }
    static inline std::unique_ptr<peers::Server> emulator_;
    static inline std::string port_;
};

}  // namespace pjt
