#include "bgt_consolidate.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bgt_initxml.h"
#include "bgt_job_io.h"
#include "bgt_jobmanager.h"
#include "bgt_log.h"
#include "bgt_mhl.h"
#include "korvservices/tstamp.h"

namespace {

constexpr size_t kMaxPath = BGT_JOB_PATH_LEN - 1;  // 259 characters

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Length of `text` without trailing separators (a lone "/" keeps its one).
size_t TrimmedLength(const char* text) {
    size_t n = strlen(text);
    while (n > 1 && IsSeparator(text[n - 1])) --n;
    return n;
}

// True when a path holds a ".." component, which would leave its folder.
bool HasParentComponent(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = start;
        while (end < path.size() && !IsSeparator(path[end])) ++end;
        if (end - start == 2 && path[start] == '.' && path[start + 1] == '.') return true;
        start = end + 1;
    }
    return false;
}

int FinishDestination(const char* destination, const std::string& rest, std::string* out) {
    if (rest.empty()) return KR_COPY_NO_DEST;  // the folder itself is no file
    if (HasParentComponent(rest)) return KR_COPY_BAD_NAME;
    std::string path = std::string(destination) + rest;
    if (path.size() > kMaxPath) return KR_COPY_BAD_NAME;
    *out = path;
    return 0;
}

// ---------------------------------------------------------------------------
// Hashing
// ---------------------------------------------------------------------------

CopyHashContext* Context(void* context, const void* data, size_t size) {
    return context && data && size ? static_cast<CopyHashContext*>(context) : nullptr;
}

void ResetState(CopyHashContext* ctx, int kind, int which) {
    switch (kind) {
        case CHECKSUM_SHA1: kr_SHA1Reset(which == 1 ? &ctx->sha1_1 : &ctx->sha1_2); break;
        case CHECKSUM_XXH64: {
            kr_XXH64_state_t*& state = which == 1 ? ctx->xxh64_1 : ctx->xxh64_2;
            if (!state) state = kr_XXH64_createState();
            if (state) kr_XXH64_reset(state, 0);
            break;
        }
        default: kr_md5_init(which == 1 ? &ctx->md5_1 : &ctx->md5_2); break;
    }
}

// Finishes a state into a checksum record of type `type` (the job's choice,
// which is 0 when only verification asked for MD5).
void FinishState(CopyHashContext* ctx, int kind, int which, int32_t type, BGTChecksumRecord* record) {
    *record = BGTChecksumRecord();
    record->type = type;
    switch (kind) {
        case CHECKSUM_SHA1: {
            SHA1Context* s = which == 1 ? &ctx->sha1_1 : &ctx->sha1_2;
            kr_SHA1Result(s);
            memcpy(record->sha1, s->Message_Digest, sizeof record->sha1);
            break;
        }
        case CHECKSUM_XXH64: {
            kr_XXH64_state_t* s = which == 1 ? ctx->xxh64_1 : ctx->xxh64_2;
            record->xxh64 = s ? kr_XXH64_digest(s) : 0;
            break;
        }
        default: {
            kr_md5_ctx* s = which == 1 ? &ctx->md5_1 : &ctx->md5_2;
            kr_md5_finish(s);
            memcpy(record->md5, s->digest, sizeof record->md5);
            break;
        }
    }
}

file_copy_callback CallbackFor(int kind) {
    switch (kind) {
        case CHECKSUM_SHA1: return OnCopyBlockSha1;
        case CHECKSUM_XXH64: return OnCopyBlockXxh64;
        default: return OnCopyBlockMd5;
    }
}

bool SameDigest(int kind, const BGTChecksumRecord& a, const BGTChecksumRecord& b) {
    switch (kind) {
        case CHECKSUM_SHA1: return memcmp(a.sha1, b.sha1, sizeof a.sha1) == 0;
        case CHECKSUM_XXH64: return a.xxh64 == b.xxh64;
        default: return memcmp(a.md5, b.md5, sizeof a.md5) == 0;
    }
}

// Makes the next read of `path` come from the device: flushes what is
// cached of it and drops its pages from the page cache.
void DropCachedPages(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return;
    (void)fdatasync(fd);
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    close(fd);
}

// Flushes the entries of the folders holding `paths` (each once), so that
// the renames of the copies are on the device.
void SyncFolders(const std::vector<std::string>& paths) {
    std::vector<std::string> done;
    for (const std::string& p : paths) {
        size_t slash = p.rfind('/');
        if (slash == std::string::npos) continue;
        std::string folder = p.substr(0, slash);
        if (std::find(done.begin(), done.end(), folder) != done.end()) continue;
        done.push_back(folder);
        int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        (void)fsync(fd);
        close(fd);
    }
}

// Flushes the file system holding `folder` (the copies and their folders).
void FlushFolder(const char* folder) {
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)syncfs(fd);
    close(fd);
}

uint64_t NowStamp() { return TStamp::now().value(); }

// Reads one copy back from its device and compares its digest with the
// reference: 0, the read's copy code, or BGT_COPY_CHECKSUM_MISMATCH.
int VerifyCopy(const std::string& path, int kind, int32_t type, const BGTChecksumRecord& reference) {
    CopyHashContext c;  // no job: the caller counts the progress
    c.single_pass = 1;
    ResetState(&c, kind, 1);
    DropCachedPages(path.c_str());
    int result = file_copy(path.c_str(), nullptr, nullptr, false, nullptr, nullptr, nullptr, CallbackFor(kind), &c, false);
    if (result == 0) {
        BGTChecksumRecord back;
        FinishState(&c, kind, 1, type, &back);
        if (!SameDigest(kind, reference, back)) result = BGT_COPY_CHECKSUM_MISMATCH;
    }
    if (c.xxh64_1) kr_XXH64_freeState(c.xxh64_1);
    return result;
}

// Verifies the copies in `paths` at the same time, one reader each; the
// result of the first destination (in order) that failed, or 0.
int VerifyCopies(const std::string* paths, size_t count, int kind, int32_t type, const BGTChecksumRecord& reference) {
    std::vector<int> results(count, 0);
    std::vector<std::thread> readers;
    for (size_t k = 1; k < count; ++k) {
        try {
            readers.emplace_back([&, k] { results[k] = VerifyCopy(paths[k], kind, type, reference); });
        } catch (const std::system_error&) {
            results[k] = VerifyCopy(paths[k], kind, type, reference);
        }
    }
    if (count > 0) results[0] = VerifyCopy(paths[0], kind, type, reference);
    for (std::thread& r : readers) r.join();
    for (int r : results)
        if (r != 0) return r;
    return 0;
}

// ---------------------------------------------------------------------------
// Kept manifest entries
// ---------------------------------------------------------------------------

// The kept entries are a journal beside the status file, appended to as each
// file is finished, so that an interrupted and resumed job still lists every
// file.  A header line, then one line per entry:
//
//   kr-mhl-entries 1 <list start time>
//   <size> TAB <checksum type> TAB <checksum text> TAB <relative path> TAB <check>
//
// The path has '%', TAB, CR and LF written as %25, %09, %0D, %0A; <check> is
// the FNV-1a hash (8 hexadecimal digits) of everything before its TAB.  A
// line without its end or whose check does not match (a record torn by an
// interruption) is passed over; a later line for the same path replaces an
// earlier one.

constexpr char kJournalHeader[] = "kr-mhl-entries 1 ";

uint32_t Fnv1a(const std::string& text) {
    uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

std::string EscapePath(const std::string& path) {
    std::string out;
    for (char c : path) {
        switch (c) {
            case '%': out += "%25"; break;
            case '\t': out += "%09"; break;
            case '\r': out += "%0D"; break;
            case '\n': out += "%0A"; break;
            default: out += c;
        }
    }
    return out;
}

bool UnescapePath(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *out += text[i];
            continue;
        }
        std::string code = text.substr(i + 1, 2);
        if (code == "25") *out += '%';
        else if (code == "09") *out += '\t';
        else if (code == "0D") *out += '\r';
        else if (code == "0A") *out += '\n';
        else return false;
        i += 2;
    }
    return true;
}

std::string JournalRecord(const BGTMhlEntry& e) {
    std::string line = std::to_string(e.size) + "\t" + std::to_string(e.checksum_type) + "\t" + e.checksum + "\t" +
                       EscapePath(e.relative_path);
    char check[16];
    snprintf(check, sizeof check, "\t%08x\n", Fnv1a(line));
    return line + check;
}

// One journal line without its end; false when it is not a whole record.
bool ParseJournalRecord(const std::string& line, BGTMhlEntry* e) {
    size_t tab = line.rfind('\t');
    if (tab == std::string::npos || line.size() - tab != 9) return false;
    char text[9];
    snprintf(text, sizeof text, "%08x", Fnv1a(line.substr(0, tab)));
    if (line.compare(tab + 1, 8, text) != 0) return false;
    std::string fields[4];
    size_t from = 0;
    for (int k = 0; k < 4; ++k) {
        size_t end = k < 3 ? line.find('\t', from) : tab;
        if (end == std::string::npos || end > tab) return false;
        fields[k] = line.substr(from, end - from);
        from = end + 1;
    }
    e->size = strtoull(fields[0].c_str(), nullptr, 10);
    e->checksum_type = static_cast<int32_t>(strtol(fields[1].c_str(), nullptr, 10));
    e->checksum = fields[2];
    return UnescapePath(fields[3], &e->relative_path) && !e->relative_path.empty();
}

// Reads the entries a job kept before, in the XML form of earlier versions.
void LoadKeptEntriesXml(const std::string& path, int64_t* start_time, std::vector<BGTMhlEntry>* entries) {
    xmlDocPtr doc = nullptr;
    if (BgtReadXmlFile(path.c_str(), &doc) != BgtXmlRead::Ok) return;
    xmlNode* root = xmlDocGetRootElement(doc);
    if (BgtXmlNameIs(root, "entries")) {
        std::string text;
        if (BgtXmlAttr(root, "start", &text)) *start_time = strtoll(text.c_str(), nullptr, 10);
        for (xmlNode* n = root->children; n; n = n->next) {
            if (!BgtXmlNameIs(n, "entry")) continue;
            BGTMhlEntry e;
            e.relative_path = BgtXmlText(n);
            if (BgtXmlAttr(n, "size", &text)) e.size = strtoull(text.c_str(), nullptr, 10);
            if (BgtXmlAttr(n, "type", &text)) e.checksum_type = static_cast<int32_t>(strtol(text.c_str(), nullptr, 10));
            BgtXmlAttr(n, "checksum", &e.checksum);
            if (!e.relative_path.empty()) entries->push_back(e);
        }
    }
    xmlFreeDoc(doc);
}

bool WriteAllTo(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// The journal of one job's kept entries.
class EntryJournal {
public:
    ~EntryJournal() { Close(); }

    // Starts afresh: no journal until the first entry.
    void Discard(const std::string& path) {
        Close();
        path_ = path;
        if (!path_.empty()) file_delete(path_.c_str());
    }

    // Reads what an earlier run kept (entries in file order, later ones for
    // a path replacing earlier ones is left to the caller) and opens the
    // journal to go on appending: a torn last record is cut off first, and
    // the XML form of earlier versions is rewritten as a journal.
    void Resume(const std::string& path, int64_t* start_time, std::vector<BGTMhlEntry>* entries) {
        Close();
        path_ = path;
        if (path_.empty()) return;
        int fd = open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return;
        std::string text;
        char buffer[65536];
        for (;;) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        if (text.compare(0, sizeof kJournalHeader - 1, kJournalHeader) != 0) {
            close(fd);
            if (!text.empty() && text[0] == '<') LoadKeptEntriesXml(path_, start_time, entries);
            Rewrite(*start_time, *entries);
            return;
        }
        size_t line_end = text.find('\n');
        if (line_end == std::string::npos) {
            close(fd);
            Rewrite(*start_time, *entries);
            return;
        }
        *start_time = strtoll(text.c_str() + sizeof kJournalHeader - 1, nullptr, 10);
        size_t whole = line_end + 1;  // the bytes of whole lines
        for (size_t at = whole; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) break;
            BGTMhlEntry e;
            if (ParseJournalRecord(text.substr(at, end - at), &e)) entries->push_back(e);
            at = end + 1;
            whole = at;
        }
        // Whatever follows the last whole line is a torn record: appending
        // after it would spoil the next one.
        if (whole < text.size() && ftruncate(fd, static_cast<off_t>(whole)) != 0) {
            close(fd);
            Rewrite(*start_time, *entries);
            return;
        }
        close(fd);
        fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    }

    // Appends one entry as one write, written through to the device.  When no
    // journal is open yet (the first entry, or a journal that could not be
    // reopened) it is written anew with the entries kept so far, `before`.
    // False when the entry could not be kept.
    bool Append(int64_t start_time, const BGTMhlEntry& e, const std::vector<BGTMhlEntry>& before) {
        if (path_.empty()) return false;
        if (fd_ < 0) {
            Rewrite(start_time, before);
            if (fd_ < 0) return false;
        }
        // The record goes to the device now; the status file written after
        // it flushes the device's cache and the file system's log, which
        // commits the journal's new size with it (one flush per file, not
        // two).
        off_t end = lseek(fd_, 0, SEEK_END);
        std::string record = JournalRecord(e);
        if (end < 0 || !WriteAllTo(fd_, record) ||
            sync_file_range(fd_, end, static_cast<off_t>(record.size()),
                            SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
            return Fail();
        return true;
    }

    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }

private:
    // Writes the whole list as a new journal and opens it for appending.
    void Rewrite(int64_t start_time, const std::vector<BGTMhlEntry>& entries) {
        std::string text = kJournalHeader + std::to_string(start_time) + "\n";
        for (const BGTMhlEntry& e : entries) text += JournalRecord(e);
        if (BgtReplaceFile(path_.c_str(), text.data(), text.size()))
            fd_ = open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    }
    bool Fail() {
        // A journal that may hold a torn record is written whole on the next
        // resume; here it is closed so nothing is appended after the tear.
        Close();
        return false;
    }

    std::string path_;
    int fd_ = -1;
};

// ---------------------------------------------------------------------------
// The worker
// ---------------------------------------------------------------------------

struct Worker {
    BGTWorkerGroup* group;
    ConsolidateJob* job;
    ConsolidateJobStatus* status;
    const BGTConsolidateJobDescr& d;
    bool backup;
    CopyHashContext ctx;
    std::vector<std::string> folders;  // destination folders that are set, first always
    std::vector<file_copy_root> roots;  // each folder as it was found when the job started
    std::vector<BGTMhlEntry> entries;
    std::unordered_map<std::string, size_t> entry_index;  // relative path -> entries index
    EntryJournal journal;
    bool journal_ok = true;
    int64_t list_start = 0;
    bool keep_entries = false;  // a manifest is asked and entries are kept beside the status file
    std::string corrupt_suffix;

    Worker(BGTWorkerGroup* g, ConsolidateJob* j)
        : group(g), job(j), status(j->JobStatus()), d(j->Descr()),
          backup(j->GetType() == BGT_JOB_TYPE_BACKUP) {
        ctx.job = j;
        folders.push_back(d.destination_path);
        if (d.destination_path2[0]) folders.push_back(d.destination_path2);
        if (d.destination_path3[0]) folders.push_back(d.destination_path3);
        keep_entries = d.mhl != MHL_NONE && (d.checksum != CHECKSUM_NONE || d.secure);
        if (const char* c = getenv(BGT_CORRUPT_COPY_SETTING)) corrupt_suffix = c;
    }
    ~Worker() {
        if (ctx.xxh64_1) kr_XXH64_freeState(ctx.xxh64_1);
        if (ctx.xxh64_2) kr_XXH64_freeState(ctx.xxh64_2);
    }

    void AddEntry(const BGTMhlEntry& e) {
        if (list_start == 0) list_start = static_cast<int64_t>(time(nullptr));
        if (keep_entries && journal_ok && !journal.Append(list_start, e, entries)) {
            journal_ok = false;
            LogLine("Failed to keep the manifest entries of job <%s>", job->Id());
        }
        Index(e);
    }
    void Index(const BGTMhlEntry& e) {
        auto found = entry_index.find(e.relative_path);
        if (found != entry_index.end()) {
            entries[found->second] = e;  // a file copied again replaces its kept entry
            return;
        }
        entry_index[e.relative_path] = entries.size();
        entries.push_back(e);
    }

    int Destinations(const BGTConsolidateTaskDescr& t, std::string out[3]) {
        for (size_t k = 0; k < folders.size(); ++k) {
            int code = backup ? MakeBackupDestinationPath(t.path, d.backup_source, folders[k].c_str(), &out[k])
                              : MakeDestinationPath(t.path, job->Settings().media_path, folders[k].c_str(), &out[k]);
            if (code) return code;
        }
        return 0;
    }

    void Progress(uint64_t bytes) { UpdateCopyProgress(&ctx, &ctx, bytes); }

    // Reads `path` through the copy into state 1 of `kind`.
    int ReadInto(const char* path, int kind) {
        return file_copy(path, nullptr, nullptr, false, nullptr, nullptr, nullptr, CallbackFor(kind), &ctx, false);
    }

    void Run();
    bool RootsIntact();
    void RemoveStaleTemporaries();
    size_t FirstMissingCopy();
    void Completed();
    void Failed(int32_t code);
    void Aborted(size_t next_index);
};

// Checks that every destination folder is still the one the job started
// with; logs the first that is not.
bool Worker::RootsIntact() {
    for (const file_copy_root& r : roots) {
        if (!file_copy_root_intact(&r)) {
            LogLine("Destination folder is gone or was replaced: <%s>", r.path);
            return false;
        }
    }
    return true;
}

// Removes the temporaries of copies that were interrupted (the process was
// killed) from the folders this job copies into; a temporary whose writer
// still runs is locked and stays.
void Worker::RemoveStaleTemporaries() {
    std::set<std::string> seen;
    kr_vector<BGTConsolidateTaskDescr>& tasks = job->Tasks();
    for (size_t i = 0; i < tasks.count(); ++i) {
        std::string dest[3];
        if (Destinations(tasks[i], dest) != 0) continue;
        for (size_t k = 0; k < folders.size(); ++k) {
            size_t slash = dest[k].rfind('/');
            if (slash == std::string::npos) continue;
            std::string folder = dest[k].substr(0, slash);
            if (!seen.insert(folder).second) continue;
            int removed = file_copy_remove_stale_temporaries(folder.c_str());
            if (removed > 0) LogLine("Removed %d left-over temporary file(s) in <%s>", removed, folder.c_str());
        }
    }
}

// Before the job is reported complete: every copy must be found in every
// destination, with its source's size.  Gives the first task whose copy is
// missing, or the task count.
size_t Worker::FirstMissingCopy() {
    kr_vector<BGTConsolidateTaskDescr>& tasks = job->Tasks();
    for (size_t i = 0; i < tasks.count(); ++i) {
        std::string dest[3];
        if (Destinations(tasks[i], dest) != 0) return i;
        for (size_t k = 0; k < folders.size(); ++k) {
            if (file_size(dest[k].c_str()) != tasks[i].size) {
                LogLine("Copied file is missing from its destination: <%s>", dest[k].c_str());
                return i;
            }
        }
    }
    return tasks.count();
}

void Worker::Completed() {
    kr_vector<BGTConsolidateTaskDescr>& tasks = job->Tasks();
    bool intact = RootsIntact();
    size_t missing = intact ? FirstMissingCopy() : tasks.count();
    if (!intact || missing < tasks.count()) {
        if (missing < tasks.count()) {
            status->SetResumePoint(tasks[missing].shot_uuid, tasks[missing].path);
            LogLine("Failed to copy file <%s>", tasks[missing].path);
        }
        LogLine("    Error: %s", BGTJobErrorText[BGT_ERR_WRITE_FILE]);
        Failed(BGT_ERR_WRITE_FILE);
        return;
    }
    if (!entries.empty()) {
        for (const std::string& folder : folders) {
            if (!WriteMhlFile(folder.c_str(), list_start, entries.data(), entries.size(), d.mhl))
                LogLine("Failed to write MHL file into %s", folder.c_str());
        }
    }
    for (const std::string& folder : folders) FlushFolder(folder.c_str());
    status->SetState(BGT_JOB_COMPLETED);
    status->SetTimestamp(NowStamp());
    status->ClearResumePoint();
    LogLine("Consolidation job completed successfully, id <%s>", job->Id());
    job->WriteStatusFile();
    journal.Close();
    std::string kept = BGTKeptEntriesPath(*job);
    if (!kept.empty()) file_delete(kept.c_str());
}

void Worker::Failed(int32_t code) {
    status->SetProgress(0.0);
    status->SetState(BGT_JOB_ERROR);
    status->SetError(code, nullptr);
    LogLine("Failed to complete Consolidation job, aborting. id <%s>", job->Id());
    if (group->abort_request.load()) {
        // Aborted as well; the resume point stays on the failed file, so a
        // resume copies it again instead of passing over it.
        status->SetProgress(0.0);
        status->SetState(BGT_JOB_ABORTED);
        LogLine("Aborted Consolidation job on request, id <%s>", job->Id());
    }
    job->WriteStatusFile();
}

void Worker::Aborted(size_t next) {
    status->SetProgress(0.0);
    status->SetState(BGT_JOB_ABORTED);
    kr_vector<BGTConsolidateTaskDescr>& tasks = job->Tasks();
    if (next < tasks.count())
        status->SetResumePoint(tasks[next].shot_uuid, tasks[next].path);
    else
        status->ClearResumePoint();
    LogLine("Aborted Consolidation job on request, id <%s>", job->Id());
    job->WriteStatusFile();
}

void Worker::Run() {
    const BGTJobSettings& settings = job->Settings();
    if (backup) {
        LogLine("Started processing new backup media job:");
        LogLine("    Project: %s", settings.project);
    } else {
        LogLine("Started processing new consolidation job:");
        LogLine("    Project: %s", settings.project);
        LogLine("    Construct: %s", d.construct_name);
    }
    mp_schedule_low();

    // The destination folders must exist: a missing one is most likely a
    // volume that is not mounted, and its mount point is no place to copy to.
    roots.resize(folders.size());
    for (size_t k = 0; k < folders.size(); ++k) {
        if (file_copy_root_identify(folders[k].c_str(), &roots[k]) != 0) {
            LogLine("Destination folder is missing or is not a folder: <%s>", folders[k].c_str());
            LogLine("    Error: %s", BGTJobErrorText[BGT_ERR_WRITE_FILE]);
            Failed(BGT_ERR_WRITE_FILE);
            return;
        }
    }

    kr_vector<BGTConsolidateTaskDescr>& tasks = job->Tasks();
    const size_t n = tasks.count();
    const bool hashing = d.checksum != CHECKSUM_NONE || d.secure;
    const int kind = d.checksum != CHECKSUM_NONE ? d.checksum : CHECKSUM_MD5;
    const uint64_t factor = d.checksum != CHECKSUM_NONE && d.secure ? 1 + folders.size() : 1;

    uint64_t total = 0;
    for (BGTConsolidateTaskDescr& t : tasks) {
        t.size = file_size(t.path);
        if (t.size > 0) total += static_cast<uint64_t>(t.size);
    }
    ctx.bytes_expected = total * factor;

    // Sequence positions: a run of frame files of one shot.
    std::vector<char> first(n, 0), last(n, 0);
    for (size_t i = 0; i < n; ++i) {
        if (!tasks[i].frame_file) continue;
        first[i] = i == 0 || !tasks[i - 1].frame_file || strcmp(tasks[i - 1].shot_uuid, tasks[i].shot_uuid) != 0;
        last[i] = i + 1 == n || !tasks[i + 1].frame_file || strcmp(tasks[i + 1].shot_uuid, tasks[i].shot_uuid) != 0;
    }

    // A resume point inside a frame sequence moves back to its first frame,
    // so the sequence's digest covers every frame.
    size_t resume = 0;
    while (resume < n && tasks[resume].state != BGT_JOB_WAITING) ++resume;
    if (resume < n && tasks[resume].frame_file && !first[resume]) {
        size_t s = resume;
        while (s > 0 && !first[s]) --s;
        for (size_t k = s; k < resume; ++k) tasks[k].state = tasks[resume].state;
        resume = s;
    }
    if (keep_entries) {
        if (resume > 0) {
            std::vector<BGTMhlEntry> kept;
            journal.Resume(BGTKeptEntriesPath(*job), &list_start, &kept);
            for (const BGTMhlEntry& e : kept) Index(e);
        } else {
            journal.Discard(BGTKeptEntriesPath(*job));
        }
    }

    RemoveStaleTemporaries();

    std::unordered_map<std::string, size_t> seen;  // source path -> first task with it
    uint64_t sequence_size = 0;
    std::string relink_path;
    BGTChecksumRecord sequence_checksum;
    bool ended = false;

    for (size_t i = 0; i < n && !ended; ++i) {
        BGTConsolidateTaskDescr& t = tasks[i];
        const uint64_t size = t.size > 0 ? static_cast<uint64_t>(t.size) : 0;
        if (t.frame_file) sequence_size = first[i] ? size : sequence_size + size;

        std::string dest[3];
        int result = Destinations(t, dest);

        bool repeat = false;
        size_t repeat_of = 0;
        if (!backup) {
            auto found = seen.find(t.path);
            if (found == seen.end()) {
                seen.emplace(t.path, i);
            } else if (result == 0 && file_exists(dest[0].c_str())) {
                repeat = true;
                repeat_of = found->second;
            }
        }

        if (t.state != BGT_JOB_WAITING) {
            Progress(size * factor);
            continue;
        }

        status->SetState(BGT_JOB_PROCESSING);
        status->SetTimestamp(NowStamp());
        status->SetError(BGT_ERR_NONE, nullptr);
        t.state = BGT_JOB_PROCESSING;
        ctx.single_pass = backup || (first[i] && last[i]);
        if (d.relink && first[i]) relink_path = dest[0];

        std::vector<std::string> copy_list;
        bool copied = false;
        if (result == 0 && repeat) {
            t.checksum = tasks[repeat_of].checksum;
            Progress(size * factor);
            if (last[i] && ctx.single_pass) sequence_checksum = t.checksum;
        } else if (result == 0) {
            for (size_t k = 0; k < folders.size(); ++k) {
                if (d.skip) {
                    // Only a file of the source's size counts as copied: a
                    // partial file is copied again.
                    int64_t existing = file_size(dest[k].c_str());
                    if (existing >= 0 && existing == t.size) continue;
                }
                copy_list.push_back(dest[k]);
            }
            std::vector<const char*> list;
            for (const std::string& p : copy_list) list.push_back(p.c_str());
            list.push_back(nullptr);
            std::vector<file_copy_root> list_roots;
            for (size_t k = 0; k < folders.size(); ++k)
                if (std::find(copy_list.begin(), copy_list.end(), dest[k]) != copy_list.end())
                    list_roots.push_back(roots[k]);
            if (!corrupt_suffix.empty() && !copy_list.empty()) {
                size_t len = strlen(t.path);
                if (len >= corrupt_suffix.size() &&
                    strcmp(t.path + len - corrupt_suffix.size(), corrupt_suffix.c_str()) == 0)
                    file_copy_test_corrupt_next(true);
            }

            if (!hashing) {
                if (!copy_list.empty())
                    result = file_copy_into(t.path, list.data(), list_roots.data(), nullptr, UpdateCopyProgress, &ctx);
                else
                    Progress(size * factor);
            } else {
                ResetState(&ctx, kind, 1);
                if (first[i] && !ctx.single_pass) ResetState(&ctx, kind, 2);
                if (copy_list.empty()) {
                    if (d.checksum != CHECKSUM_NONE) result = ReadInto(dest[0].c_str(), kind);
                    else Progress(size * factor);
                } else {
                    result = file_copy_into(t.path, list.data(), list_roots.data(), nullptr, CallbackFor(kind), &ctx);
                    copied = result == 0;
                }
                FinishState(&ctx, kind, 1, d.checksum, &t.checksum);
                if (last[i] && !ctx.single_pass) FinishState(&ctx, kind, 2, d.checksum, &sequence_checksum);
                else if (last[i]) sequence_checksum = t.checksum;

                if (result == 0 && d.mhl != MHL_NONE) {
                    size_t skip = folders[0].size() + 1;
                    BGTMhlEntry e;
                    e.relative_path = dest[0].size() > skip ? dest[0].substr(skip) : std::string();
                    for (char& c : e.relative_path)
                        if (c == '\\') c = '/';
                    e.size = size;
                    e.checksum_type = d.checksum;
                    e.checksum = BGTChecksumText(t.checksum);
                    if (!e.relative_path.empty()) AddEntry(e);
                }

                if (result == 0 && d.secure && copied) {
                    ctx.single_pass = 1;
                    result = VerifyCopies(dest, folders.size(), kind, d.checksum, t.checksum);
                    Progress(size * (factor > 1 ? factor - 1 : 0));
                }
            }
        }

        // Init XML files for the host.
        if (result == 0 && !backup && t.frame_file && last[i] && (d.relink || d.checksum != CHECKSUM_NONE)) {
            char size_text[32];
            snprintf(size_text, sizeof size_text, "%" PRIu64, sequence_size);
            bool with_checksum = d.checksum != CHECKSUM_NONE;
            if (!WriteInitXmlChecksums(settings.project_path, t.shot_uuid,
                                       d.relink ? (first[i] ? dest[0].c_str() : relink_path.c_str()) : nullptr,
                                       with_checksum ? &sequence_checksum : nullptr,
                                       with_checksum ? size_text : nullptr))
                result = BGT_COPY_INIT_XML;
        }
        if (result == 0 && !backup && d.relink && t.audio_file) {
            if (!WriteInitXmlRelinkAudio(settings.project_path, t.shot_uuid, dest[0].c_str()))
                result = BGT_COPY_INIT_XML;
        }

        // A destination that went away during the task (a volume unmounted)
        // takes the task's copies with it, whatever the task itself saw.
        if (!RootsIntact()) result = KR_COPY_WRITE;

        if (result == 0) {
            t.state = BGT_JOB_COMPLETED;
            t.error = BGT_ERR_NONE;
            LogLine(d.secure ? "Copied and verified file <%s>" : "Copied file <%s>", t.path);
            status->SetError(BGT_ERR_NONE, nullptr);
        } else {
            int32_t code = BGTCopyResultToError(result);
            t.state = BGT_JOB_ERROR;
            t.error = code;
            LogLine("Failed to copy file <%s>", t.path);
            LogLine("    Error: %s", BGTJobErrorText[BGTJobErrorChecked(code)]);
            status->SetError(code, nullptr);
            status->SetResumePoint(t.shot_uuid, t.path);
            for (const std::string& p : copy_list) file_delete(p.c_str());
            Failed(code);
            ended = true;
            break;
        }

        if (i + 1 < n) {
            if (group->abort_request.load()) {
                SyncFolders(copy_list);
                Aborted(i + 1);
                ended = true;
                break;
            }
            status->SetState(BGT_JOB_PROCESSING);
            status->SetTimestamp(NowStamp());
            status->SetResumePoint(t.shot_uuid, t.path);
            // The status file is flushed to the device (and with it the log of
            // the file system: the renames of this task's copies and the
            // journal's record, written to the device before).  A rename lost
            // all the same is found before the job is reported complete.
            job->WriteStatusFile();
        } else {
            Completed();
            ended = true;
        }
    }
    // Every file was done before this run (or the job has none): the job is
    // complete, and a waiting job must not stay pending for ever.
    if (!ended) Completed();
}

}  // namespace

// ---------------------------------------------------------------------------
// Public functions
// ---------------------------------------------------------------------------

void OnCopyBlockMd5(void* context, const void* data, size_t size) {
    CopyHashContext* ctx = Context(context, data, size);
    if (!ctx) return;
    kr_md5_append(&ctx->md5_1, data, size);
    if (!ctx->single_pass) kr_md5_append(&ctx->md5_2, data, size);
    UpdateCopyProgress(context, data, size);
}

void OnCopyBlockSha1(void* context, const void* data, size_t size) {
    CopyHashContext* ctx = Context(context, data, size);
    if (!ctx) return;
    kr_SHA1Input(&ctx->sha1_1, data, size);
    if (!ctx->single_pass) kr_SHA1Input(&ctx->sha1_2, data, size);
    UpdateCopyProgress(context, data, size);
}

void OnCopyBlockXxh64(void* context, const void* data, size_t size) {
    CopyHashContext* ctx = Context(context, data, size);
    if (!ctx) return;
    if (ctx->xxh64_1) kr_XXH64_update(ctx->xxh64_1, data, size);
    if (!ctx->single_pass && ctx->xxh64_2) kr_XXH64_update(ctx->xxh64_2, data, size);
    UpdateCopyProgress(context, data, size);
}

void UpdateCopyProgress(void* context, const void* data, size_t size) {
    CopyHashContext* ctx = Context(context, data, size);
    if (!ctx) return;
    ctx->bytes_done += size;
    double progress = 0.999;
    if (ctx->bytes_expected > 0 && ctx->bytes_done < ctx->bytes_expected)
        progress = static_cast<double>(ctx->bytes_done) / static_cast<double>(ctx->bytes_expected);
    if (progress > 0.999) progress = 0.999;
    if (ctx->job) ctx->job->Status()->SetProgress(progress);
}

int MakeDestinationPath(const char* source, const char* root, const char* destination, std::string* out) {
    out->clear();
    if (!source || !*source || !root || !*root || !destination || !*destination) return KR_COPY_NO_DEST;
    size_t root_len = TrimmedLength(root);
    std::string rest;
    // The root matches only where a path component ends in the source.
    if (strncasecmp(source, root, root_len) == 0 &&
        (IsSeparator(source[root_len]) || (root_len > 0 && IsSeparator(root[root_len - 1])))) {
        rest = source + (IsSeparator(root[root_len - 1]) ? root_len - 1 : root_len);
    } else {
        // Drop the source's first component.
        const char* p = source;
        if (IsSeparator(*p)) ++p;
        if (IsSeparator(*p)) ++p;
        while (*p && !IsSeparator(*p)) ++p;
        rest = p;
    }
    return FinishDestination(destination, rest, out);
}

int MakeBackupDestinationPath(const char* source, const char* source_folder, const char* destination,
                              std::string* out) {
    out->clear();
    if (!source || !*source || !source_folder || !*source_folder || !destination || !*destination)
        return KR_COPY_NO_DEST;
    size_t n = TrimmedLength(source_folder);
    bool root_folder = n == 1 && IsSeparator(source_folder[0]);
    if (strncmp(source, source_folder, n) != 0 || !(root_folder || IsSeparator(source[n])))
        return KR_COPY_BAD_NAME;  // the file does not lie in the backup source
    return FinishDestination(destination, std::string(source + (root_folder ? 0 : n)), out);
}

int32_t BGTCopyResultToError(int result) {
    switch (result) {
        case 0: return BGT_ERR_NONE;
        case -1: return BGT_ERR_OPEN_FILE;
        case -2: return BGT_ERR_CREATE_FILE;
        case -3: return BGT_ERR_READ_FILE;
        case -4: return BGT_ERR_MALFORMED_FILENAME;
        case -5: return BGT_ERR_CREATE_DIRECTORY;
        case -6: return BGT_ERR_NO_SOURCE;
        case -7: return BGT_ERR_DESTINATION_EXISTS;
        case -8: return BGT_ERR_WRITE_FILE;
        case -9: return BGT_ERR_SAME_FILE;
        case -10: return BGT_ERR_NO_DESTINATION;
        case -11: return BGT_ERR_RENAME_FILE;
        case -12: return BGT_ERR_WRITE_BUFFER_COUNT;
        case -13: return BGT_ERR_NO_DESTINATION;
        case -20: return BGT_ERR_CHECKSUM_MISMATCH;
        case -21: return BGT_ERR_DELETE_FILE;
        case -22: return BGT_ERR_INIT_XML;
        default: return BGT_ERR_GENERIC;  // -14 to -19 and anything else
    }
}

std::string BGTKeptEntriesPath(const BGTJob& job) {
    std::string stat = job.StatusFilePath();
    if (stat.size() < 5 || stat.compare(stat.size() - 5, 5, ".stat") != 0) return std::string();
    return stat.substr(0, stat.size() - 5) + ".entries";
}

int ConsolidateWorker(void* argument) {
    BGTWorkerGroup* group = static_cast<BGTWorkerGroup*>(argument);
    BGTManager* owner = group->owner;
    {
        Worker worker(group, static_cast<ConsolidateJob*>(group->job));
        worker.Run();
    }
    // The last touch of the record: from here on it and the job may be
    // freed or restarted.
    group->abort_request.store(0);
    group->running.store(0);
    if (owner && owner->HasView()) owner->NotifyMainLoop();
    return 0;
}
