// The peers of the upload tests: scratch folders, the test CA (made once per
// test program and trusted through KORV_CA_FILE), the storage emulator and the
// scripted HTTPS server, both serving the CA's certificate for 127.0.0.1.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <strings.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "peer_process.h"

namespace peers {

// A fresh folder "<temp>/korv-<prefix>-<tag>-XXXXXX".
inline std::string temp_dir(const std::string& prefix, const char* tag) {
    std::string t =
        (std::filesystem::temp_directory_path() / ("korv-" + prefix + "-" + tag + "-XXXXXX")).string();
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    return t;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The test CA's folder: ca.pem, the server certificate and key for
// 127.0.0.1, and other-ca.pem (a CA that signed nothing here).
struct TestCa {
    std::string dir, ca, other_ca;
};
inline TestCa g_test_ca;

// Makes the test CA when the test program starts and trusts it; removes it
// when the program ends.
class TestCaEnvironment : public ::testing::Environment {
public:
    explicit TestCaEnvironment(std::string prefix) : prefix_(std::move(prefix)) {}
    void SetUp() override {
        g_test_ca.dir = temp_dir(prefix_, "ca");
        run({"make-ca", g_test_ca.dir});
        g_test_ca.ca = g_test_ca.dir + "/ca.pem";
        g_test_ca.other_ca = g_test_ca.dir + "/other-ca.pem";
        setenv("KORV_CA_FILE", g_test_ca.ca.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(g_test_ca.dir); }

private:
    std::string prefix_;
};

// The storage emulator over HTTPS.
inline std::unique_ptr<Server> start_emulator() {
    return std::make_unique<Server>(std::vector<std::string>{"azurite", g_test_ca.dir});
}

// Tests with the storage emulator running for their whole suite.
class EmulatorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = start_emulator();
        port_ = std::to_string(server_->port());
    }
    static void TearDownTestSuite() { server_.reset(); }
    // Makes a fresh container "<prefix><n>" and gives its name.
    static std::string NewContainer(const std::string& prefix) {
        static int n = 0;
        std::string name = prefix + std::to_string(++n);
        run({"container", port_, g_test_ca.ca, name});
        return name;
    }
    static inline std::unique_ptr<Server> server_;
    static inline std::string port_;
};

// A scripted HTTPS server working in `dir`: it gives `replies` in order and
// writes the requests it received to dir/requests.jsonl.
inline std::unique_ptr<Server> start_scripted(const std::string& dir, const nlohmann::json& replies) {
    for (const char* f : {"server.pem", "server.key"})
        std::filesystem::copy_file(g_test_ca.dir + "/" + f, dir + "/" + f);
    std::ofstream(dir + "/script.json") << replies.dump();
    return std::make_unique<Server>(std::vector<std::string>{"scripted", dir, dir + "/script.json"});
}

// The requests a scripted server working in `dir` received, in order.
inline std::vector<nlohmann::json> scripted_requests(const std::string& dir) {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir + "/requests.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
}

// The values of a request's header lines of that name (in any case).
inline std::vector<std::string> header_lines(const nlohmann::json& request, const std::string& name) {
    std::vector<std::string> v;
    for (const auto& h : request["headers"])
        if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) v.push_back(h[1]);
    return v;
}

}  // namespace peers
