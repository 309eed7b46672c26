// Helpers of the consolidation tests: scratch folders with their own object
// namespace, generated media, job files, running bgthost and LumethBGT, and
// reading manifests, Init XML files and the outside digest programs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../bgt_support/process_rig.h"

namespace ct {

namespace fs = std::filesystem;

using bgtrig::BinDir;
inline std::string Bgthost() { return BinDir() + "/bgthost"; }
// The ASC MHL schemas, kept with the manifest tests' fixtures.
inline std::string SchemaDir() {
    const char* dir = getenv("KORV_SOURCE_DIR");
    return std::string(dir ? dir : ".") + "/tests/bgt_jobs/fixtures/ascmhl";
}

using bgtrig::ReadFile;
using bgtrig::WriteFile;

// A file of pseudo-random bytes.
inline void RandomFile(const std::string& path, size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(gen() & 0xFF);
    WriteFile(path, data);
}

using bgtrig::Quote;
using bgtrig::Sh;

// The digest an outside program gives for a file ("md5", "sha1", "xxh64"),
// lower case.
inline std::string Digest(const std::string& kind, const std::string& path) {
    std::string tool = kind == "md5" ? "md5sum" : kind == "sha1" ? "sha1sum" : "xxhsum -H1";
    std::string out;
    Sh(tool + " < " + Quote(path), &out);
    return out.substr(0, out.find(' '));
}

// The digest of several files read one after the other.
inline std::string DigestOfConcatenation(const std::string& kind, const std::vector<std::string>& paths) {
    std::string tool = kind == "md5" ? "md5sum" : kind == "sha1" ? "sha1sum" : "xxhsum -H1";
    std::string command = "cat";
    for (const std::string& p : paths) command += " " + Quote(p);
    std::string out;
    Sh(command + " | " + tool, &out);
    return out.substr(0, out.find(' '));
}

inline std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

inline bool SameBytes(const std::string& a, const std::string& b) {
    return Sh("cmp -s " + Quote(a) + " " + Quote(b)) == 0;
}

// Makes destination folders: a job copies only into folders that exist.
inline std::vector<std::string> MakeFolders(const std::vector<std::string>& folders) {
    for (const std::string& f : folders) fs::create_directories(f);
    return folders;
}

// Regular files below `folder` (relative paths), without the manifest
// history and without copy temporaries.
inline std::set<std::string> FilesBelow(const std::string& folder, bool with_temporaries = false) {
    std::set<std::string> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Lexical: a running process may remove an entry between the listing
        // and this look, which a look at the file system would throw on.
        std::string rel = it->path().lexically_relative(folder).string();
        if (rel == "ascmhl" || rel.rfind("ascmhl/", 0) == 0) continue;
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) continue;
        std::string name = it->path().filename().string();
        if (!with_temporaries && name.rfind(".kr-", 0) == 0) continue;
        if (name.size() > 4 && name.substr(name.size() - 4) == ".mhl") continue;
        files.insert(rel);
    }
    return files;
}

// The text between `open` and the next `close` at or after `from`; empty when
// either is missing.  `at` (when given) receives where the text ends.
inline std::string Between(const std::string& text, const std::string& open, const std::string& close,
                           size_t from = 0, size_t* at = nullptr) {
    size_t a = text.find(open, from);
    if (a == std::string::npos) return "";
    a += open.size();
    size_t b = text.find(close, a);
    if (b == std::string::npos) return "";
    if (at) *at = b;
    return text.substr(a, b - a);
}

// The digits after `marker`, or -1.
inline long long NumberAfter(const std::string& text, const std::string& marker) {
    size_t a = text.find(marker);
    if (a == std::string::npos) return -1;
    a += marker.size();
    size_t b = a;
    while (b < text.size() && isdigit(static_cast<unsigned char>(text[b]))) ++b;
    return b > a ? std::stoll(text.substr(a, b - a)) : -1;
}

// The content of the first element named `name` in `text` (its start tag
// may carry attributes).
inline std::string ElementText(const std::string& text, const std::string& name) {
    size_t pos = 0;
    while ((pos = text.find("<" + name, pos)) != std::string::npos) {
        size_t after = pos + 1 + name.size();
        if (after < text.size() && (text[after] == '>' || text[after] == ' ')) {
            size_t gt = text.find('>', after);
            size_t lt = text.find('<', gt);
            if (gt == std::string::npos || lt == std::string::npos) return "";
            return text.substr(gt + 1, lt - gt - 1);
        }
        pos = after;
    }
    return "";
}

// One file of a manifest: its digest kind ("" for none) and text.
struct ManifestEntry {
    std::string kind;
    std::string digest;
    uint64_t size = 0;
};

// The entries of an MHL v1.0 or ASC MHL v2.0 manifest, by relative path.
inline std::map<std::string, ManifestEntry> ManifestEntries(const std::string& path) {
    std::map<std::string, ManifestEntry> entries;
    std::string text = ReadFile(path);
    size_t at = 0;
    for (;;) {
        size_t end = 0;
        std::string block = Between(text, "<hash>", "</hash>", at, &end);
        if (block.empty()) break;
        at = end;
        std::string rel = ElementText(block, "path");
        if (rel.empty()) rel = ElementText(block, "file");
        if (rel.empty()) continue;
        ManifestEntry e;
        long long size = NumberAfter(block, "size=\"");
        if (size < 0) size = NumberAfter(block, "<size>");
        e.size = size < 0 ? 0 : static_cast<uint64_t>(size);
        for (const char* kind : {"md5", "sha1", "xxh64", "xxhash64be"}) {
            std::string digest = ElementText(block, kind);
            if (digest.empty()) continue;
            e.kind = std::string(kind) == "xxhash64be" ? "xxh64" : kind;
            e.digest = Lower(digest);
        }
        entries[rel] = e;
    }
    return entries;
}

// The newest manifest of a destination: the highest generation of its ASC
// MHL history, or the newest MHL v1.0 file in the folder.
inline std::string NewestManifest(const std::string& folder, bool ascmhl) {
    std::string where = ascmhl ? folder + "/ascmhl" : folder;
    std::string newest;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(where, ec)) {
        if (entry.path().extension() != ".mhl") continue;
        std::string p = entry.path().string();
        if (newest.empty() || (ascmhl ? p > newest : entry.last_write_time() > fs::last_write_time(newest)))
            newest = p;
    }
    return newest;
}

// Every manifest a destination holds: each generation of its ASC MHL history
// and each MHL v1.0 list in the folder.
inline std::vector<std::string> AllManifests(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const std::string& where : {folder, folder + "/ascmhl"})
        for (const auto& entry : fs::directory_iterator(where, ec))
            if (entry.path().extension() == ".mhl") found.push_back(entry.path().string());
    std::sort(found.begin(), found.end());
    return found;
}

// What a checker of the destination would reject: every file each manifest
// of `folder` lists (every generation, not just the newest) must be there
// with the listed size and digest, and an ASC MHL manifest must meet the
// schema.  Empty when all hold.
inline std::vector<std::string> ManifestFaults(const std::string& folder) {
    std::vector<std::string> faults;
    for (const std::string& manifest : AllManifests(folder)) {
        auto entries = ManifestEntries(manifest);
        if (entries.empty()) faults.push_back(manifest + " lists nothing");
        for (const auto& [rel, e] : entries) {
            std::string path = folder + "/" + rel;
            std::error_code ec;
            if (!fs::is_regular_file(path, ec)) {
                faults.push_back(manifest + " lists " + rel + ", which is not there");
                continue;
            }
            if (fs::file_size(path, ec) != e.size) faults.push_back(manifest + " lists another size for " + rel);
            if (!e.kind.empty() && Digest(e.kind, path) != e.digest)
                faults.push_back(manifest + " lists a digest of " + rel + " that the file there does not have");
        }
        if (manifest.find("/ascmhl/") != std::string::npos) {
            std::string out;
            if (Sh("xmllint --noout --nonet --schema " + Quote(SchemaDir() + "/ASCMHL.xsd") + " " + Quote(manifest),
                   &out) != 0)
                faults.push_back(manifest + " does not meet the schema: " + out);
        }
    }
    return faults;
}

// One Init XML file: its shot and metadata.
struct InitXml {
    std::string file;
    std::string shot;
    std::string relink;  // the relinked file
    bool audio = false;  // an audio relink
    std::string checksum;
    std::string type;
    std::string size;
};

inline std::vector<InitXml> InitXmlFiles(const std::string& project) {
    std::vector<InitXml> out;
    std::error_code ec;
    std::vector<fs::path> files;
    // The files a reader takes: "init<number>.xml".  A writer killed before
    // it gave its document a number leaves a hidden temporary file beside
    // them, which readers pass over.
    for (const auto& entry : fs::directory_iterator(project + "/init", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 8 && name.rfind("init", 0) == 0 && name.compare(name.size() - 4, 4, ".xml") == 0 &&
            name.find_first_not_of("0123456789", 4) == name.size() - 4)
            files.push_back(entry.path());
    }
    // In the order they were written: by their number.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
        return std::stoull(a.stem().string().substr(4)) < std::stoull(b.stem().string().substr(4));
    });
    for (const fs::path& p : files) {
        std::string text = ReadFile(p.string());
        InitXml x;
        x.file = p.string();
        x.shot = Between(text, "<shot uuid=\"", "\"");
        x.relink = Between(text, "<file>", "</file>");
        x.audio = text.find("<audio>") != std::string::npos;
        size_t at = text.find("<key>Checksum Value</key>");
        if (at != std::string::npos) x.checksum = Lower(Between(text, "<value>", "</value>", at));
        at = text.find("<key>Checksum Type</key>");
        if (at != std::string::npos) x.type = Between(text, "<value>", "</value>", at);
        at = text.find("<key>Checksum File Size</key>");
        if (at != std::string::npos) x.size = Between(text, "<value>", "</value>", at);
        out.push_back(x);
    }
    return out;
}

// A fresh folder and object namespace per test, so that tests running side
// by side never share a link, a guard or files.
class Scratch : public bgtrig::Scratch {
public:
    explicit Scratch(const std::string& tag) : bgtrig::Scratch("consol", tag) {}
};

struct RunResult {
    int exit_code = -1000;  // -1000 when killed
    std::string out;
};

using bgtrig::Spawn;

inline int Wait(pid_t pid, int seconds = 120) { return bgtrig::Wait(pid, seconds); }

inline RunResult RunProgram(const std::vector<std::string>& args, const std::string& output_file,
                      const std::vector<std::string>& env = {}, int seconds = 120) {
    RunResult run;
    run.exit_code = Wait(Spawn(args, output_file, env), seconds);
    run.out = ReadFile(output_file);
    return run;
}

// The seed of a test's random cases: the clock's, or KORV_TEST_SEED's to
// repeat a run.
inline unsigned TestSeed() {
    unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    if (const char* s = getenv("KORV_TEST_SEED")) seed = static_cast<unsigned>(std::stoul(s));
    return seed;
}

// True when the program has ended; it is not reaped.
inline bool Ended(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Waits until `done` holds, at most `seconds` (generous: a sanitizer build on
// a busy machine is slow).
template <typename F>
bool WaitFor(F done, int seconds = 300) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A process is alive while any of its threads is.  Its main thread turns
// zombie as soon as it is killed, but a thread held in the kernel (a flush
// to the device) keeps the process's open files, and so its locks, until it
// ends too.
inline bool ProcessAlive(pid_t pid) {
    std::error_code ec;
    fs::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", ec);
    if (ec) return false;
    for (const auto& task : tasks) {
        std::string stat = ReadFile(task.path().string() + "/stat");
        size_t close = stat.rfind(')');
        if (!stat.empty() && close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z')
            return true;
    }
    return false;
}

// Holds the jobs of the processes started while it lives before they copy a
// source file named `name` (its last path component, or the end of its
// path, "card2/CARD/a.mov"): a gate of that name in a folder of gates, which
// the fault library preloaded into LumethBGT obeys.  WaitHeld() returns once
// a worker waits there (it leaves NAME.held beside the gate), Release()
// removes the gate, Gate() sets it again.  An abort does not end a hold: a
// test that aborts a held job releases it once the abort has reached the
// process, and the job then stops after the held file.
class CopyHold {
public:
    CopyHold(const std::string& folder, const std::string& name) : folder_(folder), name_(name) {
        fs::create_directories(folder_);
        setenv(bgtrig::kFaultHold, folder_.c_str(), 1);
        Gate();
    }
    ~CopyHold() {
        unsetenv(bgtrig::kFaultHold);
        Release();
    }
    void Gate() {
        std::error_code ignored;
        fs::remove(Path() + ".held", ignored);
        WriteFile(Path(), "");
    }
    // True once a worker holds there (at most `seconds`: generous, as a
    // sanitizer build on a busy machine is slow).
    bool WaitHeld(int seconds = 600) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (!fs::exists(Path() + ".held")) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    void Release() {
        std::error_code ignored;
        fs::remove(Path(), ignored);
    }

private:
    std::string Path() const { return folder_ + "/" + name_; }
    std::string folder_, name_;
};

// Waits until the background process has taken the abort of job `id` (its
// log in `base` says so) or bgthost `host` has ended: then a held job may be
// released, to stop after the held file.
inline bool AbortTaken(const std::string& base, const std::string& id, pid_t host) {
    return WaitFor([&] {
        return ReadFile(base + "/logs/bgprocess.log").find("Aborting job, id <" + id + ">") != std::string::npos ||
               Ended(host);
    });
}

// ---------------------------------------------------------------------------
// Generated project and job files
// ---------------------------------------------------------------------------

struct Shot {
    std::string uuid;
    std::vector<std::string> frames;  // absolute paths, in order
    std::vector<std::string> audio;
    std::vector<std::string> sidecars;
};

inline std::string XmlEscape(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

inline std::string Destinations(const std::vector<std::string>& dests) {
    static const char* const kNames[] = {"destination_path", "destination_path2", "destination_path3"};
    std::string out;
    for (size_t i = 0; i < dests.size(); ++i) out += std::string(" ") + kNames[i] + "=\"" + XmlEscape(dests[i]) + "\"";
    return out;
}

inline std::string ConsolidationJobXml(const std::string& media_root, const std::string& project_path,
                                       const std::string& options, const std::vector<std::string>& dests,
                                       const std::vector<Shot>& shots) {
    std::string x = "<?xml version=\"1.0\"?>\n<lumeth project=\"Test\" project_uuid=\"p-1\" project_path=\"" +
                    XmlEscape(project_path) + "\" media_path=\"" + XmlEscape(media_root) + "\">\n";
    x += "<job action=\"copy\" options=\"" + options + "\"" + Destinations(dests) + " bytes_to_copy=\"0\">\n";
    x += "<constructs><construct uuid=\"c-1\" name=\"Construct\"><shots>\n";
    for (const Shot& s : shots) {
        x += "<shot uuid=\"" + s.uuid + "\">";
        if (!s.frames.empty()) {
            x += "<frame_table>";
            for (size_t i = 0; i < s.frames.size(); ++i)
                x += "<file frame=\"" + std::to_string(i + 1) + "\">" + XmlEscape(s.frames[i]) + "</file>";
            x += "</frame_table>";
        }
        if (!s.audio.empty()) {
            x += "<audio>";
            for (const std::string& a : s.audio) x += "<item><file>" + XmlEscape(a) + "</file></item>";
            x += "</audio>";
        }
        if (!s.sidecars.empty()) {
            x += "<sidecar>";
            for (const std::string& a : s.sidecars) x += "<item><file>" + XmlEscape(a) + "</file></item>";
            x += "</sidecar>";
        }
        x += "</shot>\n";
    }
    x += "</shots></construct></constructs>\n</job>\n</lumeth>\n";
    return x;
}

inline std::string BackupJobXml(const std::string& source, const std::string& options,
                                const std::vector<std::string>& dests, const std::vector<std::string>& files) {
    std::string x = "<?xml version=\"1.0\"?>\n<lumeth project=\"Test\">\n<job action=\"backup\" options=\"" + options +
                    "\"" + Destinations(dests) + " bytes_to_copy=\"0\">\n<backups><backup src=\"" +
                    XmlEscape(source) + "\" recursive=\"1\"><files>\n";
    for (const std::string& f : files) x += "<file>" + XmlEscape(f) + "</file>\n";
    x += "</files></backup></backups>\n</job>\n</lumeth>\n";
    return x;
}

}  // namespace ct
