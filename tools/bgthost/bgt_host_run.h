// What a host does around its jobs: `bgthost run` (start the background
// process, initialise it, add job files, show progress until they end, shut
// the process down, print a summary) and `bgthost consolidate` (build a
// consolidation or backup job file from a folder of media and run it).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bgthost {

// The folder this program was started from, where LumethBGT is looked for.
std::string ProgramFolder();

// Starts the background process `program` with the log folder as its
// argument, in a session of its own, with the link's name in its
// environment, its output appended to `console` and no input.  With
// `default_signals` it ends on an interrupt or termination even where this
// process ignores them.  Returns its process id, or -1 (reported on stderr)
// when it could not be started.
pid_t StartBackgroundProcess(const std::string& program, const std::string& log_folder, const std::string& console,
                             const std::string& link, bool default_signals);

// Runs the sub-command `name` ("run" or "consolidate") with the arguments
// after it.  Returns the program's exit code.
int RunJobsCommand(const std::string& name, const std::string& link, int argc, char** argv);

// One file of a job built from a folder.
struct MediaFile {
    std::string path;  // absolute
    uint64_t size = 0;
};

// A consolidation job file built from a folder of media.
struct JobFileOptions {
    std::string source;                    // absolute folder
    std::vector<std::string> destinations;  // absolute folders, 1 to 3
    std::string checksum;                  // "", "md5", "sha1", "xxh64"
    bool verify = false;
    std::string mhl;                       // "", "ascmhl", "mhl"
    bool skip = false;
    bool relink = false;
    bool backup = false;
    std::string project_path;              // where Init XML files go
};

// Builds the job file's text: one shot per clip, numbered image files of one
// name pattern as a frame table, audio and sidecar files with the shot of the
// same name (else shots of their own).  False with `error` set when the
// folder cannot be read or holds a name that cannot go into a job file.
bool BuildJobFile(const JobFileOptions& options, std::string* xml, uint64_t* bytes, size_t* files,
                  std::string* error);

}  // namespace bgthost
