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
    bool hidden = false;  // its name or a folder's above it (below the source) begins with a dot
};

// Something below the source folder that a job built from it does not copy,
// and why.
struct LeftOut {
    std::string path;  // absolute
    std::string reason;
    bool failure = false;  // not left out by choice: its name cannot go into a job file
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

// Builds the job file's text from every file below the source, hidden ones
// too: one shot per clip, numbered image files of one name pattern as a
// frame table, audio and sidecar files with the shot of the same name (else
// shots of their own); hidden files are sidecars.  What it does not copy goes
// to `left_out`, in path order: the source's own ASC MHL histories, links,
// pipes and devices, empty folders, and files and folders whose names a job
// file cannot carry (failures).  False with `error` set when the folder
// cannot be read.
bool BuildJobFile(const JobFileOptions& options, std::string* xml, uint64_t* bytes, size_t* files,
                  std::vector<LeftOut>* left_out, std::string* error);

// True when a path can go into a job file (an XML document) as it stands.
bool JobFileCarries(const std::string& path);

// A path as it is shown to the user: printable UTF-8 as it stands, a
// backslash doubled, every other byte (controls, bytes that are not UTF-8)
// as \xHH, so that no name can break a line or steer a terminal.
std::string ShownPath(const std::string& path);

}  // namespace bgthost
