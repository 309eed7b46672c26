// Small helpers of the job, manifest and Init XML tests: a scratch folder,
// whole-file reads and writes, running xmllint, and reading the process log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../bgt_support/process_rig.h"
#include "bgt_mhl.h"
#include "bgt_process.h"

namespace bgt_test {

namespace fs = std::filesystem;

// An MD5 record of the digest written as 32 hex digits, in digest order.
inline BGTChecksumRecord Md5Record(const std::string& hex) {
    BGTChecksumRecord r;
    r.type = CHECKSUM_MD5;
    unsigned char bytes[16];
    for (size_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    memcpy(r.md5, bytes, sizeof bytes);
    return r;
}

class TempDir {
public:
    TempDir() {
        char templ[] = "/tmp/bgt_jobs_XXXXXX";
        const char* p = mkdtemp(templ);
        if (p) path_ = p;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

using bgtrig::ReadFile;
using bgtrig::WriteFile;

// Runs a shell command; gives its exit code and its standard output and error.
inline int Run(const std::string& command, std::string* output = nullptr) { return bgtrig::Sh(command, output); }

using bgtrig::Quote;

// xmllint --noout: true when the file is well-formed.
inline ::testing::AssertionResult WellFormed(const std::string& path) {
    std::string out;
    int rc = Run("xmllint --noout --nonet " + Quote(path), &out);
    if (rc == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path << " is not well-formed: " << out;
}

inline ::testing::AssertionResult ValidatesAgainst(const std::string& path, const std::string& schema) {
    std::string out;
    int rc = Run("xmllint --noout --nonet --schema " + Quote(schema) + " " + Quote(path), &out);
    if (rc == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path << " does not validate against " << schema << ": " << out
                                         << "\n--- file ---\n"
                                         << ReadFile(path);
}

// xmllint --xpath on a file; the result text (empty when nothing matched).
inline std::string XPath(const std::string& path, const std::string& expr) {
    std::string out;
    int rc = Run("xmllint --nonet --xpath " + Quote(expr) + " " + Quote(path), &out);
    if (rc != 0) return std::string();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

inline std::string SourceDir() {
    const char* s = getenv("KORV_SOURCE_DIR");
    return s ? s : ".";
}

inline std::string FixtureDir() { return SourceDir() + "/tests/bgt_jobs/fixtures"; }

// Sends the process log into a scratch folder for the life of the object.
class LogCapture {
public:
    LogCapture() {
        if (!g_log_mutex) g_log_mutex = mp_new_mutex(0, 0);
        BGTSetLogFolder(dir_.path().c_str());
    }
    ~LogCapture() { BGTSetLogFolder(nullptr); }
    // Every line of the log so far, without its time stamp.
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(dir_ / "bgprocess.log"));
        std::string line;
        while (std::getline(in, line)) {
            size_t at = line.find(" : ");
            lines.push_back(at == std::string::npos ? line : line.substr(at + 3));
        }
        return lines;
    }
    int Count(const std::string& line) const {
        int n = 0;
        for (const std::string& l : Lines())
            if (l == line) ++n;
        return n;
    }
    int CountPrefix(const std::string& prefix) const {
        int n = 0;
        for (const std::string& l : Lines())
            if (l.rfind(prefix, 0) == 0) ++n;
        return n;
    }

private:
    TempDir dir_;
};

}  // namespace bgt_test
