// Helpers of the application start-up tests: running a program in a child
// process, reading the call record, temporary folders.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace apptest {

struct ProcessResult {
    int exit_code = -1;    // when the process exited
    int signal = 0;        // when a signal ended it
    std::string out;       // standard output
    std::string err;       // standard error
};

// Runs `argv[0]` (a path) with the arguments, in `cwd` (when not empty), with
// the test's environment plus `environment` ("NAME=value"; "NAME=" with
// nothing after removes NAME).
ProcessResult run(const std::vector<std::string>& argv, const std::vector<std::string>& environment = {},
                  const std::string& cwd = "");

// One line of the call record: thread, call, arguments.
struct Call {
    std::string thread;
    std::string name;
    std::vector<std::string> args;
};
std::vector<Call> read_record(const std::string& path);

// A fresh folder under the system's temporary folder (its real path),
// removed with everything in it by the destructor.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string bin_dir();           // KORV_BIN_DIR
void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);
bool exists(const std::string& path);

}  // namespace apptest
