#include "bgt_consolidate.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bgt_initxml.h"
#include "bgt_job_io.h"
#include "bgt_jobmanager.h"
#include "bgt_log.h"
#include "bgt_mhl.h"
#include "korvos/korv_files.h"
#include "korvservices/tstamp.h"

namespace files = korvos::files;

using korvos::file_copy_discard;
using korvos::file_copy_finish_new;
using korvos::file_copy_into_start_for;
using korvos::file_copy_owner;
using korvos::file_copy_pending;
using korvos::file_copy_remove_stale_temporaries;
using korvos::file_copy_root;
using korvos::file_copy_root_identify;
using korvos::file_copy_root_intact;

namespace {

constexpr size_t kMaxPath = BGT_JOB_PATH_LEN - 1;  // 259 characters
constexpr size_t kTasksInFlight = 4;  // tasks begun and not yet ended, at most

// '\' is an ordinary character of a file name here (cards written by other
// systems carry it): only '/' separates.
bool IsSeparator(char c) { return c == '/'; }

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
        int fd = files::open_file(folder.c_str(), files::kRead | files::kDirectory);
        if (fd < 0) continue;
        (void)files::sync_file(fd);
        files::close_file(fd);
    }
}

// Flushes the file system holding `folder` (the copies and their folders).
void FlushFolder(const char* folder) {
    int fd = files::open_file(folder, files::kRead | files::kDirectory);
    if (fd < 0) return;
    (void)files::sync_file_system(fd);
    files::close_file(fd);
}

uint64_t NowStamp() { return TStamp::now().value(); }

// Reads the file `path` from its device, never from the page cache, handing
// every block in order to `callback`: with direct I/O where the file system
// allows it (no copy into the cache and none of the cache's upkeep),
// otherwise through the cache once the file's pages there are flushed and
// dropped.  0, or KR_COPY_OPEN_SOURCE, KR_COPY_SOURCE_TYPE,
// KR_COPY_NO_MEMORY or KR_COPY_READ.
int ReadFromDevice(const char* path, file_copy_callback callback, void* user) {
    // Offsets, sizes and the buffer of a direct read are whole units of this
    // (the largest logical block size of common devices).
    constexpr size_t kAlign = 4096, kBlock = size_t(8) << 20;
    int fd = files::open_file(path, files::kRead | files::kNoFollow | files::kDirect);
    bool direct = fd >= 0;
    if (fd < 0 && errno == EINVAL) fd = files::open_file(path, files::kRead | files::kNoFollow);
    if (fd < 0) return KR_COPY_OPEN_SOURCE;
    struct Closer {
        int fd;
        ~Closer() { files::close_file(fd); }
    } closer{fd};
    if (!files::is_regular_file(fd)) return KR_COPY_SOURCE_TYPE;
    auto through_cache = [&] {
        direct = false;
        (void)files::set_direct(fd, false);
        (void)files::sync_file_data(fd);
        (void)files::drop_cached_pages(fd);
    };
    if (!direct) through_cache();
    // The buffer stays with the thread, for the next file it reads.
    struct Buffer {
        void* data = std::aligned_alloc(kAlign, kBlock);
        ~Buffer() { std::free(data); }
    };
    thread_local Buffer buffer;
    if (!buffer.data) return KR_COPY_NO_MEMORY;
    int64_t offset = 0;
    for (;;) {
        int64_t got = files::read_file_at(fd, buffer.data, kBlock, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EINVAL && direct) {
            through_cache();
            continue;
        }
        if (got < 0) return KR_COPY_READ;
        if (got == 0) return 0;
        if (callback) callback(user, buffer.data, size_t(got));
        offset += got;
        // A short read ends an aligned run: what follows (there is nothing,
        // unless the file grew) goes through the cache.
        if (direct && size_t(got) % kAlign != 0) through_cache();
    }
}

// Reads a file and gives its digest of `kind` as a record of `type`: 0 or
// the read's copy code.  `from_device`: read from the device, never from
// the page cache (a copy read back to verify it).
int ReadDigest(const std::string& path, int kind, int32_t type, BGTChecksumRecord* digest, bool from_device = false) {
    CopyHashContext c;  // no job: the caller counts the progress
    c.single_pass = 1;
    ResetState(&c, kind, 1);
    int result = from_device ? ReadFromDevice(path.c_str(), CallbackFor(kind), &c)
                             : file_copy(path.c_str(), nullptr, nullptr, false, nullptr, nullptr, nullptr,
                                         CallbackFor(kind), &c, false);
    if (result == 0) FinishState(&c, kind, 1, type, digest);
    if (c.xxh64_1) kr_XXH64_freeState(c.xxh64_1);
    return result;
}

// Reads one copy back from its device and compares its digest with the
// reference: 0, the read's copy code, or BGT_COPY_CHECKSUM_MISMATCH.
int VerifyCopy(const std::string& path, int kind, int32_t type, const BGTChecksumRecord& reference) {
    BGTChecksumRecord back;
    int result = ReadDigest(path, kind, type, &back, true);
    if (result == 0 && !SameDigest(kind, reference, back)) result = BGT_COPY_CHECKSUM_MISMATCH;
    return result;
}

// Threads that read copies back beside the worker's own thread, kept for the
// whole job: each keeps its read buffer from one file to the next instead of
// a new thread mapping and faulting in a new one for every file.
class ReaderPool {
public:
    ReaderPool() = default;
    ReaderPool(const ReaderPool&) = delete;
    ReaderPool& operator=(const ReaderPool&) = delete;
    ~ReaderPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    // Runs work(k) for every k below `count` at the same time: 0 on the
    // calling thread, the others on the pool's threads (or here, when no
    // thread can be started).  Returns once all have run.
    void Run(size_t count, const std::function<void(size_t)>& work) {
        if (count == 0) return;
        size_t helped = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (threads_.size() + 1 < count) {
                try {
                    threads_.emplace_back([this, index = threads_.size() + 1] { Loop(index); });
                } catch (const std::system_error&) {
                    break;
                }
            }
            helped = std::min(count, threads_.size() + 1);
            work_ = &work;
            count_ = helped;
            pending_ = helped - 1;
            ++round_;
        }
        wake_.notify_all();
        work(0);
        for (size_t k = helped; k < count; ++k) work(k);
        std::unique_lock<std::mutex> lock(mutex_);
        done_.wait(lock, [&] { return pending_ == 0; });
        work_ = nullptr;
    }

private:
    void Loop(size_t index) {
        uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return stop_ || round_ != seen; });
            if (stop_) return;
            seen = round_;
            if (index >= count_) continue;
            const std::function<void(size_t)>* work = work_;
            lock.unlock();
            (*work)(index);
            lock.lock();
            if (--pending_ == 0) done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::vector<std::thread> threads_;  // thread i - 1 runs work(i)
    const std::function<void(size_t)>* work_ = nullptr;
    size_t count_ = 0;    // the works of the current round
    size_t pending_ = 0;  // of them, those the threads have yet to finish
    uint64_t round_ = 0;
    bool stop_ = false;
};

// Verifies the copies in `list` at the same time, one reader each; the
// result of the first destination (in order) that failed, or 0.
int VerifyCopies(ReaderPool& readers, const std::vector<std::string>& list, int kind, int32_t type,
                 const BGTChecksumRecord& reference) {
    std::vector<int> results(list.size(), 0);
    readers.Run(list.size(), [&](size_t k) { results[k] = VerifyCopy(list[k], kind, type, reference); });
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
//   kr-mhl-entries 2 <list start time>
//   <destination> TAB <size> TAB <checksum type> TAB <checksum text> TAB <relative path> TAB <check>
//
// <destination> is "*" for an entry of every destination, or the index (0 to
// 2) of the one destination it belongs to (a file left out by skip has the
// digest of what that destination holds).  The path has '%', TAB, CR and LF
// written as %25, %09, %0D, %0A; <check> is the FNV-1a hash (8 hexadecimal
// digits) of everything before its TAB.  A line without its end or whose
// check does not match (a record torn by an interruption) is passed over; a
// later line for the same path and destination replaces an earlier one.
// Version 1 journals have no destination field (every entry is "*"); they
// are read, and written anew in version 2 before anything is appended.

constexpr char kJournalMagic[] = "kr-mhl-entries ";
constexpr int kJournalVersion = 2;
constexpr int kAllDestinations = -1;

// One record of the journal: an entry and the destination it belongs to.
struct KeptEntry {
    int destination = kAllDestinations;
    BGTMhlEntry entry;
};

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

// A record line: `body`, a TAB, the FNV-1a check (8 hexadecimal digits) of
// the body, and the line's end.
std::string CheckedLine(const std::string& body) {
    char check[16];
    snprintf(check, sizeof check, "\t%08x\n", Fnv1a(body));
    return body + check;
}

// The body of a record line given without its end; false when its check
// does not match (a record torn by an interruption, or spoiled).
bool CheckedBody(const std::string& line, std::string* body) {
    size_t tab = line.rfind('\t');
    if (tab == std::string::npos || line.size() - tab != 9) return false;
    char text[9];
    snprintf(text, sizeof text, "%08x", Fnv1a(line.substr(0, tab)));
    if (line.compare(tab + 1, 8, text) != 0) return false;
    *body = line.substr(0, tab);
    return true;
}

std::string JournalRecord(int destination, const BGTMhlEntry& e) {
    return CheckedLine((destination < 0 ? std::string("*") : std::to_string(destination)) + "\t" +
                       std::to_string(e.size) + "\t" + std::to_string(e.checksum_type) + "\t" + e.checksum + "\t" +
                       EscapePath(e.relative_path));
}

// One journal line without its end, of a journal of `version`; false when it
// is not a whole record.
bool ParseJournalRecord(const std::string& record, int version, KeptEntry* kept) {
    std::string line;
    if (!CheckedBody(record, &line)) return false;
    const size_t tab = line.size();
    size_t from = 0;
    kept->destination = kAllDestinations;
    if (version >= 2) {
        size_t end = line.find('\t');
        if (end != 1) return false;
        if (line[0] >= '0' && line[0] <= '2') kept->destination = line[0] - '0';
        else if (line[0] != '*') return false;
        from = end + 1;
    }
    BGTMhlEntry* e = &kept->entry;
    std::string fields[4];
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
void LoadKeptEntriesXml(const std::string& path, int64_t* start_time, std::vector<KeptEntry>* entries) {
    xmlDocPtr doc = nullptr;
    if (BgtReadXmlFile(path.c_str(), &doc) != BgtXmlRead::Ok) return;
    xmlNode* root = xmlDocGetRootElement(doc);
    if (BgtXmlNameIs(root, "entries")) {
        std::string text;
        if (BgtXmlAttr(root, "start", &text)) *start_time = strtoll(text.c_str(), nullptr, 10);
        for (xmlNode* n = root->children; n; n = n->next) {
            if (!BgtXmlNameIs(n, "entry")) continue;
            KeptEntry kept;
            BGTMhlEntry& e = kept.entry;
            e.relative_path = BgtXmlText(n);
            if (BgtXmlAttr(n, "size", &text)) e.size = strtoull(text.c_str(), nullptr, 10);
            if (BgtXmlAttr(n, "type", &text)) e.checksum_type = static_cast<int32_t>(strtol(text.c_str(), nullptr, 10));
            BgtXmlAttr(n, "checksum", &e.checksum);
            if (!e.relative_path.empty()) entries->push_back(kept);
        }
    }
    xmlFreeDoc(doc);
}

bool WriteAllTo(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        int64_t n = files::write_file(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

// What is left of a file from its position on.
std::string ReadRest(int fd) {
    std::string text;
    char buffer[65536];
    for (;;) {
        int64_t n = files::read_file(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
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

    // Reads what an earlier run kept (records in file order, later ones for
    // a path replacing earlier ones is left to the caller) and opens the
    // journal to go on appending: a torn last record is cut off first.  A
    // journal of another form (the XML of earlier versions, version 1) is
    // not appended to: the first Append writes it anew.
    void Resume(const std::string& path, int64_t* start_time, std::vector<KeptEntry>* entries) {
        Close();
        path_ = path;
        if (path_.empty()) return;
        int fd = files::open_file(path_.c_str(), files::kReadWrite | files::kNoFollow);
        if (fd < 0) return;
        std::string text = ReadRest(fd);
        size_t line_end = text.find('\n');
        if (text.compare(0, sizeof kJournalMagic - 1, kJournalMagic) != 0 || line_end == std::string::npos) {
            files::close_file(fd);
            if (!text.empty() && text[0] == '<') LoadKeptEntriesXml(path_, start_time, entries);
            return;
        }
        char* after = nullptr;
        long version = strtol(text.c_str() + sizeof kJournalMagic - 1, &after, 10);
        if (version < 1 || version > kJournalVersion || !after || *after != ' ') {
            files::close_file(fd);
            return;
        }
        *start_time = strtoll(after + 1, nullptr, 10);
        size_t whole = line_end + 1;  // the bytes of whole lines
        for (size_t at = whole; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) break;
            KeptEntry e;
            if (ParseJournalRecord(text.substr(at, end - at), static_cast<int>(version), &e)) entries->push_back(e);
            at = end + 1;
            whole = at;
        }
        // Whatever follows the last whole line is a torn record: appending
        // after it would spoil the next one.
        if (version != kJournalVersion ||
            (whole < text.size() && !files::truncate_file(fd, static_cast<int64_t>(whole)))) {
            files::close_file(fd);
            return;
        }
        files::close_file(fd);
        fd_ = files::open_file(path_.c_str(), files::kWrite | files::kAppend | files::kNoFollow);
    }

    // Appends the records of one file as one write, written through to the
    // device.  When no journal is open yet (the first file, or a journal
    // that could not be reopened) it is written anew with the entries kept
    // so far, `before` (one list per destination).  False when the records
    // could not be kept.
    bool Append(int64_t start_time, const std::vector<KeptEntry>& records,
                const std::vector<const std::vector<BGTMhlEntry>*>& before) {
        if (path_.empty()) return false;
        if (fd_ < 0) {
            Rewrite(start_time, before);
            if (fd_ < 0) return false;
        }
        // The records start for the device now; the status file that
        // records the file waits for them (FlushHandle) and then flushes the
        // device's cache and the file system's log, which commits the
        // journal's new size with it.
        int64_t end = files::seek_to_end(fd_);
        std::string text;
        for (const KeptEntry& r : records) text += JournalRecord(r.destination, r.entry);
        if (end < 0 || !WriteAllTo(fd_, text)) return Fail();
        (void)files::start_writeback(fd_, end, static_cast<int64_t>(text.size()));
        return true;
    }

    // Waits until what was appended is on the device.
    void Flush() {
        if (fd_ >= 0) (void)files::wait_writeback(fd_);
    }

    // A descriptor of the journal of its own, for a flush on another thread
    // (the caller closes it), or -1 when no journal is open.
    int FlushHandle() const { return fd_ >= 0 ? files::duplicate_file(fd_) : -1; }

    void Close() {
        if (fd_ >= 0) files::close_file(fd_);
        fd_ = -1;
    }

private:
    // Writes the whole lists as a new journal and opens it for appending.
    void Rewrite(int64_t start_time, const std::vector<const std::vector<BGTMhlEntry>*>& lists) {
        std::string text = kJournalMagic + std::to_string(kJournalVersion) + " " + std::to_string(start_time) + "\n";
        for (size_t k = 0; k < lists.size(); ++k)
            for (const BGTMhlEntry& e : *lists[k]) text += JournalRecord(static_cast<int>(k), e);
        if (BgtReplaceFile(path_.c_str(), text.data(), text.size()))
            fd_ = files::open_file(path_.c_str(), files::kWrite | files::kAppend | files::kNoFollow);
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
// A job's own copies
// ---------------------------------------------------------------------------

// The destination files a job has put in place, kept beside its status file,
// so that a later run of the same job (a resume, a restart after a crash)
// tells its own copies, which it copies again, from files that others left,
// which it never replaces.  One line per file: the path, written as the
// journal writes paths, a TAB and the FNV-1a check of the path's text.  A
// file is entered only once it is in place; one whose line was lost (torn by
// a crash) is taken for someone else's, which at worst fails that file
// instead of replacing something that is not the job's own.
//
// On a file system that puts files in place through reservations (see
// file_copy_owner) the record also holds "reserved" TAB path before a name
// is reserved (flushed to the device first) and "released" TAB path when
// the reservation was not made or is settled; the body's TAB tells such a
// line from a path, whose TABs are escaped.
class OwnCopies {
public:
    ~OwnCopies() { Close(); }

    // Reads the files an earlier run entered.
    void Load(const std::string& path) {
        Close();
        paths_.clear();
        path_ = path;
        if (path_.empty()) return;
        int fd = files::open_file(path_.c_str(), files::kRead | files::kNoFollow);
        if (fd < 0) return;
        std::string text = ReadRest(fd);
        files::close_file(fd);
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) break;
            std::string body, path;
            if (CheckedBody(text.substr(at, end - at), &body)) {
                size_t tab = body.find('\t');
                if (tab == std::string::npos) {
                    if (UnescapePath(body, &path)) paths_.insert(path);
                } else if (UnescapePath(body.substr(tab + 1), &path)) {
                    if (body.compare(0, tab, kReserved) == 0) reserved_.insert(path);
                    else if (body.compare(0, tab, kReleased) == 0) reserved_.erase(path);
                }
            }
            at = end + 1;
        }
    }

    bool Has(const std::string& path) const { return paths_.count(path) != 0; }

    // Records that `path` is about to be reserved, on the device before the
    // reservation is made.  False when it could not be recorded.
    bool Reserve(const std::string& path) {
        if (path_.empty()) return true;  // a job without files of its own keeps no record
        if (!Write(CheckedLine(std::string(kReserved) + "\t" + EscapePath(path))) || !files::sync_file_data(fd_))
            return false;
        reserved_.insert(path);
        return true;
    }
    // Records that the reservation of `path` was not made or is settled.
    void Release(const std::string& path) {
        if (!reserved_.erase(path) || path_.empty()) return;
        if (Write(CheckedLine(std::string(kReleased) + "\t" + EscapePath(path)))) (void)files::sync_file_data(fd_);
    }
    // The names an earlier run reserved and did not put its copy in place at.
    std::vector<std::string> Reservations() const {
        std::vector<std::string> out;
        for (const std::string& p : reserved_)
            if (!Has(p)) out.push_back(p);
        return out;
    }

    // Enters files just put in place.  A line that cannot be written is
    // logged once; the job goes on (its copies are then taken for someone
    // else's by a later run, never the other way round).
    void Add(const std::vector<std::string>& paths) {
        std::string text;
        for (const std::string& p : paths) {
            if (paths_.insert(p).second) text += CheckedLine(EscapePath(p));
        }
        if (text.empty() || path_.empty()) return;
        if (!Write(text) && !failed_) {
            failed_ = true;
            LogLine("Failed to record the copies of the job in %s", path_.c_str());
        }
    }

    // The job completed: nothing is left to resume.
    void Forget() {
        Close();
        if (!path_.empty()) file_delete(path_.c_str());
    }

private:
    static constexpr const char* kReserved = "reserved";
    static constexpr const char* kReleased = "released";

    // Appends `text` to the record, opened (or made) on first use.
    bool Write(const std::string& text) {
        if (fd_ < 0) {
            fd_ = files::open_file(path_.c_str(), files::kWrite | files::kAppend | files::kNoFollow);
            if (fd_ < 0 && errno == ENOENT)
                fd_ = files::open_file(path_.c_str(), files::kWrite | files::kAppend | files::kCreateNew | files::kNoFollow);
        }
        return fd_ >= 0 && WriteAllTo(fd_, text);
    }
    void Close() {
        if (fd_ >= 0) files::close_file(fd_);
        fd_ = -1;
    }

    std::string path_;
    int fd_ = -1;
    bool failed_ = false;
    std::unordered_set<std::string> paths_;
    std::set<std::string> reserved_;
};

// Reads up to `size` bytes, fewer only at the end: the count, or -1.
int64_t ReadBlock(int fd, char* data, size_t size) {
    size_t got = 0;
    while (got < size) {
        int64_t n = files::read_file(fd, data + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(got);
}

// True when the file at `existing` (not followed when it is a symbolic link)
// holds the bytes of `source`; false also when either cannot be read.
bool SameContent(const char* source, const char* existing) {
    int a = files::open_file(source, files::kRead);
    if (a < 0) return false;
    int b = files::open_file(existing, files::kRead | files::kNoFollow);
    if (b < 0) {
        files::close_file(a);
        return false;
    }
    constexpr size_t kBlock = size_t(1) << 20;
    std::unique_ptr<char[]> x(new char[kBlock]), y(new char[kBlock]);
    bool same = files::is_regular_file(a) && files::is_regular_file(b);
    while (same) {
        int64_t n = ReadBlock(a, x.get(), kBlock), m = ReadBlock(b, y.get(), kBlock);
        same = n >= 0 && n == m && memcmp(x.get(), y.get(), static_cast<size_t>(n)) == 0;
        if (n <= 0) break;
    }
    files::close_file(a);
    files::close_file(b);
    return same;
}

// ---------------------------------------------------------------------------
// The worker
// ---------------------------------------------------------------------------

// The manifest entries of one destination, one per relative path.
struct EntryList {
    std::vector<BGTMhlEntry> list;
    std::unordered_map<std::string, size_t> index;  // relative path -> list index

    void Put(const BGTMhlEntry& e) {
        auto found = index.find(e.relative_path);
        if (found != index.end()) {
            list[found->second] = e;  // a file copied again replaces its kept entry
            return;
        }
        index[e.relative_path] = list.size();
        list.push_back(e);
    }
    bool Has(const std::string& relative_path) const { return index.count(relative_path) != 0; }
};

// What a source file's stat said before its copy, to tell whether it changed
// while it was read.
struct SourceState {
    bool known = false;
    int64_t size = 0;
    int64_t mtime_sec = 0;
    int64_t mtime_nsec = 0;
};

SourceState StatSource(const char* path) {
    SourceState s;
    files::PathStatus st;
    if (!files::path_status(path, &st)) return s;
    s.known = true;
    s.size = st.size;
    s.mtime_sec = st.modified_seconds;
    s.mtime_nsec = st.modified_nanoseconds;
    return s;
}

// True when the source is not what it was before its copy (another size or
// modification time), or the copy read another number of bytes than it had.
bool SourceChanged(const SourceState& before, const char* path, int64_t bytes_read) {
    if (!before.known) return false;
    SourceState after = StatSource(path);
    return !after.known || after.size != before.size || after.mtime_sec != before.mtime_sec ||
           after.mtime_nsec != before.mtime_nsec || bytes_read != before.size;
}

// Records finished tasks in a job's status file on a thread of its own, so
// that the next files' copies go on while the status file is flushed to the
// device.  A task is recorded by moving the resume point to it and writing
// the status file, after the journal of manifest entries (which holds the
// task's entries) is on the device.  Tasks handed over while a write is
// under way are recorded together by the next write.
class StatusWriter {
public:
    StatusWriter(BGTJob* job, ConsolidateJobStatus* status) : job_(job), status_(status) {}
    ~StatusWriter() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        if (next_.journal >= 0) files::close_file(next_.journal);
    }
    StatusWriter(const StatusWriter&) = delete;
    StatusWriter& operator=(const StatusWriter&) = delete;

    // Records task `index` (its shot and path) once the journal, when one is
    // given (a descriptor of its own, closed here), is on the device.
    void Record(size_t index, const char* shot, const char* path, int journal) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (next_.journal >= 0) files::close_file(next_.journal);
        next_ = Request{index, shot, path, journal};
        if (!thread_.joinable()) {
            try {
                thread_ = std::thread([this] { Loop(); });
            } catch (const std::system_error&) {
                Request r = Take();
                lock.unlock();
                bool kept = Write(r);  // no thread: written here
                lock.lock();
                Done(r, kept);
                return;
            }
        }
        pending_ = true;
        wake_.notify_all();
    }
    // Waits until every task handed over is recorded (or could not be).
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [&] { return !pending_ && !writing_; });
    }
    // After Wait: true when the journal could not be flushed, with the first
    // task that may have lost its entries.
    bool Lost(size_t* first) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (lost_) *first = recorded_ ? last_recorded_ + 1 : 0;
        return lost_;
    }

private:
    struct Request {
        size_t index = 0;
        std::string shot, path;
        int journal = -1;
    };
    Request Take() {
        Request r = std::move(next_);
        next_ = Request();
        pending_ = false;
        return r;
    }
    bool Write(const Request& r) {
        if (r.journal >= 0) {
            bool flushed = files::wait_writeback(r.journal);
            files::close_file(r.journal);
            if (!flushed) return false;
        }
        status_->SetResumePoint(r.shot.c_str(), r.path.c_str());
        job_->WriteStatusFile();
        return true;
    }
    void Done(const Request& r, bool kept) {
        if (kept && !lost_) {
            recorded_ = true;
            last_recorded_ = r.index;
        } else {
            lost_ = true;  // nothing more is recorded
        }
    }
    void Loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return pending_ || stop_; });
            if (!pending_) return;
            Request r = Take();
            writing_ = true;
            bool skip = lost_;
            lock.unlock();
            bool kept = false;
            if (skip) {
                if (r.journal >= 0) files::close_file(r.journal);
            } else {
                kept = Write(r);
            }
            lock.lock();
            Done(r, kept);
            writing_ = false;
            idle_.notify_all();
        }
    }

    BGTJob* job_;
    ConsolidateJobStatus* status_;
    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    Request next_;  // the latest task handed over, not yet taken
    bool pending_ = false;
    bool writing_ = false;
    bool stop_ = false;
    bool lost_ = false;      // the journal could not be flushed
    bool recorded_ = false;  // a task was recorded
    size_t last_recorded_ = 0;
    std::thread thread_;
};

// One task as the worker runs it.
struct TaskRun {
    size_t i = 0;
    BGTConsolidateTaskDescr* t = nullptr;
    SourceState source;  // before the copy
    uint64_t size = 0;
    std::string dest[3];
    int result = 0;  // 0 or a copy code
    bool repeat = false;  // the source of an earlier task, copied already
    size_t repeat_of = 0;
    std::vector<std::string> copy_list;
    unsigned may_replace = 0;  // bit i: copy_list[i] is the job's own earlier copy, copied over
    bool accepted[3] = {false, false, false};  // a file found there holds the source's bytes: it is the copy
    std::string failure_text;  // the job's message when the file fails, in place of the code's own
    bool placed = false;  // the copies of copy_list are in place
    bool copied = false;  // copied with a digest, so the copies can be verified
    bool read_source = false;  // state 1 holds the source's digest
    int64_t bytes_read = 0;
    BGTChecksumRecord held[3];  // the digest of what each destination holds
    // The copies, written and being flushed, until they are put in place
    // when the task is recorded (or removed when it is not).
    file_copy_pending* pending = nullptr;
    // The sequence as it stood after this task's copy: the next task's copy
    // may begin before this one's Init XML file is written.
    uint64_t sequence_size = 0;
    std::string relink_path;
    BGTChecksumRecord sequence_checksum;

    TaskRun() = default;
    TaskRun(const TaskRun&) = delete;
    TaskRun& operator=(const TaskRun&) = delete;
    ~TaskRun() { Discard(); }
    void Discard() {
        if (pending) file_copy_discard(pending);
        pending = nullptr;
    }
};

struct Worker {
    BGTWorkerGroup* group;
    ConsolidateJob* job;
    ConsolidateJobStatus* status;
    const BGTConsolidateJobDescr& d;
    bool backup;
    CopyHashContext ctx;
    std::vector<std::string> folders;  // destination folders that are set, first always
    std::vector<file_copy_root> roots;  // each folder as it was found when the job started
    EntryList entries[3];  // per destination folder
    EntryJournal journal;
    OwnCopies own_copies;
    // The job's mark on what it writes into shared folders: its temporaries
    // carry the tag, and the names it reserves are kept in own_copies.
    std::string tag;
    file_copy_owner owner = {};
    int64_t list_start = 0;
    bool keep_entries = false;  // a manifest is asked and entries are kept beside the status file
    bool hashing = false;  // a digest is computed: a checksum or verification is asked
    int kind = CHECKSUM_MD5;  // the digest computed (MD5 when only verification asks for one)
    uint64_t factor = 1;  // reads per byte of source: with checksum and verification one per destination more
    std::vector<char> first, last;  // per task: first, last frame file of its sequence
    std::unordered_map<std::string, size_t> seen;  // source path -> first task with it
    uint64_t sequence_size = 0;
    std::string relink_path;  // the first destination path of the sequence's first frame
    BGTChecksumRecord sequence_checksum;
    StatusWriter status_writer;  // after a task; ended before the worker ends
    ReaderPool readers;  // read the copies back beside the worker's thread

    Worker(BGTWorkerGroup* g, ConsolidateJob* j)
        : group(g), job(j), status(j->JobStatus()), d(j->Descr()),
          backup(j->GetType() == BGT_JOB_TYPE_BACKUP), status_writer(j, j->JobStatus()) {
        ctx.job = j;
        folders.push_back(d.destination_path);
        if (d.destination_path2[0]) folders.push_back(d.destination_path2);
        if (d.destination_path3[0]) folders.push_back(d.destination_path3);
        keep_entries = d.mhl != MHL_NONE && (d.checksum != CHECKSUM_NONE || d.secure);
        hashing = d.checksum != CHECKSUM_NONE || d.secure;
        kind = d.checksum != CHECKSUM_NONE ? d.checksum : CHECKSUM_MD5;
        factor = d.checksum != CHECKSUM_NONE && d.secure ? 1 + folders.size() : 1;
        tag = BGTJobTag(*j);
        owner = file_copy_owner{tag.c_str(), &Worker::RecordReservation, this};
    }
    ~Worker() {
        if (ctx.xxh64_1) kr_XXH64_freeState(ctx.xxh64_1);
        if (ctx.xxh64_2) kr_XXH64_freeState(ctx.xxh64_2);
    }

    // Keeps the entries of one file, one record per destination (or one for
    // all when they agree), in the journal first: false, logged, when the
    // journal cannot take them.
    bool AddEntries(const std::vector<KeptEntry>& records) {
        if (list_start == 0) list_start = static_cast<int64_t>(time(nullptr));
        if (keep_entries) {
            std::vector<const std::vector<BGTMhlEntry>*> before;
            for (size_t k = 0; k < folders.size(); ++k) before.push_back(&entries[k].list);
            if (!journal.Append(list_start, records, before)) {
                LogLine("Failed to keep the manifest entries of job <%s>", job->Id());
                return false;
            }
        }
        for (const KeptEntry& r : records) Index(r);
        return true;
    }
    void Index(const KeptEntry& r) {
        if (r.destination == kAllDestinations) {
            for (size_t k = 0; k < folders.size(); ++k) entries[k].Put(r.entry);
        } else if (static_cast<size_t>(r.destination) < folders.size()) {
            entries[r.destination].Put(r.entry);
        }
    }
    bool HasEntries() const {
        for (size_t k = 0; k < folders.size(); ++k)
            if (!entries[k].list.empty()) return true;
        return false;
    }
    // The manifest's name of a file: its first destination path below the
    // first destination folder.
    std::string RelativePath(const std::string& first_destination) const {
        size_t skip = folders[0].size() + 1;
        return first_destination.size() > skip ? first_destination.substr(skip) : std::string();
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

    static bool RecordReservation(void* user, const char* path, bool reserved) {
        Worker* w = static_cast<Worker*>(user);
        if (reserved) return w->own_copies.Reserve(path);
        w->own_copies.Release(path);
        return true;
    }

    // Reads `path` through the copy into state 1 of `kind`; the bytes read
    // in `bytes_read` when asked.
    int ReadInto(const char* path, int kind, int64_t* bytes_read = nullptr) {
        return file_copy(path, nullptr, nullptr, false, bytes_read, nullptr, nullptr, CallbackFor(kind), &ctx, false);
    }

    void Run();
    bool MustWaitFor(size_t i, const std::deque<std::unique_ptr<TaskRun>>& begun);
    bool BeginTask(size_t i, TaskRun* r);
    bool EndTask(TaskRun* r, bool next_copied);
    void Withdraw(TaskRun* r);
    void PlaceCopies(TaskRun* r);
    void LogStart();
    bool PrepareDestinations();
    void MeasureTasks();
    void PrepareResume();
    void LocateTask(size_t i, TaskRun* r);
    void StartTask(TaskRun* r);
    void TakeRepeat(TaskRun* r);
    void ChooseCopyList(TaskRun* r);
    bool InCopyList(const TaskRun& r, size_t k) const;
    void ExistsInTheWay(TaskRun* r, const std::string& dest);
    void CopyFile(TaskRun* r);
    void CheckSkipped(TaskRun* r);
    void VerifyFile(TaskRun* r);
    void RecordFile(TaskRun* r);
    void WriteInitXml(TaskRun* r);
    bool FinishTask(TaskRun* r, bool next_copied);
    bool EntriesLost();
    bool RootsIntact();
    void RemoveStaleTemporaries();
    void ClearReservations();
    size_t FirstMissingCopy();
    size_t FirstWithoutEntries();
    void Completed();
    void Failed(int32_t code, const char* text = nullptr);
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

// Removes the temporaries that an interrupted run of this job left (the
// process was killed) from the folders it writes into: those of its copies,
// the manifest histories, the destination folders and the Init XML folder.
// Only names with the job's tag go; a temporary whose writer still runs is
// locked and stays.
void Worker::RemoveStaleTemporaries() {
    std::set<std::string> seen;
    auto clean = [&](const std::string& folder) {
        if (!seen.insert(folder).second) return;
        int removed = file_copy_remove_stale_temporaries(folder.c_str(), tag.c_str());
        if (removed > 0) LogLine("Removed %d left-over temporary file(s) in <%s>", removed, folder.c_str());
    };
    for (const std::string& folder : folders) {
        clean(folder);
        clean(folder + "/ascmhl");
    }
    if (!backup && job->Settings().project_path[0]) clean(std::string(job->Settings().project_path) + "/init");
    kr_vector<BGTConsolidateTaskDescr>& tasks = job->Tasks();
    for (size_t i = 0; i < tasks.count(); ++i) {
        std::string dest[3];
        if (Destinations(tasks[i], dest) != 0) continue;
        for (size_t k = 0; k < folders.size(); ++k) {
            size_t slash = dest[k].rfind('/');
            if (slash != std::string::npos) clean(dest[k].substr(0, slash));
        }
    }
}

// A name this job reserved and did not fill (the process was killed between
// the two) is still empty: it goes, and the file is put in place anew.
void Worker::ClearReservations() {
    for (const std::string& path : own_copies.Reservations()) {
        int fd = files::open_file(path.c_str(), files::kRead | files::kNoFollow);
        bool empty = fd >= 0 && files::is_regular_file(fd) && files::seek_to_end(fd) == 0;
        if (fd >= 0) files::close_file(fd);
        if (empty && file_delete(path.c_str()) == 0) LogLine("Removed the empty reserved name <%s>", path.c_str());
        own_copies.Release(path);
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

// Before the job is reported complete with a manifest: every file must have
// an entry for every destination.  Gives the first task whose entry is
// missing, or the task count.
size_t Worker::FirstWithoutEntries() {
    kr_vector<BGTConsolidateTaskDescr>& tasks = job->Tasks();
    if (!keep_entries) return tasks.count();
    for (size_t i = 0; i < tasks.count(); ++i) {
        std::string dest[3];
        if (Destinations(tasks[i], dest) != 0) return i;
        std::string rel = RelativePath(dest[0]);
        for (size_t k = 0; k < folders.size(); ++k) {
            if (!entries[k].Has(rel)) {
                LogLine("Manifest entry is missing for file <%s> in %s", tasks[i].path, folders[k].c_str());
                return i;
            }
        }
    }
    return tasks.count();
}

void Worker::Completed() {
    status_writer.Wait();
    if (EntriesLost()) return;
    kr_vector<BGTConsolidateTaskDescr>& tasks = job->Tasks();
    bool intact = RootsIntact();
    size_t missing = intact ? FirstMissingCopy() : tasks.count();
    if (intact && missing == tasks.count()) missing = FirstWithoutEntries();
    if (!intact || missing < tasks.count()) {
        if (missing < tasks.count()) {
            status->SetResumePoint(tasks[missing].shot_uuid, tasks[missing].path);
            LogLine("Failed to copy file <%s>", tasks[missing].path);
        }
        LogLine("    Error: %s", BGTJobErrorText[BGT_ERR_WRITE_FILE]);
        Failed(BGT_ERR_WRITE_FILE);
        return;
    }
    // ASC MHL has no entry without a digest: with verification only, there
    // is nothing it could list.
    bool manifests = HasEntries() && !(d.mhl == MHL_V2 && d.checksum == CHECKSUM_NONE);
    std::string unwritten;
    std::string written;  // the lists written, each ended by a NUL
    for (size_t k = 0; manifests && k < folders.size(); ++k) {
        const std::vector<BGTMhlEntry>& list = entries[k].list;
        std::string path;
        if (!WriteMhlFile(folders[k].c_str(), list_start, list.data(), list.size(), d.mhl, &owner, &path)) {
            LogLine("Failed to write MHL file into %s", folders[k].c_str());
            if (unwritten.empty()) unwritten = folders[k];
        } else {
            written += path + '\0';
        }
    }
    if (!unwritten.empty()) {
        // A resume copies the last file again and writes every manifest.
        const BGTConsolidateTaskDescr& last = tasks[tasks.count() - 1];
        status->SetResumePoint(last.shot_uuid, last.path);
        std::string text = "Failed to write MHL file into " + unwritten;
        Failed(BGT_ERR_WRITE_FILE, text.c_str());
        return;
    }
    for (const std::string& folder : folders) FlushFolder(folder.c_str());
    // Which lists are this job's (bgthost names them), kept beside the
    // status file before the job is reported complete.
    std::string listed = BGTManifestsPath(*job);
    if (!written.empty() && !listed.empty() && !BgtReplaceFile(listed.c_str(), written.data(), written.size()))
        LogLine("Failed to record the MHL files of job <%s> in %s", job->Id(), listed.c_str());
    status->SetTimestamp(NowStamp());
    status->ClearResumePoint();
    LogLine("Consolidation job completed successfully, id <%s>", LogText(job->Id()).c_str());
    job->WriteStatusFileWithState(BGT_JOB_COMPLETED);
    journal.Close();
    std::string kept = BGTKeptEntriesPath(*job);
    if (!kept.empty()) file_delete(kept.c_str());
    own_copies.Forget();
}

// The job fails with `code`; `text`, when given, is its message in place of
// the code's own.
void Worker::Failed(int32_t code, const char* text) {
    status_writer.Wait();
    status->SetProgress(0.0);
    status->SetError(code, text);
    LogLine("Failed to complete Consolidation job, aborting. id <%s>", LogText(job->Id()).c_str());
    int32_t end = BGT_JOB_ERROR;
    if (group->abort_request.load()) {
        // Aborted as well; the resume point stays on the failed file, so a
        // resume copies it again instead of passing over it.
        end = BGT_JOB_ABORTED;
        LogLine("Aborted Consolidation job on request, id <%s>", LogText(job->Id()).c_str());
    }
    job->WriteStatusFileWithState(end);
}

void Worker::Aborted(size_t next) {
    status_writer.Wait();
    journal.Flush();  // the entries of every task the status names as done
    status->SetProgress(0.0);
    kr_vector<BGTConsolidateTaskDescr>& tasks = job->Tasks();
    if (next < tasks.count())
        status->SetResumePoint(tasks[next].shot_uuid, tasks[next].path);
    else
        status->ClearResumePoint();
    LogLine("Aborted Consolidation job on request, id <%s>", LogText(job->Id()).c_str());
    job->WriteStatusFileWithState(BGT_JOB_ABORTED);
}

void Worker::LogStart() {
    const BGTJobSettings& settings = job->Settings();
    if (backup) {
        LogLine("Started processing new backup media job:");
        LogLine("    Project: %s", settings.project);
    } else {
        LogLine("Started processing new consolidation job:");
        LogLine("    Project: %s", settings.project);
        LogLine("    Construct: %s", d.construct_name);
    }
}

// The destination folders must exist: a missing one is most likely a volume
// that is not mounted, and its mount point is no place to copy to.  False
// when the job failed for it.
bool Worker::PrepareDestinations() {
    roots.resize(folders.size());
    for (size_t k = 0; k < folders.size(); ++k) {
        if (file_copy_root_identify(folders[k].c_str(), &roots[k]) != 0) {
            LogLine("Destination folder is missing or is not a folder: <%s>", folders[k].c_str());
            LogLine("    Error: %s", BGTJobErrorText[BGT_ERR_WRITE_FILE]);
            Failed(BGT_ERR_WRITE_FILE);
            return false;
        }
    }
    return true;
}

// Every task's size and the bytes the job expects to read, and the place of
// each frame file in its sequence (a run of frame files of one shot).
void Worker::MeasureTasks() {
    kr_vector<BGTConsolidateTaskDescr>& tasks = job->Tasks();
    const size_t n = tasks.count();
    uint64_t total = 0;
    for (BGTConsolidateTaskDescr& t : tasks) {
        t.size = file_size(t.path);
        if (t.size > 0) total += static_cast<uint64_t>(t.size);
    }
    ctx.bytes_expected = total * factor;
    first.assign(n, 0);
    last.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
        if (!tasks[i].frame_file) continue;
        first[i] = i == 0 || !tasks[i - 1].frame_file || strcmp(tasks[i - 1].shot_uuid, tasks[i].shot_uuid) != 0;
        last[i] = i + 1 == n || !tasks[i + 1].frame_file || strcmp(tasks[i + 1].shot_uuid, tasks[i].shot_uuid) != 0;
    }
}

// A resume point inside a frame sequence moves back to its first frame, so
// the sequence's digest covers every frame; the entries kept by an earlier
// run are taken up when the job resumes, and dropped when it starts afresh.
void Worker::PrepareResume() {
    kr_vector<BGTConsolidateTaskDescr>& tasks = job->Tasks();
    const size_t n = tasks.count();
    size_t resume = 0;
    while (resume < n && tasks[resume].state != BGT_JOB_WAITING) ++resume;
    if (resume < n && tasks[resume].frame_file && !first[resume]) {
        size_t s = resume;
        while (s > 0 && !first[s]) --s;
        for (size_t k = s; k < resume; ++k) tasks[k].state = tasks[resume].state;
        resume = s;
    }
    own_copies.Load(BGTOwnCopiesPath(*job));
    // The lists of an earlier completion are no longer this run's.
    std::string listed = BGTManifestsPath(*job);
    if (!listed.empty()) file_delete(listed.c_str());
    if (!keep_entries) return;
    if (resume > 0) {
        std::vector<KeptEntry> kept;
        journal.Resume(BGTKeptEntriesPath(*job), &list_start, &kept);
        for (const KeptEntry& e : kept) Index(e);
    } else {
        journal.Discard(BGTKeptEntriesPath(*job));
    }
}

// Where task `i` goes and what it is: its size as the copy will find it,
// its destination paths, and whether it repeats an earlier task's source.
void Worker::LocateTask(size_t i, TaskRun* r) {
    kr_vector<BGTConsolidateTaskDescr>& tasks = job->Tasks();
    BGTConsolidateTaskDescr& t = tasks[i];
    r->i = i;
    r->t = &t;
    // The source may have changed since the job started; the copy must find
    // it as it is now, and the same at its end.
    if (t.state == BGT_JOB_WAITING) {
        r->source = StatSource(t.path);
        if (r->source.known) t.size = r->source.size;
    }
    r->size = t.size > 0 ? static_cast<uint64_t>(t.size) : 0;
    if (t.frame_file) sequence_size = first[i] ? r->size : sequence_size + r->size;
    r->result = Destinations(t, r->dest);
    if (backup) return;
    auto found = seen.find(t.path);
    if (found == seen.end()) {
        seen.emplace(t.path, i);
    } else if (r->result == 0 && file_exists(r->dest[0].c_str())) {
        r->repeat = true;
        r->repeat_of = found->second;
    }
}

void Worker::StartTask(TaskRun* r) {
    status->SetState(BGT_JOB_PROCESSING);
    status->SetTimestamp(NowStamp());
    status->SetError(BGT_ERR_NONE, nullptr);
    r->t->state = BGT_JOB_PROCESSING;
    ctx.single_pass = backup || (first[r->i] && last[r->i]);
    if (d.relink && first[r->i]) relink_path = r->dest[0];
}

// A repeated source is not copied again: it takes the earlier task's digest.
void Worker::TakeRepeat(TaskRun* r) {
    r->t->checksum = job->Tasks()[r->repeat_of].checksum;
    Progress(r->size * factor);
    if (last[r->i] && ctx.single_pass) sequence_checksum = r->t->checksum;
}

// The destinations the file is copied to.  A file already at a destination
// path is copied over only when this job put it there (an earlier run's
// copy); any other is never replaced.  With skip one of the source's size is
// left out, as skip asks; one holding the source's bytes is taken as the
// copy; any other fails the file: the destination file already exists.
void Worker::ChooseCopyList(TaskRun* r) {
    const BGTConsolidateTaskDescr& t = *r->t;
    for (size_t k = 0; k < folders.size(); ++k) {
        const std::string& dest = r->dest[k];
        std::error_code ec;
        std::filesystem::file_status st = std::filesystem::symlink_status(dest, ec);
        // A free name, or a folder in the way (the copy names that failure).
        if (!std::filesystem::exists(st) || std::filesystem::is_directory(st)) {
            r->copy_list.push_back(dest);
            continue;
        }
        // A pipe, socket or device is no file of anyone's to take or skip.
        if (!std::filesystem::is_regular_file(st) && !std::filesystem::is_symlink(st)) {
            LogLine("Destination path is taken by something that is not a file: <%s>", dest.c_str());
            r->failure_text = std::string(BGTJobErrorText[BGT_ERR_DESTINATION_EXISTS]) + ": " + dest;
            r->result = KR_COPY_DEST_EXISTS;
            r->copy_list.clear();
            return;
        }
        if (d.skip && file_size(dest.c_str()) == t.size) continue;
        if (own_copies.Has(dest)) {
            r->may_replace |= 1u << r->copy_list.size();
            r->copy_list.push_back(dest);
            continue;
        }
        if (file_size(dest.c_str()) == t.size && SameContent(t.path, dest.c_str())) {
            r->accepted[k] = true;
            continue;
        }
        ExistsInTheWay(r, dest);
        return;
    }
}

// Fails the file for `dest`, which holds a file that is not its copy.
void Worker::ExistsInTheWay(TaskRun* r, const std::string& dest) {
    LogLine("Destination file already exists and differs from its source: <%s>", dest.c_str());
    r->failure_text = std::string(BGTJobErrorText[BGT_ERR_DESTINATION_EXISTS]) + ": " + dest;
    r->result = KR_COPY_DEST_EXISTS;
    r->copy_list.clear();
}

bool Worker::InCopyList(const TaskRun& r, size_t k) const {
    return std::find(r.copy_list.begin(), r.copy_list.end(), r.dest[k]) != r.copy_list.end();
}

// Copies the source to the copy list in one pass, feeding the digest's state
// 1 (and the sequence's state 2) when hashing.  With nothing to copy the
// source is still read when what skip left out must be checked against it,
// or else the first destination gives the digest.
void Worker::CopyFile(TaskRun* r) {
    BGTConsolidateTaskDescr& t = *r->t;
    std::vector<const char*> list;
    std::vector<file_copy_root> list_roots;
    for (size_t k = 0; k < folders.size(); ++k) {
        if (!InCopyList(*r, k)) continue;
        list.push_back(r->dest[k].c_str());
        list_roots.push_back(roots[k]);
    }
    list.push_back(nullptr);
    bool read_source = false;
    if (hashing) {
        ResetState(&ctx, kind, 1);
        if (first[r->i] && !ctx.single_pass) ResetState(&ctx, kind, 2);
    }
    if (!r->copy_list.empty()) {
        // The copies are put in place when the task is recorded; their flush
        // goes on meanwhile.
        r->result = file_copy_into_start_for(&owner, t.path, list.data(), list_roots.data(), &r->bytes_read,
                                             hashing ? CallbackFor(kind) : UpdateCopyProgress, &ctx, &r->pending);
        read_source = true;
    } else if (hashing && (d.secure || !d.skip)) {
        // Nothing to copy: the source gives the digest (what skip did not
        // leave out was found to hold its bytes).
        r->result = ReadInto(t.path, kind, &r->bytes_read);
        read_source = true;
    } else if (hashing && d.checksum != CHECKSUM_NONE) {
        r->result = ReadInto(r->dest[0].c_str(), kind);
    } else {
        Progress(r->size * factor);
    }
    r->read_source = read_source;
    if (r->result == 0 && read_source && SourceChanged(r->source, t.path, r->bytes_read)) {
        LogLine("Source file changed while it was copied: <%s>", t.path);
        r->failure_text = "Source file changed during the copy";
        r->result = BGT_COPY_SOURCE_CHANGED;
        r->Discard();
    }
    if (!hashing) return;
    FinishState(&ctx, kind, 1, d.checksum, &t.checksum);
    if (last[r->i] && !ctx.single_pass) FinishState(&ctx, kind, 2, d.checksum, &sequence_checksum);
    else if (last[r->i]) sequence_checksum = t.checksum;
    for (BGTChecksumRecord& h : r->held) h = t.checksum;
}

// The digest of what each destination holds: the copies have the source's;
// a file left out by skip is read there (state 1 read the first destination
// when nothing else was).  With verification such a file must match the
// source.
void Worker::CheckSkipped(TaskRun* r) {
    if (!keep_entries && !d.secure) return;
    for (size_t k = 0; r->result == 0 && k < folders.size(); ++k) {
        if (InCopyList(*r, k) || r->accepted[k] || (k == 0 && !r->read_source)) continue;
        r->result = ReadDigest(r->dest[k], kind, d.checksum, &r->held[k]);
        if (r->result == 0 && d.secure && !SameDigest(kind, r->held[k], r->t->checksum)) {
            LogLine("File left out by skip differs from its source: <%s>", r->dest[k].c_str());
            r->failure_text = "Existing file differs from its source: " + r->dest[k];
            r->result = BGT_COPY_CHECKSUM_MISMATCH;
        }
    }
}

// Reads every copy back and compares it with the source's digest.
void Worker::VerifyFile(TaskRun* r) {
    if (r->result != 0 || !d.secure || !r->copied) return;
    ctx.single_pass = 1;
    r->result = VerifyCopies(readers, r->copy_list, kind, d.checksum, r->t->checksum);
    Progress(r->size * (factor > 1 ? factor - 1 : 0));
}

// Keeps the file's manifest entries: one record for every destination, or
// one each when their digests differ.
void Worker::RecordFile(TaskRun* r) {
    std::string rel = RelativePath(r->dest[0]);
    if (r->result != 0 || d.mhl == MHL_NONE || rel.empty()) return;
    BGTMhlEntry e;
    e.relative_path = rel;
    e.size = r->size;
    e.checksum_type = d.checksum;
    e.checksum = BGTChecksumText(r->held[0]);
    std::vector<KeptEntry> records = {KeptEntry{kAllDestinations, e}};
    for (size_t k = 1; k < folders.size(); ++k) {
        if (BGTChecksumText(r->held[k]) == e.checksum) continue;
        records.clear();
        for (size_t j = 0; j < folders.size(); ++j) {
            e.checksum = BGTChecksumText(r->held[j]);
            records.push_back(KeptEntry{static_cast<int>(j), e});
        }
        break;
    }
    if (!AddEntries(records)) r->result = KR_COPY_WRITE;
}

// Init XML files for the host: the checksum (and relink path) of a finished
// frame sequence, and the relink path of an audio file.
void Worker::WriteInitXml(TaskRun* r) {
    if (r->result != 0 || backup) return;
    const BGTJobSettings& settings = job->Settings();
    const BGTConsolidateTaskDescr& t = *r->t;
    if (t.frame_file && last[r->i] && (d.relink || d.checksum != CHECKSUM_NONE)) {
        char size_text[32];
        snprintf(size_text, sizeof size_text, "%" PRIu64, r->sequence_size);
        bool with_checksum = d.checksum != CHECKSUM_NONE;
        if (!WriteInitXmlChecksums(settings.project_path, t.shot_uuid,
                                   d.relink ? (first[r->i] ? r->dest[0].c_str() : r->relink_path.c_str()) : nullptr,
                                   with_checksum ? &r->sequence_checksum : nullptr, with_checksum ? size_text : nullptr,
                                   &owner))
            r->result = BGT_COPY_INIT_XML;
    }
    if (r->result == 0 && d.relink && t.audio_file) {
        if (!WriteInitXmlRelinkAudio(settings.project_path, t.shot_uuid, r->dest[0].c_str(), &owner))
            r->result = BGT_COPY_INIT_XML;
    }
}

// The task's result: completed, or failed with its copies deleted and the
// job failed.  Then the job goes on (the status file names this task as
// done), is aborted on request, or completes after its last task.  True
// when the job has ended.
bool Worker::FinishTask(TaskRun* r, bool next_copied) {
    BGTConsolidateTaskDescr& t = *r->t;
    // A destination that went away during the task (a volume unmounted)
    // takes the task's copies with it, whatever the task itself saw.
    if (!RootsIntact()) r->result = KR_COPY_WRITE;

    if (r->result != 0) {
        status_writer.Wait();
        int32_t code = BGTCopyResultToError(r->result);
        t.state = BGT_JOB_ERROR;
        t.error = code;
        LogLine("Failed to copy file <%s>", t.path);
        LogLine("    Error: %s", BGTJobErrorText[BGTJobErrorChecked(code)]);
        const char* text = r->failure_text.empty() ? nullptr : r->failure_text.c_str();
        status->SetError(code, text);
        status->SetResumePoint(t.shot_uuid, t.path);
        // Only what this task put in place goes: a file that was at a
        // destination before stays as it was.
        if (r->placed)
            for (const std::string& p : r->copy_list) file_delete(p.c_str());
        Failed(code, text);
        return true;
    }
    t.state = BGT_JOB_COMPLETED;
    t.error = BGT_ERR_NONE;
    LogLine(d.secure ? "Copied and verified file <%s>" : "Copied file <%s>", t.path);
    status->SetError(BGT_ERR_NONE, nullptr);

    if (r->i + 1 == job->Tasks().count()) {
        Completed();
        return true;
    }
    // The job stops after the file being copied: when the next file's copy
    // is written already, that is the next one, and it ends the job.
    if (group->abort_request.load() && !next_copied) {
        SyncFolders(r->copy_list);
        Aborted(r->i + 1);
        return true;
    }
    status->SetState(BGT_JOB_PROCESSING);
    status->SetTimestamp(NowStamp());
    // The status file is flushed to the device (and with it the log of the
    // file system: the renames of this task's copies and the journal's
    // record, written to the device before).  A rename lost all the same is
    // found before the job is reported complete.  The write goes on while
    // the next files are copied.
    status_writer.Record(r->i, t.shot_uuid, t.path, keep_entries ? journal.FlushHandle() : -1);
    return false;
}

// A task recorded before lost its manifest entries (the journal could not
// be flushed): the job fails, to be resumed at the first such task.  True
// when it did.
bool Worker::EntriesLost() {
    size_t first = 0;
    if (!status_writer.Lost(&first)) return false;
    status_writer.Wait();
    status_writer.Lost(&first);
    kr_vector<BGTConsolidateTaskDescr>& tasks = job->Tasks();
    LogLine("Failed to keep the manifest entries of job <%s>", job->Id());
    if (first < tasks.count()) {
        status->SetResumePoint(tasks[first].shot_uuid, tasks[first].path);
        LogLine("Failed to copy file <%s>", tasks[first].path);
    }
    LogLine("    Error: %s", BGTJobErrorText[BGT_ERR_WRITE_FILE]);
    Failed(BGT_ERR_WRITE_FILE);
    return true;
}

// Puts the task's copies in place once they are flushed.  A free name that
// another job (a card of the same name copied at the same time) filled with
// the very same bytes meanwhile keeps that file: it is the copy, as one found
// there before would be.
void Worker::PlaceCopies(TaskRun* r) {
    if (!r->pending) return;
    file_copy_pending* pending = r->pending;
    r->pending = nullptr;
    unsigned found_there = 0;
    r->result = file_copy_finish_new(pending, r->may_replace, &found_there);
    if (r->result == 0 && found_there) {
        std::vector<std::string> placed;
        for (size_t i = 0; i < r->copy_list.size(); ++i) {
            if (!((found_there >> i) & 1u)) {
                placed.push_back(r->copy_list[i]);
                continue;
            }
            for (size_t k = 0; k < folders.size(); ++k)
                if (r->dest[k] == r->copy_list[i]) r->accepted[k] = true;
        }
        r->copy_list.swap(placed);
    }
    r->placed = r->result == 0;
    if (r->placed) own_copies.Add(r->copy_list);
    r->copied = hashing && r->placed;
    if (r->result == KR_COPY_DEST_EXISTS) {
        // Another writer put a file at a free name while the copy was made.
        for (size_t i = 0; i < r->copy_list.size(); ++i) {
            if (!((r->may_replace >> i) & 1u) && file_exists(r->copy_list[i].c_str())) {
                ExistsInTheWay(r, r->copy_list[i]);
                break;
            }
        }
        r->result = KR_COPY_DEST_EXISTS;
    }
}

// The first part of a task: its copies are written (and being flushed), or
// it is a repeat or was done before.  False when there is nothing more to
// do for it (done before this run).
bool Worker::BeginTask(size_t i, TaskRun* r) {
    LocateTask(i, r);
    if (r->t->state != BGT_JOB_WAITING) {
        // Done before this run: counted, nothing else.
        Progress(r->size * factor);
        return false;
    }
    StartTask(r);
    if (r->result == 0 && r->repeat) {
        TakeRepeat(r);
    } else if (r->result == 0) {
        ChooseCopyList(r);
        if (r->result == 0) CopyFile(r);
    }
    r->sequence_size = sequence_size;
    r->relink_path = relink_path;
    r->sequence_checksum = sequence_checksum;
    return true;
}

// The rest of a task, in task order: the copies go in place, are checked
// and recorded.  `next_copied`: the next task's copy is written already.
// True when the job has ended with it.
bool Worker::EndTask(TaskRun* r, bool next_copied) {
    if (EntriesLost()) {
        Withdraw(r);
        return true;
    }
    if (r->result == 0 && !r->repeat) {
        PlaceCopies(r);
        if (hashing) {
            CheckSkipped(r);
            VerifyFile(r);
            RecordFile(r);
        }
    }
    WriteInitXml(r);
    return FinishTask(r, next_copied);
}

// A task begun but not to be finished (the job ended before it): its
// copies are removed and it waits for a resume.
void Worker::Withdraw(TaskRun* r) {
    r->Discard();
    r->t->state = BGT_JOB_WAITING;
}

// Task `i` may begin before the tasks begun have ended, unless it depends
// on what one of them puts in place: the same source (a repeat looks for
// the earlier copy) or a destination path in common.
bool Worker::MustWaitFor(size_t i, const std::deque<std::unique_ptr<TaskRun>>& begun) {
    const BGTConsolidateTaskDescr& t = job->Tasks()[i];
    if (begun.empty() || t.state != BGT_JOB_WAITING) return false;
    if (!backup && seen.count(t.path)) return true;
    std::string dest[3];
    if (Destinations(t, dest) != 0) return false;
    for (const std::unique_ptr<TaskRun>& before : begun)
        for (size_t k = 0; k < folders.size(); ++k)
            for (size_t j = 0; j < folders.size(); ++j)
                if (dest[k] == before->dest[j]) return true;
    return false;
}

void Worker::Run() {
    LogStart();
    mp_schedule_low();
    if (!PrepareDestinations()) return;
    MeasureTasks();
    PrepareResume();
    RemoveStaleTemporaries();
    ClearReservations();
    const size_t n = job->Tasks().count();
    // Tasks overlap: the next files are copied while the copies of those
    // before are flushed, and each is put in place and recorded in task
    // order, so the device is kept busy and one flush of the file system
    // serves several files.
    std::deque<std::unique_ptr<TaskRun>> begun;
    bool ended = false;
    // Ends the oldest task begun; `true` when the job has ended with it.
    auto end_oldest = [&] {
        std::unique_ptr<TaskRun> r = std::move(begun.front());
        begun.pop_front();
        return EndTask(r.get(), !begun.empty());
    };
    for (size_t i = 0; i < n && !ended; ++i) {
        // On an abort request no other task begins; those begun end.
        if (!begun.empty() && group->abort_request.load()) break;
        if (MustWaitFor(i, begun)) {
            while (!begun.empty() && !ended) ended = end_oldest();
            if (ended) break;
        }
        std::unique_ptr<TaskRun> r(new TaskRun);
        if (!BeginTask(i, r.get())) continue;
        const bool failed = r->result != 0;
        begun.push_back(std::move(r));
        // A task that failed ends the job: nothing else begins.
        while (!ended && !begun.empty() && (begun.size() >= kTasksInFlight || failed)) ended = end_oldest();
    }
    while (!ended && !begun.empty()) ended = end_oldest();
    // The job ended before these: their copies go, and they wait for a resume.
    for (std::unique_ptr<TaskRun>& r : begun) Withdraw(r.get());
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
        case -23: return BGT_ERR_READ_FILE;
        default: return BGT_ERR_GENERIC;  // -14 to -19 and anything else
    }
}

namespace {

// A file beside the job's status file, named as it with `extension` in
// place of ".stat".
std::string BesideStatusFile(const BGTJob& job, const char* extension) {
    std::string stat = job.StatusFilePath();
    if (stat.size() < 5 || stat.compare(stat.size() - 5, 5, ".stat") != 0) return std::string();
    return stat.substr(0, stat.size() - 5) + extension;
}

}  // namespace

std::string BGTKeptEntriesPath(const BGTJob& job) { return BesideStatusFile(job, ".entries"); }

std::string BGTOwnCopiesPath(const BGTJob& job) { return BesideStatusFile(job, ".copies"); }

std::string BGTManifestsPath(const BGTJob& job) { return BesideStatusFile(job, ".manifests"); }

std::string BGTJobTag(const BGTJob& job) {
    const std::string key = job.StatusFilePath()[0] ? job.StatusFilePath() : job.Id();
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : key) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char text[20];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

int ConsolidateWorker(void* argument) {
    BGTWorkerGroup* group = static_cast<BGTWorkerGroup*>(argument);
    const BGTWake* wake = group->wake;
    {
        Worker worker(group, static_cast<ConsolidateJob*>(group->job));
        worker.Run();
    }
    // The last touch of the record: from here on it and the job may be
    // freed or restarted.
    group->abort_request.store(0);
    group->running.store(0);
    if (wake) wake->Notify();
    return 0;
}
