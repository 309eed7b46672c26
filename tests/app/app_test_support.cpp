/*
 * Process and file helpers for the app tests. `run` starts a program with the caller's environment
 * laid over the inherited one and collects its output, exit code and signal. `read_record` turns
 * the tab-separated call record into Call entries. TempFolder, `bin_dir`, `write_file`,
 * `read_file` and `exists` handle folders and paths.
 */
#include "app_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace apptest {

ProcessResult run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                  const std::string& cwd) {
    std::vector<std::string> env;
    // An inherited entry is dropped when the caller's list has one for the same name. Matching on
    // "name=" keeps "KORV" from matching "KORV_HOME=".
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& x : environment)
            if (x.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
        if (!replaced) env.push_back(entry);
    }
    // A caller's entry ending in '=' only removes the variable. For example, "KORV_HOME=" leaves
    // the child with no KORV_HOME.
    for (const std::string& x : environment)
        if (x.back() != '=') env.push_back(x);

    std::vector<char*> args, envp;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    int out[2], err[2];
    // O_CLOEXEC keeps the pipe ends out of the executed program. Only the copies made by dup2 onto
    // 1 and 2 stay open across execve.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        // Exit code 126 means the chdir failed and 127 means execve failed.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    // The parent must close its write ends, or reads would never see end of file once the child
    // exits.
    close(out[1]);
    close(err[1]);
    ProcessResult result;
    // Both pipes are polled together, so a child blocked on a full stderr pipe cannot stall the
    // reading of stdout.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR also lead to a read, which then returns 0 or fails and closes
            // that pipe.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // `exit_code` is set only on a normal exit and `signal` only when a signal ended the child.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

namespace {
std::string unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // A backslash escape becomes a tab for \t and a newline for \n; any other escaped
        // character stands for itself, so "\\\\" gives one backslash. A backslash at the end of
        // the field is kept as it is.
        if (field[i] == '\\' && i + 1 < field.size()) {
            char c = field[++i];
            out += c == 't' ? '\t' : c == 'n' ? '\n' : c;
        } else {
            out += field[i];
        }
    }
    return out;
}
}  // namespace

std::vector<Call> read_record(const std::string& path) {
    std::vector<Call> calls;
    std::istringstream lines(read_file(path));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (;;) {
            // The line is split on tabs. "T1\tkr_rundll\tx\ty" gives thread "T1", name "kr_rundll"
            // and args {x,y}. An empty line still yields one empty field.
            size_t tab = line.find('\t', start);
            fields.push_back(unescape(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        Call call;
        call.thread = fields[0];
        if (fields.size() > 1) call.name = fields[1];
        // The std::min keeps a line with fewer than two fields from starting past the end.
        call.args.assign(fields.begin() + std::min<size_t>(2, fields.size()), fields.end());
        calls.push_back(std::move(call));
    }
    return calls;
}

TempFolder::TempFolder() {
    // mkdtemp fills in the XXXXXX in place in the string's buffer. `canonical` then resolves any
    // symbolic links in the temporary path.
    std::string pattern = (std::filesystem::temp_directory_path() / "korvapp-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    path_ = std::filesystem::canonical(pattern).string();
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

std::string bin_dir() {
    const char* dir = std::getenv("KORV_BIN_DIR");
    if (!dir) throw std::runtime_error("KORV_BIN_DIR is not set");
    return dir;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::binary);
    f << text;
    if (!f) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

bool exists(const std::string& path) {
    std::error_code ignored;
    // With symlink_status, a link whose target is gone still counts as existing, and a status
    // error counts as not existing.
    return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

}  // namespace apptest
