// Runs tests/publish/peers.py sub-commands for the tests: one-shot commands
// whose output is returned, and long-running servers that live until the
// object is destroyed (their standard input is closed, which ends them).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../bgt_support/process_rig.h"

extern char** environ;

namespace peers {

inline std::string script() {
    const char* src = std::getenv("KORV_SOURCE_DIR");
    return std::string(src ? src : ".") + "/tests/publish/peers.py";
}

// A text quoted for the shell.
inline std::string quote(const std::string& s) { return bgtrig::Quote(s); }

// Runs a one-shot command and returns what it printed; throws on failure.
inline std::string run(const std::vector<std::string>& args) {
    std::string cmd = "python3 " + quote(script());
    for (const auto& a : args) cmd += " " + quote(a);
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("cannot run " + cmd);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    int status = pclose(p);
    if (status != 0) throw std::runtime_error("failed: " + cmd + "\n" + out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// A server started with peers.py; port() is the port it printed.
class Server {
public:
    explicit Server(const std::vector<std::string>& args) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> all = {"python3", script()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("spawn peers.py");
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_fd_ = in[1];
        FILE* f = fdopen(out[0], "r");
        char line[256] = {0};
        if (!fgets(line, sizeof line, f) || std::sscanf(line, "port %d", &port_) != 1) {
            fclose(f);
            stop();
            throw std::runtime_error("peer server did not start");
        }
        fclose(f);
    }
    ~Server() { stop(); }
    int port() const { return port_; }

private:
    void stop() {
        if (stdin_fd_ >= 0) close(stdin_fd_);
        stdin_fd_ = -1;
        if (pid_ > 0) {
            int status;
            for (int i = 0; i < 150; ++i) {
                if (waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = 0;
                    return;
                }
                usleep(100000);
            }
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            pid_ = 0;
        }
    }
    pid_t pid_ = 0;
    int stdin_fd_ = -1;
    int port_ = 0;
};

// The storage emulator behind a proxy that holds one reply until the test
// releases it (peers.py hold-proxy): the reply to the first request for the
// blob whose name ends in `blob` with the query comp=`comp`.  The proxy works
// in `dir`, which must hold the server certificate and key of `ca_dir`.
class HoldProxy {
public:
    HoldProxy(const std::string& dir, const std::string& ca_dir, int emulator_port, const std::string& blob,
              const std::string& comp)
        : dir_(dir) {
        for (const char* f : {"server.pem", "server.key"})
            std::filesystem::copy_file(ca_dir + "/" + f, dir + "/" + f,
                                       std::filesystem::copy_options::overwrite_existing);
        unlink((dir + "/held").c_str());
        unlink((dir + "/release").c_str());
        server_ = std::make_unique<Server>(std::vector<std::string>{
            "hold-proxy", dir, std::to_string(emulator_port), ca_dir + "/ca.pem", blob, comp});
    }
    ~HoldProxy() {
        Release();
        server_.reset();
    }
    int port() const { return server_->port(); }
    // `url` (a SAS URL of the emulator) with the proxy's port.
    std::string Via(const std::string& url) const {
        size_t colon = url.find(':', url.find("://") + 3), slash = url.find('/', colon);
        return url.substr(0, colon + 1) + std::to_string(port()) + url.substr(slash);
    }
    // Waits until the reply is held; false when `ended` says that the
    // client is done without it, or after two minutes.
    bool WaitHeld(const std::function<bool()>& ended) const {
        for (int i = 0; i < 24000; ++i) {
            if (access((dir_ + "/held").c_str(), F_OK) == 0) return true;
            if (ended()) return access((dir_ + "/held").c_str(), F_OK) == 0;
            usleep(5000);
        }
        return false;
    }
    void Release() const {
        FILE* f = std::fopen((dir_ + "/release").c_str(), "w");
        if (f) std::fclose(f);
    }

private:
    std::string dir_;
    std::unique_ptr<Server> server_;
};

}  // namespace peers
