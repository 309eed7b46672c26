// Synchronisation of a render cache folder with a container: the emulator
// holds the container; the scripted server gives the failures.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utime.h>

#include <libxml/parser.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <chrono>
#include <functional>
#include <thread>

#include "../publish/rewrite.h"
#include "render_sync.h"
#include "sync_fixture.h"

using namespace synctest;

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(new Environment);

struct Record {
    uint64_t modified;
    int64_t size;
    bool operator==(const Record&) const = default;
};

std::map<std::string, Record> sync_records(const std::string& folder) {
    kr_vector<ft_entry> list;
    EXPECT_TRUE(ReadSyncFile((folder + "/sync.xml").c_str(), list));
    std::map<std::string, Record> out;
    for (const ft_entry& e : list) out[e.name] = {e.modified, e.size};
    return out;
}

// What the folder holds, as sync.xml should record it.
Record on_disk(const std::string& path) {
    return {file_get_modified_ts(path.c_str()), file_size(path.c_str())};
}

// While alive, the calling thread obeys file permissions even when the
// process runs as root (the folder checks of the kernel are bypassed by two
// capabilities, which are dropped from this thread only and restored after).
class PermissionsEnforced {
public:
    PermissionsEnforced() {
        if (geteuid() != 0) return;
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (syscall(SYS_capget, &header_, saved_) != 0) throw std::runtime_error("capget");
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) reduced[cap / 32].effective &= ~(1u << (cap % 32));
        if (syscall(SYS_capset, &header_, reduced) != 0) throw std::runtime_error("capset");
        active_ = true;
    }
    ~PermissionsEnforced() {
        if (active_) syscall(SYS_capset, &header_, saved_);
    }

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

// No log line carries a control byte or a line or paragraph separator, and
// every line is valid UTF-8: every outside text is cleaned.
void expect_log_lines_clean() {
    for (const auto& l : log_lines()) {
        for (unsigned char c : l) EXPECT_FALSE(c < 0x20 || c == 0x7F) << "control byte in: " << l;
        for (const char* bad : {"\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"})
            EXPECT_EQ(l.find(bad), std::string::npos) << "line break in: " << l;
        EXPECT_NE(xmlCheckUTF8(reinterpret_cast<const xmlChar*>(l.c_str())), 0) << "not UTF-8: " << l;
    }
}

class Sync : public Emulator {
protected:
    void SetUp() override {
        Emulator::SetUp();
        cache_ = work_ + "/cache";
        fs::create_directories(cache_);
    }
    int32_t run(int64_t quota_mb = 1000) { return run_at(sas_, quota_mb); }
    // A run against the container at `sas_url`, with the job's abort flag
    // at `abort` from the start.
    int32_t run_at(const std::string& sas_url, int64_t quota_mb = 1000, unsigned char abort = 0) {
        clear_log();
        SyncPublicationArgs args;
        args.cache_folder = cache_;
        args.sas_url = sas_url;
        args.blob_prefix = "pub";
        args.publication_id = "P-42";
        args.quota_mb = quota_mb;
        abort_flag_ = abort;
        return SyncPublication(args, &status_, &abort_flag_);
    }
    void put(const std::string& name, const std::string& data) { write_file(cache_ + "/" + name, data); }
    std::set<std::string> uploads() {
        std::set<std::string> out;
        for (const auto& l : logged_after("Uploading: ")) out.insert(l.substr(0, l.find(" (")));
        return out;
    }
    std::set<std::string> deletes() {
        auto d = logged_after("Deleting remote file (not in publication anymore): ");
        return {d.begin(), d.end()};
    }
    std::string cache_;
    BGTJobStatus status_;
    unsigned char abort_flag_ = 0;
};

TEST_F(Sync, NewChangedUnchangedAndDeletedFiles) {
    std::map<std::string, std::string> content = {
        {"poster.jpg", random_bytes(5000, 1)},
        {"a.mov", random_bytes(2 * 1048576 + 77, 2)},  // three blocks
        {"b.txt", "first version"},
        {"empty.bin", ""},
    };
    for (const auto& [n, d] : content) put(n, d);
    put("post.xml", "<post/>");
    put("publish.log", "log");
    // Blobs the folder no longer has: one in a deeper folder named like a
    // file is no file's blob either (that would be a file "sub\a.mov").
    for (const char* b : {"pub/old.mov", "pub/sub/z.mov", "pub/sub/a.mov", "elsewhere/old.mov"})
        peers::run({"put", port_, g_ca, container_, b});

    EXPECT_EQ(run(), 0);
    EXPECT_EQ(uploads(), (std::set<std::string>{"poster.jpg", "a.mov", "b.txt"}));
    EXPECT_EQ(deletes(), (std::set<std::string>{"pub/old.mov", "pub/sub/z.mov", "pub/sub/a.mov"}));
    EXPECT_TRUE(logged("Files to update/upload: 4 (" +
                       std::to_string(5000 + 2 * 1048576 + 77 + 13) + " bytes in total)"));  // the empty file counts
    EXPECT_EQ(status_.GetProgress(), 1.0);
    EXPECT_EQ(status_.GetError(), 0);
    std::map<std::string, std::string> remote = blobs();
    std::set<std::string> names;
    for (const auto& [n, e] : remote) names.insert(n);
    EXPECT_EQ(names, (std::set<std::string>{"pub/poster.jpg", "pub/a.mov", "pub/b.txt", "elsewhere/old.mov"}));
    for (const char* n : {"poster.jpg", "a.mov", "b.txt"}) {
        json info;
        EXPECT_EQ(download(std::string("pub/") + n, &info), content[n]) << n;
        EXPECT_EQ(info["metadata"]["pubid"], "P-42");
    }
    std::map<std::string, Record> expected;
    for (const char* n : {"poster.jpg", "a.mov", "b.txt"}) expected[n] = on_disk(cache_ + "/" + n);
    EXPECT_EQ(sync_records(cache_), expected);
    std::string xml = read_file(cache_ + "/sync.xml");
    EXPECT_NE(xml.find("encoding=\"UTF-8\""), std::string::npos);
    EXPECT_NE(xml.find("\n\t<file>"), std::string::npos);
    EXPECT_FALSE(fs::exists(cache_ + "/sync.xml.tmp"));

    // Nothing changed: nothing is sent again.
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(logged("No need to upload files, we're completely up to date"));
    EXPECT_TRUE(uploads().empty());
    EXPECT_EQ(blobs(), remote);  // same ETags: no blob was written
    EXPECT_EQ(status_.GetProgress(), 1.0);

    // b.txt changes, c.jpg is new, poster.jpg leaves the folder, and a.mov is
    // recorded as sent but its blob went missing.
    put("b.txt", "second, longer version");
    struct utimbuf t = {1000000000, 1000000000};
    utime((cache_ + "/b.txt").c_str(), &t);
    put("c.jpg", random_bytes(1048576, 3));
    fs::remove(cache_ + "/poster.jpg");
    ASSERT_FALSE(api_->DeleteBlob("pub/a.mov", "").failed);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(uploads(), (std::set<std::string>{"a.mov", "b.txt", "c.jpg"}));
    EXPECT_EQ(deletes(), (std::set<std::string>{"pub/poster.jpg"}));
    EXPECT_EQ(download("pub/b.txt"), "second, longer version");
    expected.clear();
    for (const char* n : {"a.mov", "b.txt", "c.jpg"}) expected[n] = on_disk(cache_ + "/" + n);
    EXPECT_EQ(sync_records(cache_), expected);
    EXPECT_EQ(expected["b.txt"].modified, 1000000000ull * 1000000000ull);
}

// A cache folder that cannot be listed completely must never be taken as
// empty: that would delete every blob of the publication.
TEST_F(Sync, AnUnreadableCacheFolderFailsBeforeAnythingIsDeleted) {
    put("a.mov", random_bytes(3000, 4));
    put("b.mov", random_bytes(4000, 5));
    ASSERT_EQ(run(), 0);
    const std::map<std::string, std::string> remote = blobs();
    ASSERT_EQ(remote.size(), 2u);
    const std::string sync_xml = read_file(cache_ + "/sync.xml");
    struct Case {
        const char* what;
        int mode;  // -1: the folder is missing
    } cases[] = {{"names not listable", 0333}, {"entries not examinable", 0666}, {"folder missing", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string moved = work_ + "/moved";
        if (c.mode < 0) fs::rename(cache_, moved);
        else chmod(cache_.c_str(), static_cast<mode_t>(c.mode));
        int32_t result;
        {
            PermissionsEnforced enforced;
            result = run();
        }
        if (c.mode < 0) fs::rename(moved, cache_);
        else chmod(cache_.c_str(), 0755);
        EXPECT_EQ(result, BGT_ERR_UPLOAD);
        EXPECT_EQ(status_.GetError(), BGT_ERR_UPLOAD);
        EXPECT_TRUE(deletes().empty());
        EXPECT_TRUE(uploads().empty());
        EXPECT_TRUE(logged("Failed to list the render cache folder: " + cache_));
        EXPECT_TRUE(logged("Error encountered. Not all files might be transferred successfully."));
        EXPECT_EQ(blobs(), remote);
        EXPECT_EQ(read_file(cache_ + "/sync.xml"), sync_xml);
    }
}

// The platform's one folder separator is '/': any other byte, the backslash
// included, belongs to the file name.  (The storage service stores a
// backslash of a blob name as '/'.)
TEST_F(Sync, FileNamesWithABackslashArePublishedWhole) {
    const std::string name = "take\\2.mov", blob = "pub/take/2.mov";
    put(name, random_bytes(1048576 + 5, 9));
    put("other.mov", "another file");
    EXPECT_EQ(run(), 0) << ::testing::PrintToString(log_lines());
    EXPECT_EQ(uploads(), (std::set<std::string>{name, "other.mov"}));
    EXPECT_EQ(download(blob), read_file(cache_ + "/" + name));
    EXPECT_EQ(sync_records(cache_).count(name), 1u);
    const std::map<std::string, std::string> remote = blobs();
    EXPECT_EQ(remote.size(), 2u);

    // Nothing changed: nothing is sent or deleted.
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(uploads().empty());
    EXPECT_TRUE(deletes().empty());
    EXPECT_EQ(blobs(), remote);

    // The file leaves the folder: its own blob goes, nothing else.
    fs::remove(cache_ + "/" + name);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(deletes(), (std::set<std::string>{blob}));
    EXPECT_EQ(blobs().count("pub/other.mov"), 1u);
    EXPECT_EQ(blobs().count(blob), 0u);
}

// Each committed file is journalled beside sync.xml as it arrives, so a run
// that never got to write sync.xml (cut short, or its write failed) loses
// none of them: the next run takes them as recorded.
TEST_F(Sync, CommittedFilesSurviveARunThatCouldNotWriteTheFileTable) {
    put("a.mov", random_bytes(2048, 11));
    put("b.mov", random_bytes(1048576 + 3, 12));
    fs::create_directories(cache_ + "/sync.xml.tmp");  // every write of sync.xml fails
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(uploads(), (std::set<std::string>{"a.mov", "b.mov"}));
    EXPECT_FALSE(fs::exists(cache_ + "/sync.xml"));
    ASSERT_TRUE(fs::exists(cache_ + "/sync.xml.journal"));

    fs::remove(cache_ + "/sync.xml.tmp");
    // A record cut by the end of the process is passed over.
    std::ofstream(cache_ + "/sync.xml.journal", std::ios::app) << "18f0cf 20";
    const std::map<std::string, std::string> remote = blobs();
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(uploads().empty());
    EXPECT_TRUE(logged("No need to upload files, we're completely up to date"));
    EXPECT_EQ(blobs(), remote);
    EXPECT_FALSE(fs::exists(cache_ + "/sync.xml.journal"));
    std::map<std::string, Record> expected;
    for (const char* n : {"a.mov", "b.mov"}) expected[n] = on_disk(cache_ + "/" + n);
    EXPECT_EQ(sync_records(cache_), expected);
}

TEST_F(Sync, AFileTableThatDoesNotParseIsDeletedAndEverythingIsSent) {
    put("a.jpg", "aaa");
    put("b.jpg", "bbb");
    EXPECT_EQ(run(), 0);
    write_file(cache_ + "/sync.xml", "<publish><file>");
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(uploads(), (std::set<std::string>{"a.jpg", "b.jpg"}));
    EXPECT_EQ(sync_records(cache_).size(), 2u);
}

TEST_F(Sync, FileTableNamesThatAreNoFileNamesAreIgnored) {
    put("a.jpg", "aaa");
    write_file(cache_ + "/sync.xml",
               "<?xml version=\"1.0\"?><publish id=\"x\">"
               "<file><name filename=\"../a.jpg\"/><attributes modified=\"0\" size=\"3\"/></file>"
               "<file><name filename=\"sub/a.jpg\"/><attributes modified=\"0\" size=\"3\"/></file></publish>");
    kr_vector<ft_entry> list;
    ASSERT_TRUE(ReadSyncFile((cache_ + "/sync.xml").c_str(), list));
    EXPECT_EQ(list.count(), 0u);
}

TEST_F(Sync, QuotaIsCheckedBeforeAnyUpload) {
    struct Case {
        int64_t extra;
        int32_t result;
    } cases[] = {{0, 0}, {1, BGT_ERR_QUOTA}};
    for (const auto& c : cases) {
        fs::remove_all(cache_);
        fs::create_directories(cache_);
        put("a.mov", random_bytes(1048576 - 10, 7));
        put("b.mov", random_bytes(10 + static_cast<size_t>(c.extra), 8));
        EXPECT_EQ(run(1), c.result) << c.extra;  // 1 MiB allowed
        EXPECT_EQ(status_.GetError(), c.result);
        if (c.result) {
            EXPECT_TRUE(uploads().empty());
            EXPECT_TRUE(logged("Not enough free storage to publish. Contact Korvane to increase the Channel quota."));
            EXPECT_TRUE(logged("Error encountered. Not all files might be transferred successfully."));
        } else {
            EXPECT_EQ(uploads().size(), 2u);
        }
        for (const char* b : {"pub/a.mov", "pub/b.mov"}) api_->DeleteBlob(b, "");
    }
}

// A rewrite that keeps the file's size and times is noticed whenever it
// happens: while the file's blocks go up, after its blob was committed but
// before the run ends, and between two runs.  The run that saw it fails and
// records nothing of the file; the next run sends it whole.
class SyncRewrite : public Sync {
protected:
    struct When {
        const char* what;
        const char* held;  // the request whose reply is held for the rewrite; null: between two runs
    };
    void Check(const When& when, unsigned seed);
};

TEST_F(SyncRewrite, WhileTheFirstBlockGoesUp) { Check({"while its first block goes up", "block"}, 400); }
TEST_F(SyncRewrite, AfterTheBlobWasCommitted) { Check({"after its blob was committed", "blocklist"}, 500); }
TEST_F(SyncRewrite, BetweenTwoRuns) { Check({"between two runs", nullptr}, 600); }

void SyncRewrite::Check(const When& when, unsigned seed) {
    const size_t sizes[] = {5000, 2 * 1048576 + 100};  // one block, three blocks
    for (peers::Rewrite kind : {peers::Rewrite::kTruncated, peers::Rewrite::kOverwritten, peers::Rewrite::kReplaced})
        for (size_t size : sizes) {
            SCOPED_TRACE(std::string(when.what) + ", " + peers::RewriteName(kind) + ", " + std::to_string(size));
            const std::string proxy_dir = temp_dir("proxy");
            peers::HoldProxy proxy(proxy_dir, g_dir, std::stoi(port_), "a.mov", when.held ? when.held : "none");
            fs::remove_all(cache_);
            fs::create_directories(cache_);
            const std::string path = cache_ + "/a.mov";
            put("a.mov", random_bytes(size, ++seed));
            std::string content;
            if (when.held) {
                std::atomic<bool> ended{false};
                int32_t result = -1;
                std::thread first([&] {
                    result = run_at(proxy.Via(sas_));
                    ended = true;
                });
                const bool held = proxy.WaitHeld([&] { return ended.load(); });
                if (held) content = peers::RewriteKeepingSizeAndTime(path, kind, ++seed);
                proxy.Release();
                first.join();
                ASSERT_TRUE(held);
                EXPECT_EQ(result, BGT_ERR_UPLOAD) << ::testing::PrintToString(log_lines());
                EXPECT_EQ(status_.GetError(), BGT_ERR_UPLOAD);
                const std::vector<std::string> lines = log_lines();
                EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
                    return l.ends_with("File changed while it was uploaded: " + path);
                })) << ::testing::PrintToString(lines);
                EXPECT_TRUE(logged("Error encountered. Not all files might be transferred successfully."));
                if (fs::exists(cache_ + "/sync.xml")) {
                    EXPECT_EQ(sync_records(cache_).count("a.mov"), 0u);
                }
                EXPECT_FALSE(fs::exists(cache_ + "/sync.xml.journal"));
            } else {
                ASSERT_EQ(run_at(proxy.Via(sas_)), 0) << ::testing::PrintToString(log_lines());
                content = peers::RewriteKeepingSizeAndTime(path, kind, ++seed);
            }
            // The next run sends the file whole, then nothing is left to send.
            EXPECT_EQ(run(), 0) << ::testing::PrintToString(log_lines());
            EXPECT_EQ(uploads(), std::set<std::string>{"a.mov"});
            EXPECT_TRUE(download("pub/a.mov") == content) << "the blob is not the file as it is now";
            EXPECT_EQ(sync_records(cache_), (std::map<std::string, Record>{{"a.mov", on_disk(path)}}));
            EXPECT_EQ(run(), 0);
            EXPECT_TRUE(uploads().empty());
            fs::remove_all(proxy_dir);
        }
}

// File tables and journals written by older versions: without the digest
// of the files' content, or also without their identity and change time;
// and records whose digest is not one.  A file such a record describes with
// its size and modification time is trusted on them, as the version that
// wrote it did: it is not sent, but read once, and its record completed with
// its stamps and digest.  After that a rewrite that keeps size and time is
// still found and sent.
TEST_F(Sync, RecordsWithoutADigestAreDigestedOnceAndNotSent) {
    struct Case {
        const char* what;
        bool journal;
        bool identity;       // the record has identity and change time
        const char* digest;  // the record's digest attribute, or null
    } cases[] = {{"file table without identity", false, false, nullptr},
                 {"file table without digest", false, true, nullptr},
                 {"file table with a digest that is not one", false, true, "12345"},
                 {"file table with a digest that is not hexadecimal", false, false, "0123456789abcdeg"},
                 {"journal without identity", true, false, nullptr},
                 {"journal without digest", true, true, nullptr}};
    unsigned seed = 33;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed + 1));
        fs::remove_all(cache_);
        fs::create_directories(cache_);
        put("a.mov", random_bytes(3000, ++seed));
        put("b c.mov", random_bytes(1048576 + 9, ++seed));
        ASSERT_EQ(run(), 0);
        ASSERT_EQ(uploads().size(), 2u);
        std::string table = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<publish id=\"P-42\">\n";
        std::string journal;
        for (const auto& [name, encoded] : {std::pair<std::string, std::string>{"a.mov", "a.mov"}, {"b c.mov", "b%20c.mov"}}) {
            struct stat st {};
            ASSERT_EQ(stat((cache_ + "/" + name).c_str(), &st), 0);
            const Record r = on_disk(cache_ + "/" + name);
            char modified[32], changed[32];
            std::snprintf(modified, sizeof modified, "%" PRIx64, r.modified);
            std::snprintf(changed, sizeof changed, "%" PRIx64,
                          static_cast<uint64_t>(static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000u +
                                                static_cast<uint64_t>(st.st_ctim.tv_nsec)));
            const std::string identity = std::string(changed) + " " + std::to_string(st.st_dev) + " " +
                                         std::to_string(st.st_ino);
            table += "\t<file>\n\t\t<name filename=\"" + name + "\"/>\n\t\t<attributes modified=\"" + modified +
                     "\" size=\"" + std::to_string(r.size) + "\"";
            if (c.identity)
                table += std::string(" changed=\"") + changed + "\" device=\"" + std::to_string(st.st_dev) +
                         "\" inode=\"" + std::to_string(st.st_ino) + "\"";
            if (c.digest) table += std::string(" digest=\"") + c.digest + "\"";
            table += "/>\n\t</file>\n";
            journal += std::string(modified) + " " + std::to_string(r.size) + " " + (c.identity ? identity + " " : "") +
                       encoded + "\n";
        }
        table += "</publish>\n";
        if (c.journal) {
            fs::remove(cache_ + "/sync.xml");
            write_file(cache_ + "/sync.xml.journal", journal);
        } else {
            write_file(cache_ + "/sync.xml", table);
        }
        const std::map<std::string, std::string> remote = blobs();
        EXPECT_EQ(run(), 0) << ::testing::PrintToString(log_lines());
        EXPECT_TRUE(uploads().empty()) << ::testing::PrintToString(log_lines());
        EXPECT_EQ(blobs(), remote);
        EXPECT_FALSE(fs::exists(cache_ + "/sync.xml.journal"));
        kr_vector<ft_entry> records;
        ASSERT_TRUE(ReadSyncFile((cache_ + "/sync.xml").c_str(), records));
        ASSERT_EQ(records.count(), 2u);
        for (const ft_entry& e : records) EXPECT_TRUE(e.identified && e.has_digest) << e.name;

        // Completed: a rewrite that keeps size and time is found.
        const std::string content = peers::RewriteKeepingSizeAndTime(cache_ + "/b c.mov", peers::Rewrite::kOverwritten, ++seed);
        EXPECT_EQ(run(), 0);
        EXPECT_EQ(uploads(), std::set<std::string>{"b c.mov"});
        EXPECT_TRUE(download("pub/b c.mov") == content);
        EXPECT_EQ(run(), 0);
        EXPECT_TRUE(uploads().empty());
    }
}

// Files whose stamps moved are read for their digests; an abort stops the
// reading: the run ends aborted, having deleted, sent and recorded nothing,
// and the next run reads the files and sends none of them.
TEST_F(Sync, AnAbortStopsTheReadingOfFilesForTheirDigests) {
    put("a.mov", random_bytes(1048576 * 2 + 5, 71));
    put("b.mov", random_bytes(4000, 72));
    ASSERT_EQ(run(), 0);
    const std::map<std::string, std::string> remote = blobs();
    const std::string table = read_file(cache_ + "/sync.xml");
    for (const char* name : {"a.mov", "b.mov"}) ASSERT_EQ(chmod((cache_ + "/" + name).c_str(), 0600), 0);

    EXPECT_EQ(run_at(sas_, 1000, 1), 0);
    EXPECT_TRUE(logged("You can resume the uploads by updating your publication from the Publish dialog, or use the "
                       "Render Queue dialog"));
    EXPECT_TRUE(uploads().empty());
    EXPECT_TRUE(deletes().empty());
    EXPECT_EQ(read_file(cache_ + "/sync.xml"), table);
    EXPECT_EQ(blobs(), remote);

    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(uploads().empty());
    EXPECT_NE(read_file(cache_ + "/sync.xml"), table);
    EXPECT_EQ(blobs(), remote);
}

// A piece of a file name and how the log shows it.
struct NamePiece {
    std::string bytes, shown;
};

// The storage takes only blob names of valid UTF-8 (any other fails every
// request with a 500), and a name with a character that XML cannot carry is
// stored but fails every later listing of the container: such a file is
// refused before anything is sent, the log names it (stray bytes as \xNN),
// the other files are published, and the run ends failed, every time until
// the file is renamed.
TEST_F(Sync, NamesTheStorageCannotHoldAreRefusedAndTheRestIsPublished) {
    const std::vector<NamePiece> invalid = {
        {"\x80", "\\x80"},           {"\xbf", "\\xBF"},           {"\xc0\xaf", "\\xC0\\xAF"},
        {"\xe0\x80\xaf", "\\xE0\\x80\\xAF"}, {"\xed\xa0\x80", "\\xED\\xA0\\x80"},
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"}, {"\xf8\x88\x80\x80\x80", "\\xF8\\x88\\x80\\x80\\x80"},
        {"\xff", "\\xFF"},           {"\xe9", "\\xE9"},           {"\xe2\x82", "\\xE2\\x82"}};
    const std::vector<NamePiece> valid = {{"take", "take"}, {"\xc3\xa9", "\xc3\xa9"}, {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
                                          {"x\\y", "x\\y"}, {"\xf0\x9f\xbf\xbe", "\xf0\x9f\xbf\xbe"}};
    // Refused names: fixed ones, and seeded ones of valid and stray pieces
    // (a stray piece is always followed by an ASCII character, so that it
    // never joins what follows into a valid character).
    std::map<std::string, std::string> bad = {{"\xff.mov", "\\xFF.mov"}, {"caf\xe9.mov", "caf\\xE9.mov"},
                                              {"cut\xe2\x82", "cut\\xE2\\x82"}};
    std::mt19937 rng(4306);
    while (bad.size() < 12) {
        std::string name, shown;
        for (int k = 1 + static_cast<int>(rng() % 3); k > 0; --k) {
            const NamePiece& v = valid[rng() % valid.size()];
            const NamePiece& i = invalid[rng() % invalid.size()];
            name += v.bytes + i.bytes + "_";
            shown += v.shown + i.shown + "_";
        }
        bad[name + ".mov"] = shown + ".mov";
    }
    // Names of valid UTF-8 that no listing could carry.
    const std::map<std::string, std::string> unlisted = {{"\x01" "ctl.mov", " ctl.mov"}, {"x\x1f.mov", "x .mov"},
                                                         {"\xef\xbf\xbe.mov", "\xef\xbf\xbe.mov"},
                                                         {"x\xef\xbf\xbf.mov", "x\xef\xbf\xbf.mov"}};
    // Published names, the unusual ones included.
    const std::vector<std::string> good = {"ok.mov", "\xc2\x85nel.mov", "\xe2\x80\xa8line.mov", "\xe2\x80\xa9para.mov",
                                           "\xf4\x8f\xbf\xbf.mov", "\xf0\x9f\x98\x80.mov", "\xc3\xa9t\xc3\xa9.mov",
                                           "tab\tx.mov", "line\nx.mov", "del\x7f.mov"};
    unsigned seed = 500;
    for (const auto& [name, shown] : bad) put(name, random_bytes(700, ++seed));
    for (const auto& [name, shown] : unlisted) put(name, random_bytes(800, ++seed));
    for (const std::string& name : good) put(name, random_bytes(900, ++seed));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first run" : "second run");
        EXPECT_EQ(run(), BGT_ERR_UPLOAD) << ::testing::PrintToString(log_lines());
        EXPECT_EQ(status_.GetError(), BGT_ERR_UPLOAD);
        std::multiset<std::string> named, expected;
        for (const auto& l : logged_after("File name is not valid UTF-8, not published: ")) named.insert(l);
        for (const auto& [name, shown] : bad) expected.insert(shown);
        EXPECT_EQ(named, expected) << ::testing::PrintToString(log_lines());
        named.clear();
        expected.clear();
        for (const auto& l : logged_after("File name holds a character that the storage cannot list, not published: "))
            named.insert(l);
        for (const auto& [name, shown] : unlisted) expected.insert(shown);
        EXPECT_EQ(named, expected);
        EXPECT_TRUE(logged_after("Failed to upload file: ").empty()) << ::testing::PrintToString(log_lines());
        EXPECT_TRUE(logged("Error encountered. Not all files might be transferred successfully."));
        expect_log_lines_clean();
        std::set<std::string> remote, published;
        for (const auto& [blob, etag] : blobs()) remote.insert(blob);
        for (const std::string& name : good) published.insert("pub/" + name);
        EXPECT_EQ(remote, published);
        std::set<std::string> recorded;
        for (const auto& [name, r] : sync_records(cache_)) recorded.insert(name);
        EXPECT_EQ(recorded, std::set<std::string>(good.begin(), good.end()));
        if (round == 1) {
            EXPECT_TRUE(logged_after("Uploading: ").empty());
        }
    }
    for (const std::string& name : good) EXPECT_TRUE(download("pub/" + name) == read_file(cache_ + "/" + name)) << name;
}

// Against the scripted server: the replies the emulator never gives.
class SyncScripted : public Scripted {};

// A failed block or commit ends the run with the upload error and leaves the
// file unrecorded.
TEST_F(SyncScripted, AFailedUploadIsNeverASuccess) {
    std::vector<json> failing_block = {kEmptyListing};
    for (int i = 0; i < 20; ++i) failing_block.push_back({{"status", 500}});
    std::vector<json> failing_commit = {kEmptyListing, {{"status", 201}}};
    for (int i = 0; i < 20; ++i)
        failing_commit.push_back(xml_reply(400, "<Error><Code>InvalidBlockList</Code><Message>m</Message></Error>"));
    struct Case {
        const char* what;
        std::vector<json> replies;
        const char* code;
    } cases[] = {{"block", failing_block, "500"}, {"commit", failing_commit, "InvalidBlockList"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start(json(c.replies));
        std::string cache = make_cache({{"a.mov", "abc"}});
        EXPECT_EQ(sync(cache), BGT_ERR_UPLOAD);
        EXPECT_EQ(status_->GetError(), BGT_ERR_UPLOAD);
        EXPECT_TRUE(logged("Failed to upload file: " + cache + "/a.mov"));
        EXPECT_TRUE(logged(std::string("Error: ") + c.code));
        EXPECT_TRUE(logged("failed to upload publication"));
        EXPECT_TRUE(logged("Error encountered. Not all files might be transferred successfully."));
        EXPECT_TRUE(logged_after("Processed all files successfully").empty());
        // Nothing recorded: the next run sends the file again.
        kr_vector<ft_entry> list;
        ReadSyncFile((cache + "/sync.xml").c_str(), list);
        EXPECT_EQ(list.count(), 0u);
        Stop();
    }
}

TEST_F(SyncScripted, AListingFailureEndsTheRunBeforeAnything) {
    Start(json::array({xml_reply(403, "<Error><Code>AuthenticationFailed</Code><Message>no</Message></Error>")}));
    std::string cache = make_cache({{"a.mov", "abc"}});
    EXPECT_EQ(sync(cache), BGT_ERR_UPLOAD);
    EXPECT_TRUE(logged("Error: AuthenticationFailed"));
    EXPECT_EQ(request_kinds(), std::vector<std::string>{"GET list"});
}

// A listing whose continuation never ends must end the run, not page forever.
TEST_F(SyncScripted, AListingThatNeverEndsIsAnError) {
    auto page = [](const std::string& marker) {
        return xml_reply(200, "<EnumerationResults><Blobs><Blob><Name>pub/old" + marker +
                                  ".mov</Name></Blob></Blobs><NextMarker>" + marker + "</NextMarker></EnumerationResults>");
    };
    struct Case {
        const char* what;
        std::vector<json> replies;
        size_t requests;
    } cases[] = {
        {"the same marker again", {page("m1"), page("m1"), page("m2")}, 2},
        {"an earlier marker again", {page("m1"), page("m2"), page("m1"), page("m3")}, 3},
        {"more pages than any listing has", {page("m1"), page("m2"), page("m3"), page("m4"), page("m5")}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start(json(c.replies));
        api_->list_page_limit = 3;
        std::string cache = make_cache();
        EXPECT_EQ(sync(cache), BGT_ERR_UPLOAD);
        EXPECT_EQ(request_kinds(), std::vector<std::string>(c.requests, "GET list"));
        EXPECT_TRUE(logged("Error: ListingDoesNotEnd")) << ::testing::PrintToString(log_lines());
        EXPECT_TRUE(logged("Error encountered. Not all files might be transferred successfully."));
        Stop();
    }
}

// Texts of the service (reply headers, blob names) never reach the log with
// their control bytes.
TEST_F(SyncScripted, ServiceTextsReachTheLogBlanked) {
    std::vector<json> replies = {listing_of({"pub/gone&#13;&#10;Fake line.mov"}), {{"status", 202}}};
    for (int i = 0; i < 20; ++i) replies.push_back({{"status", 500}, {"headers", {{"X-Note", "a\tb"}}}});
    Start(json(replies));
    std::string cache = make_cache({{"a.mov", "abc"}});
    EXPECT_EQ(sync(cache), BGT_ERR_UPLOAD);
    EXPECT_TRUE(logged("Deleting remote file (not in publication anymore): pub/gone  Fake line.mov"))
        << ::testing::PrintToString(log_lines());
    EXPECT_FALSE(logged_after("Publish error: 500. Msg: HTTP/1.1 ").empty()) << ::testing::PrintToString(log_lines());
    expect_log_lines_clean();
}

TEST_F(SyncScripted, DeletesOnlyBlobsOfThePublication) {
    Start(json::array({listing_of({"other/old.mov", "pub/old.mov", "pubx/old.mov"}), {{"status", 202}}}));
    std::string cache = make_cache();
    EXPECT_EQ(sync(cache), 0);
    std::vector<json> r = requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1]["line"].get<std::string>().rfind("DELETE /devstoreaccount1/cont/pub/old.mov?", 0), 0u);
    EXPECT_TRUE(logged("No need to upload files, we're completely up to date"));
    EXPECT_EQ(status_->GetProgress(), 1.0);
}

TEST(ScanRenderCache, PosterFirstThenByNameWithoutTheFilesOfThePublication) {
    std::string dir = temp_dir("scan");
    struct Case {
        const char* poster;  // null: none
        std::vector<std::string> expected;
    } cases[] = {
        {"poster", {"poster.jpg", "Poster.JPG", "a.mov", "a\\b.mov", "b.mov"}},
        {"", {"Poster.JPG", "a.mov", "a\\b.mov", "b.mov"}},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const char* n : {"b.mov", "a.mov", "Poster.JPG", "post.xml", "sync.xml", "publish.log", "a\\b.mov"})
            write_file(dir + "/" + n, n);
        write_file(dir + "/poster.jpg", c.poster);
        kr_vector<ft_entry> list;
        EXPECT_TRUE(ScanRenderCache(dir.c_str(), list));
        std::vector<std::string> got;
        for (const ft_entry& e : list) got.push_back(e.name);
        EXPECT_EQ(got, c.expected);
    }
    fs::remove_all(dir);
}

// A file name becomes a blob name under the publication's prefix; a part
// that is empty, "." or ".." would reach another blob (or another
// publication), so such a name has no blob name.
TEST(PublicationBlobName, NamesThatWouldLeaveTheirPlaceAreRefused) {
    struct Case {
        const char* name;
        const char* blob;  // null: refused
    } cases[] = {
        {"a.mov", "pubs/P/a.mov"},
        {"take\\2.mov", "pubs/P/take/2.mov"},
        {"..a.mov", "pubs/P/..a.mov"},
        {"a..\\...\\b", "pubs/P/a../.../b"},
        {"..\\OTHER\\keep me.mov", nullptr},
        {".\\x.mov", nullptr},
        {"a\\.\\b.mov", nullptr},
        {"a\\..", nullptr},
        {"\\a.mov", nullptr},
        {"a.mov\\", nullptr},
        {"a\\\\b.mov", nullptr},
        {"\\", nullptr},
    };
    for (const auto& c : cases) {
        std::string blob;
        EXPECT_EQ(PublicationBlobName("pubs/P", c.name, &blob), c.blob != nullptr) << c.name;
        if (c.blob) {
            EXPECT_EQ(blob, c.blob) << c.name;
        }
    }
    // Names built from random parts: refused exactly when a part is empty,
    // "." or "..".
    std::mt19937 rng(2801);
    const std::vector<std::string> parts = {"", ".", "..", "...", "a", ".b", "c.", "d e", "..f", "%2e"};
    for (int i = 0; i < 2000; ++i) {
        std::string name;
        bool bad = false;
        int n = 1 + static_cast<int>(rng() % 4);
        for (int k = 0; k < n; ++k) {
            const std::string& part = parts[rng() % parts.size()];
            bad = bad || part.empty() || part == "." || part == "..";
            name += (k ? "\\" : "") + part;
        }
        std::string blob;
        EXPECT_EQ(PublicationBlobName("pub", name.c_str(), &blob), !bad) << name;
    }
}

// Every name of a folder is kept in sync.xml so that the file stays well
// formed and gives the same name back, and the files older versions wrote
// read as before.
TEST(SyncFileNames, EveryNameReadsBackFromAWellFormedFile) {
    std::string dir = temp_dir("names");
    const std::string path = dir + "/sync.xml";
    std::vector<std::string> names = {"a\x01" "b.mov", "tab\there", "line\nbreak", "cr\rx", "bad\xff.mov",
                                      "\xc3\xa9t\xc3\xa9.mov", "a&b<c>\"'.mov", "%41.mov", "del\x7f", "+ plus",
                                      "\xc2\x85next", "\xed\xa0\x80surrogate", "\xef\xbf\xbfnon"};
    std::mt19937 rng(2803);
    for (int i = 0; i < 200; ++i) {
        std::string n;
        size_t len = 1 + rng() % 12;
        for (size_t k = 0; k < len; ++k) {
            char c = static_cast<char>(1 + rng() % 255);
            if (c != '/') n += c;
        }
        if (n.empty() || n == "." || n == "..") continue;
        names.push_back(n);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::map<std::string, Record> expected;
    // Added in three writes, then every other one updated and every fifth
    // dropped, so that each record is also found again by its name.
    for (size_t start = 0; start < names.size(); start += names.size() / 3 + 1) {
        std::vector<SyncFileChange> add;
        for (size_t i = start; i < std::min(names.size(), start + names.size() / 3 + 1); ++i) {
            add.push_back({names[i], 0xabc0 + i, static_cast<int64_t>(i), false});
            expected[names[i]] = {0xabc0 + i, static_cast<int64_t>(i)};
        }
        ASSERT_TRUE(UpdateSyncFileRecords(path.c_str(), "P-1", add));
    }
    std::vector<SyncFileChange> edits;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i % 5 == 0) {
            edits.push_back({names[i], 0, 0, true});
            expected.erase(names[i]);
        } else if (i % 2 == 0) {
            edits.push_back({names[i], 7, 70, false});
            expected[names[i]] = {7, 70};
        }
    }
    ASSERT_TRUE(UpdateSyncFileRecords(path.c_str(), "P-1", edits));
    xmlDoc* strict = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    EXPECT_NE(strict, nullptr) << read_file(path);
    xmlFreeDoc(strict);
    EXPECT_EQ(sync_records(dir), expected);

    // A file table as older versions wrote it.
    write_file(path,
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<publish id=\"P\">\n"
               "\t<file>\n\t\t<name filename=\"a&amp;b \xc3\xa9.mov\"/>\n"
               "\t\t<attributes modified=\"1f\" size=\"12\"/>\n\t</file>\n"
               "\t<file>\n\t\t<name filename=\"%41+b.mov\"/>\n"
               "\t\t<attributes modified=\"2\" size=\"3\"/>\n\t</file>\n</publish>\n");
    EXPECT_EQ(sync_records(dir), (std::map<std::string, Record>{{"a&b \xc3\xa9.mov", {0x1f, 12}},
                                                                 {"%41+b.mov", {2, 3}}}));
    ASSERT_TRUE(UpdateSyncFile(path.c_str(), "P", "%41+b.mov", 5, 6, false));
    EXPECT_EQ(sync_records(dir), (std::map<std::string, Record>{{"a&b \xc3\xa9.mov", {0x1f, 12}},
                                                                 {"%41+b.mov", {5, 6}}}));
    fs::remove_all(dir);
}

bool wait_until(const std::function<bool()>& done, double seconds = 60) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Counts the requests the scripted server has logged so far (a line is
// complete once it ends).
size_t logged_requests(const std::string& dir) {
    std::string text = read_file(dir + "/requests.jsonl");
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// A file rewritten while its blocks go up is never committed as it is, nor
// recorded: the run fails and the next one sends it again.
TEST_F(SyncScripted, AFileRewrittenDuringItsUploadIsNotPublished) {
    struct Case {
        const char* what;
        size_t size;
        bool same_size;
    } cases[] = {
        {"two blocks, the file grows", 1048576 + 100, false},
        {"two blocks, same size, new bytes and time", 1048576 + 100, true},
        {"one block, same size, new bytes and time", 5000, true},
        {"one block, the file grows", 5000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first block's reply waits until the file has been rewritten.
        const std::string marker_dir = temp_dir("marker");
        const std::string rewritten = marker_dir + "/rewritten";
        std::vector<json> replies = {kEmptyListing, {{"status", 201}, {"wait_for", rewritten}}};
        for (int i = 0; i < 4; ++i) replies.push_back({{"status", 201}});
        Start(json(replies));
        std::string cache = make_cache({{"a.mov", random_bytes(c.size, 21)}});
        const std::string file = cache + "/a.mov";
        struct utimbuf t = {1500000000, 1500000000};
        utime(file.c_str(), &t);
        int32_t result = -1;
        std::thread run([&] { result = sync(cache); });
        bool started = wait_until([&] { return logged_requests(dir_) >= 2; });
        write_file(file, random_bytes(c.same_size ? c.size : c.size + 10, 22));
        struct utimbuf later = {1500000005, 1500000005};
        utime(file.c_str(), &later);
        write_file(rewritten, "");
        run.join();
        fs::remove_all(marker_dir);
        ASSERT_TRUE(started);
        EXPECT_EQ(result, BGT_ERR_UPLOAD) << ::testing::PrintToString(log_lines());
        EXPECT_EQ(status_->GetError(), BGT_ERR_UPLOAD);
        for (const std::string& k : request_kinds()) EXPECT_NE(k, "PUT blocklist");
        EXPECT_TRUE(logged("Failed to upload file: " + file)) << ::testing::PrintToString(log_lines());
        EXPECT_TRUE(logged("Error encountered. Not all files might be transferred successfully."));
        kr_vector<ft_entry> list;
        ReadSyncFile((cache + "/sync.xml").c_str(), list);
        EXPECT_EQ(list.count(), 0u);
        EXPECT_FALSE(fs::exists(cache + "/sync.xml.journal"));
        Stop();
    }
}

// A listing reply cut short is no empty page: the run fails before anything
// is deleted or sent.
TEST_F(SyncScripted, AListingReplyThatIsNotWellFormedFailsTheListing) {
    const std::string whole = "<EnumerationResults><Blobs><Blob><Name>pub/a.mov</Name></Blob>"
                              "<Blob><Name>pub/gone.mov</Name></Blob></Blobs></EnumerationResults>";
    std::mt19937 rng(2806);
    std::vector<std::string> bodies = {whole.substr(0, whole.size() - 1), whole.substr(0, 30), "<Enumeration"};
    for (int i = 0; i < 3; ++i) bodies.push_back(whole.substr(0, 1 + rng() % (whole.size() - 2)));
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        Start(json::array({xml_reply(200, body)}));
        std::string cache = make_cache({{"a.mov", "abc"}});
        EXPECT_EQ(sync(cache), BGT_ERR_UPLOAD);
        EXPECT_EQ(request_kinds(), std::vector<std::string>{"GET list"});
        EXPECT_TRUE(logged("Error: InvalidList")) << ::testing::PrintToString(log_lines());
        EXPECT_TRUE(logged("Error encountered. Not all files might be transferred successfully."));
        Stop();
    }
}

// A blob name goes to the service as it is: the client folds no "." or ".."
// part out of the request path.
TEST_F(SyncScripted, RequestPathsAreSentAsBuilt) {
    Start(json::array({{{"status", 202}}, {{"status", 202}}}));
    ASSERT_FALSE(api_->DeleteBlob("pub/a/../b.mov", "").failed);
    ASSERT_FALSE(api_->DeleteBlob("pub/./c.mov", "").failed);
    std::vector<json> r = requests();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]["line"].get<std::string>().rfind("DELETE /devstoreaccount1/cont/pub/a/../b.mov?", 0), 0u) << r[0];
    EXPECT_EQ(r[1]["line"].get<std::string>().rfind("DELETE /devstoreaccount1/cont/pub/./c.mov?", 0), 0u) << r[1];
}

}  // namespace
