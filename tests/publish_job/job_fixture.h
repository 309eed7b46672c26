// Shared pieces of the publish job tests: scratch folders, the host's side of
// the stored credentials (XXTEA encipherment, as the host writes post.xml),
// post.xml and job file builders, the captured process log, and a job manager
// with the publish job factories installed.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../publish/peer_process.h"
#include "bgt_jobmanager.h"
#include "bgt_process.h"
#include "publish_job.h"
#include "publish_worker.h"
#include "request_util.h"

namespace pjt {

namespace fs = std::filesystem;
using json = nlohmann::json;

inline std::string temp_dir(const char* tag) {
    std::string t = (fs::temp_directory_path() / (std::string("korv-pubjob-") + tag + "-XXXXXX")).string();
    if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp");
    return t;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The process log, kept in a folder of the test run.
inline std::string& log_folder() {
    static std::string folder;
    return folder;
}
inline void open_log() {
    if (!g_log_mutex) g_log_mutex = mp_new_mutex(0, 0);
    if (log_folder().empty()) {
        log_folder() = temp_dir("log");
        BGTSetLogFolder(log_folder().c_str());
    }
}
// The lines of the log without their time stamps.
inline std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::ifstream in(log_folder() + "/bgprocess.log");
    std::string line;
    while (std::getline(in, line)) {
        size_t at = line.find("s : ");
        out.push_back(at == std::string::npos ? line : line.substr(at + 4));
    }
    return out;
}
inline void clear_log() {
    mp_get_mutex(g_log_mutex);
    std::ofstream(log_folder() + "/bgprocess.log", std::ios::trunc);
    mp_release_mutex(g_log_mutex);
}
inline bool logged(const std::string& line) {
    for (const auto& l : log_lines())
        if (l == line) return true;
    return false;
}
inline std::string log_text() {
    std::string out;
    for (const auto& l : log_lines()) out += l + "\n";
    return out;
}

// The host's encipherment of a credential (the reference XXTEA encipher
// direction), Base64 as stored in post.xml.
inline void xxtea_encipher(uint32_t* v, size_t n, const uint32_t k[4]) {
    const uint32_t delta = 0x9E3779B9u;
    uint32_t rounds = 6 + 52 / static_cast<uint32_t>(n), sum = 0, z = v[n - 1], y;
    do {
        sum += delta;
        uint32_t e = (sum >> 2) & 3;
        size_t p;
        for (p = 0; p < n - 1; ++p) {
            y = v[p + 1];
            z = v[p] += (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
        }
        y = v[0];
        z = v[n - 1] += (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
    } while (--rounds);
}

inline std::vector<uint32_t> words_of(const std::string& bytes) {
    std::vector<uint32_t> w((bytes.size() + 3) / 4, 0);
    for (size_t i = 0; i < bytes.size(); ++i)
        w[i / 4] |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * (i % 4));
    return w;
}
inline std::string bytes_of(const std::vector<uint32_t>& w) {
    std::string out;
    for (uint32_t v : w)
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// The ciphertext bytes of a credential, with the length word given (normally
// the credential's length).
inline std::string encipher_raw(const std::string& plain, uint32_t length_word, const unsigned char key[16]) {
    std::string padded = plain;
    while (padded.size() % 4) padded += '\0';
    std::vector<uint32_t> w = words_of(padded);
    w.push_back(length_word);
    std::vector<uint32_t> k = words_of(std::string(reinterpret_cast<const char*>(key), 16));
    xxtea_encipher(w.data(), w.size(), k.data());
    return bytes_of(w);
}

inline std::string encipher(const std::string& plain, const unsigned char key[16]) {
    return base64_encode(encipher_raw(plain, static_cast<uint32_t>(plain.size()), key));
}

// The key the process uses now (setting or built-in).
inline std::string stored(const std::string& plain) {
    unsigned char key[16];
    PublishCredentialKey(key);
    return encipher(plain, key);
}

struct PostXml {
    std::string publishto = "lumethweb";
    std::string attributes;  // more attributes of the publish element
    std::string title = "Dailies";
    std::string user = "ann@example.com";
    std::string password = "p\xc3\xa4ss word";
    std::string children;  // more children

    std::string Text() const {
        std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<publish publishto=\"" + publishto + "\" " +
                        attributes + ">\n";
        if (!title.empty()) s += "  <title><![CDATA[" + title + "]]></title>\n";
        s += "  <myal>" + stored(user) + "</myal>\n  <myap>" + stored(password) + "</myap>\n" + children +
             "</publish>\n";
        return s;
    }
};

// A job file for a publish job over the cache folder.
inline std::string publish_job_xml(const std::string& cache, const std::string& uuid = "c-1") {
    return "<?xml version=\"1.0\"?>\n<lumeth project=\"Feature\" project_uuid=\"p-1\">\n"
           "  <job action=\"publish\" construct_uuid=\"" + uuid + "\" pub_cache_path=\"" + cache + "\"/>\n"
           "</lumeth>\n";
}

inline bool wait_for(const std::function<bool()>& done, double seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

inline BGTJobReport report(BGTJobManager& m, const char* id) {
    BGTJobReport r;
    if (!m.ReportJob(id, 0, &r)) r.state = 99;
    return r;
}

// Waits until the job is neither waiting nor processing.
inline BGTJobReport wait_done(BGTJobManager& m, const char* id, double seconds = 60) {
    BGTJobReport r;
    wait_for(
        [&] {
            r = report(m, id);
            return r.state != BGT_JOB_WAITING && r.state != BGT_JOB_PROCESSING;
        },
        seconds);
    return r;
}

class Installed : public ::testing::Environment {
public:
    void SetUp() override {
        open_log();
        BGTInstallPublishJobs();
    }
    void TearDown() override { fs::remove_all(log_folder()); }
};

}  // namespace pjt
