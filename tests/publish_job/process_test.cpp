// A publish job run by the real background process: bgthost starts
// LumethBGT, adds the job file and waits for its end, while the publication
// server is a scripted HTTPS server.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libxml/xmlstring.h>

#include <atomic>
#include <random>
#include <sstream>
#include <thread>

#include "../publish/exfat_volume.h"
#include "../publish/rewrite.h"
#include "exchange_fixture.h"
#include "render_sync.h"

using namespace pjt;

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(new CaEnvironment);

// `n` bytes drawn from `seed`.
std::string random_text(size_t n, unsigned seed) {
    std::string s(n, '\0');
    std::mt19937 rng(seed);
    for (char& c : s) c = static_cast<char>(rng());
    return s;
}

std::string Bin(const char* name) { return std::string(std::getenv("KORV_BIN_DIR")) + "/" + name; }

// Runs a command; its output (both streams) and exit code.
int RunCommand(const std::string& command, std::string* output) {
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Exchange, LumethBgtRunsAPublishJob) {
    // Named objects of this run stay apart from those of other tests.
    setenv("KORV_OS_NAMESPACE", ("pubjob" + std::to_string(getpid())).c_str(), 1);
    Start({login_ok(), kEmptyListing, reply(200, "ok"), reply(200, "Invalid user")});
    write_file(cache_ + "/post.xml", PostXml().Text());
    write_file(dir_ + "/web.job", publish_job_xml(cache_));
    const std::string base = dir_ + "/base";
    std::string out;
    int code = RunCommand(peers::quote(Bin("bgthost")) + " run --base " + peers::quote(base) + " --program " +
                              peers::quote(Bin("LumethBGT")) + " " + peers::quote(dir_ + "/web.job"),
                          &out);
    EXPECT_EQ(code, 0) << out;
    EXPECT_TRUE(out.find("job web (") != std::string::npos && out.find("): completed") != std::string::npos) << out;
    const std::string log = read_file(base + "/logs/bgprocess.log");
    EXPECT_NE(log.find("Started uploading (Publisher), job id <web>"), std::string::npos) << log;
    EXPECT_NE(log.find("Publication was activated successfully"), std::string::npos) << log;
    EXPECT_NE(read_file(cache_ + "/post.xml").find("id=\"P42\""), std::string::npos);
    EXPECT_EQ(Requests().size(), 3u);

    // Resumed by a new process: the server now refuses the user.
    out.clear();
    code = RunCommand(peers::quote(Bin("bgthost")) + " run --base " + peers::quote(base) + " --program " +
                          peers::quote(Bin("LumethBGT")) + " --resume web",
                      &out);
    EXPECT_EQ(code, 4) << out;
    EXPECT_NE(out.find("Login credentials verification failed"), std::string::npos) << out;
    EXPECT_NE(read_file(base + "/Jobs/web.stat").find("code=\"29\""), std::string::npos);
    std::vector<json> reqs = Requests();
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_NE(std::string(reqs[3]["body"]).find("action=\"update\""), std::string::npos);
    unsetenv("KORV_OS_NAMESPACE");
}

// --- The background process against the storage emulator -----------------

class ProcessEmulated : public Emulated {
protected:
    void SetUp() override {
        Exchange::SetUp();
        setenv("KORV_OS_NAMESPACE", ("pubproc" + std::to_string(getpid())).c_str(), 1);
        static int n = 0;
        container_ = "proc" + std::to_string(++n);
        peers::run({"container", port_, g_ca_dir + "/ca.pem", container_});
        sas_ = peers::run({"sas", port_, container_});
        base_dir_ = dir_ + "/base";
        write_file(cache_ + "/post.xml", PostXml().Text());
        write_file(dir_ + "/web.job", publish_job_xml(cache_));
    }
    void TearDown() override {
        unsetenv("KORV_OS_NAMESPACE");
        Exchange::TearDown();
    }

    // One run of the job by LumethBGT (the first one adds it, later ones
    // resume it); the process exit code.  The publication server accepts
    // the login with the container's SAS and the blob prefix "pubs/P".
    int RunJob(const std::string& sas_url = "") {
        std::string sas;
        for (char c : sas_url.empty() ? sas_ : sas_url) sas += c == '&' ? std::string("&amp;") : std::string(1, c);
        Start({reply(200, "<publish id=\"P\" quota=\"100\" blob_prefix=\"pubs/P\" sas=\"" + sas + "\"/>"),
               reply(200, "ok")});
        const std::string job = runs_++ == 0 ? peers::quote(dir_ + "/web.job") : std::string("--resume web");
        std::string out;
        int code = RunCommand(peers::quote(Bin("bgthost")) + " run --base " + peers::quote(base_dir_) +
                                  " --program " + peers::quote(Bin("LumethBGT")) + " " + job,
                              &out);
        output_ = out;
        return code;
    }
    // The lines the last run logged, without their time stamps.
    std::vector<std::string> RunLog() {
        std::vector<std::string> lines;
        std::istringstream in(read_file(base_dir_ + "/logs/bgprocess.log"));
        std::string line;
        while (std::getline(in, line)) {
            size_t at = line.find("s : ");
            lines.push_back(at == std::string::npos ? line : line.substr(at + 4));
        }
        // Only those of the last run: from its last login on.
        size_t from = 0;
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == "Authenticating on MyKorvane server...") from = i;
        return std::vector<std::string>(lines.begin() + static_cast<long>(from), lines.end());
    }
    bool Logged(const std::string& line) {
        for (const auto& l : RunLog())
            if (l == line) return true;
        return false;
    }
    std::vector<std::string> LoggedAfter(const std::string& start) {
        std::vector<std::string> out;
        for (const auto& l : RunLog())
            if (l.rfind(start, 0) == 0) out.push_back(l.substr(start.size()));
        return out;
    }
    std::string LogDump() {
        std::string out = output_ + "\n";
        for (const auto& l : RunLog()) out += l + "\n";
        return out;
    }
    // The container's blobs with their ETags.
    std::map<std::string, std::string> Blobs() {
        AzurePublishAPI* api = AzurePublishAPI::Instance();
        EXPECT_FALSE(api->SetSas(sas_.c_str()).failed);
        AzBlobList list;
        EXPECT_FALSE(api->ListBlobs(list, "").failed);
        std::map<std::string, std::string> out;
        for (const auto& b : list.entries) out[b.name ? b.name : ""] = b.etag ? b.etag : "";
        return out;
    }
    void PutBlob(const std::string& name) { peers::run({"put", port_, g_ca_dir + "/ca.pem", container_, name}); }
    std::string Download(const std::string& blob) {
        const std::string out = dir_ + "/download.bin";
        peers::run({"get", port_, g_ca_dir + "/ca.pem", container_, blob, out});
        std::string data = read_file(out);
        fs::remove(out);
        return data;
    }

    // The run that exited with `code` failed with 27 for a file rewritten
    // while it was uploaded, and did not activate the publication.
    void ExpectFailedForARewrite(int code) {
        EXPECT_EQ(code, 4) << LogDump();
        EXPECT_NE(read_file(base_dir_ + "/Jobs/web.stat").find("code=\"27\""), std::string::npos);
        EXPECT_EQ(Requests().size(), 1u) << "only the login, no activation";
        EXPECT_FALSE(Logged("Publication was activated successfully")) << LogDump();
        EXPECT_FALSE(LoggedAfter("File changed while it was uploaded: ").empty() &&
                     LoggedAfter("Msg: File changed while it was uploaded: ").empty())
            << LogDump();
    }

    std::string container_, sas_, base_dir_, output_;
    int runs_ = 0;
};

// A file name whose parts hold "." or ".." (or an empty part) would write
// another blob, of this publication or of another one: the run stops before
// anything is deleted or sent.
TEST_F(ProcessEmulated, AFileNameNeverReachesOutsideItsPublication) {
    PutBlob("pubs/OTHER/keep me.mov");
    PutBlob("pubs/P/gone.mov");
    PutBlob("pubs/P/x.mov");
    const std::map<std::string, std::string> before = Blobs();
    const std::vector<std::string> bad = {"..\\OTHER\\keep me.mov", ".\\x.mov", "sub\\\\y.mov"};
    for (const std::string& name : bad) write_file(cache_ + "/" + name, "hostile " + name);
    write_file(cache_ + "/x.mov", "x");
    write_file(cache_ + "/ok.mov", "ok");

    EXPECT_EQ(RunJob(), 4) << LogDump();
    for (const std::string& name : bad)
        EXPECT_TRUE(Logged("File name not allowed in a publication (a part of it is empty, \".\" or \"..\"): " + name))
            << LogDump();
    EXPECT_TRUE(LoggedAfter("Deleting remote file").empty()) << LogDump();
    EXPECT_TRUE(LoggedAfter("Uploading: ").empty()) << LogDump();
    EXPECT_FALSE(Logged("Publication was activated successfully"));
    EXPECT_EQ(Blobs(), before);
    EXPECT_NE(read_file(base_dir_ + "/Jobs/web.stat").find("code=\"27\""), std::string::npos);
}

// Updates send and delete exactly what changed: files whose names hold a tab
// or a line break are recorded like any other, and the blob of a removed
// file goes even when another file has the same last name part.
TEST_F(ProcessEmulated, UpdatesSendAndDeleteExactlyWhatChanged) {
    const std::vector<std::string> names = {"2.mov", "take\\2.mov", "tab\tx.mov", "line\nx.mov", "c.mov"};
    for (size_t i = 0; i < names.size(); ++i) write_file(cache_ + "/" + names[i], std::string(100 + i, 'a'));
    ASSERT_EQ(RunJob(), 0) << LogDump();
    EXPECT_EQ(LoggedAfter("Uploading: ").size(), names.size()) << LogDump();
    std::map<std::string, std::string> after_first = Blobs();
    EXPECT_EQ(after_first.size(), names.size());
    EXPECT_EQ(after_first.count("pubs/P/take/2.mov"), 1u);

    // Nothing changed: nothing is sent or deleted.
    ASSERT_EQ(RunJob(), 0) << LogDump();
    EXPECT_TRUE(Logged("No need to upload files, we're completely up to date")) << LogDump();
    EXPECT_TRUE(LoggedAfter("Uploading: ").empty()) << LogDump();
    EXPECT_EQ(Blobs(), after_first);

    // take\2.mov leaves the folder while 2.mov stays.
    fs::remove(cache_ + "/take\\2.mov");
    ASSERT_EQ(RunJob(), 0) << LogDump();
    EXPECT_EQ(LoggedAfter("Deleting remote file (not in publication anymore): "),
              std::vector<std::string>{"pubs/P/take/2.mov"})
        << LogDump();
    EXPECT_TRUE(LoggedAfter("Uploading: ").empty()) << LogDump();
    std::map<std::string, std::string> expected = after_first;
    expected.erase("pubs/P/take/2.mov");
    EXPECT_EQ(Blobs(), expected);
}

// An entry of the cache folder that cannot be read fails the run, and the
// log names it.
TEST_F(ProcessEmulated, AnUnreadableEntryIsNamed) {
    write_file(cache_ + "/a.mov", "a");
    fs::create_symlink(cache_ + "/nowhere.mov", cache_ + "/dangling.mov");
    EXPECT_EQ(RunJob(), 4) << LogDump();
    EXPECT_TRUE(Logged("Failed to list the render cache folder: " + cache_)) << LogDump();
    EXPECT_TRUE(Logged("Cannot read the file: " + cache_ + "/dangling.mov")) << LogDump();
    EXPECT_TRUE(LoggedAfter("Uploading: ").empty()) << LogDump();
    EXPECT_TRUE(Blobs().empty());
}

// A file rewritten in place or replaced while the process uploads it,
// keeping its size and times, fails the run: the publication is not
// activated, and the next run sends the file whole and activates it.
TEST_F(ProcessEmulated, ARewriteDuringTheUploadFailsTheRunWithoutActivation) {
    struct Case {
        const char* what;
        peers::Rewrite kind;
        size_t size;
        const char* held;  // the request whose reply is held for the rewrite
    } cases[] = {
        {"three blocks, written again while the first goes up", peers::Rewrite::kTruncated, 2 * 1048576 + 10, "block"},
        {"one block, replaced once committed", peers::Rewrite::kReplaced, 4000, "blocklist"},
    };
    unsigned seed = 60;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = cache_ + "/a.mov";
        write_file(path, random_text(c.size, ++seed));
        const std::string proxy_dir = dir_ + "/proxy";
        fs::create_directories(proxy_dir);
        peers::HoldProxy proxy(proxy_dir, g_ca_dir, std::stoi(port_), "a.mov", c.held);
        std::atomic<bool> ended{false};
        std::string content;
        std::thread rewriter([&] {
            if (proxy.WaitHeld([&] { return ended.load(); }))
                content = peers::RewriteKeepingSizeAndTime(path, c.kind, ++seed);
            proxy.Release();
        });
        const int code = RunJob(proxy.Via(sas_));
        ended = true;
        rewriter.join();
        ASSERT_FALSE(content.empty()) << "the upload was never held\n" << LogDump();
        ExpectFailedForARewrite(code);

        EXPECT_EQ(RunJob(), 0) << LogDump();
        EXPECT_TRUE(Logged("Publication was activated successfully")) << LogDump();
        EXPECT_EQ(LoggedAfter("Uploading: "), std::vector<std::string>{"a.mov (" + std::to_string(c.size) + " bytes)"})
            << LogDump();
        EXPECT_TRUE(Download("pubs/P/a.mov") == content) << "the blob is not the file as it is now";
        fs::remove_all(proxy_dir);
    }
}

// The file table's records of the cache folder, by name.
std::map<std::string, ft_entry> SyncRecords(const std::string& cache) {
    kr_vector<ft_entry> list;
    EXPECT_TRUE(ReadSyncFile((cache + "/sync.xml").c_str(), list));
    std::map<std::string, ft_entry> out;
    for (const ft_entry& e : list) out[e.name] = e;
    return out;
}

struct stat StatOf(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path);
    return st;
}

uint64_t Nanoseconds(const timespec& t) {
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

// Every record holds the file's stamps as they are now and a digest: the
// next run reads none of the files again.
void ExpectRecordsCurrent(const std::string& cache, const std::vector<std::string>& names) {
    const std::map<std::string, ft_entry> records = SyncRecords(cache);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ASSERT_EQ(records.count(name), 1u);
        const ft_entry& r = records.at(name);
        const struct stat st = StatOf(cache + "/" + name);
        EXPECT_TRUE(r.identified && r.has_digest);
        EXPECT_EQ(r.changed, Nanoseconds(st.st_ctim));
        EXPECT_EQ(r.device, static_cast<uint64_t>(st.st_dev));
        EXPECT_EQ(r.inode, static_cast<uint64_t>(st.st_ino));
    }
}

// Files published from `cache`: one of three blocks and two small ones,
// their bytes drawn from `seed`.
std::map<std::string, std::string> WritePublication(const std::string& cache, unsigned seed) {
    std::map<std::string, std::string> files = {{"a.mov", random_text(2 * 1048576 + 1 + seed % 5000, seed)},
                                                {"b.jpg", random_text(100 + seed % 900, seed + 1)},
                                                {"c.txt", random_text(1 + seed % 50, seed + 2)}};
    for (const auto& [name, data] : files) write_file(cache + "/" + name, data);
    return files;
}

// A file whose bytes did not change is not sent again when only its stamps
// moved: its permissions changed, its access time set, or a hard link made
// to it in another folder (as backup and snapshot tools do).  The file is
// read once and compared with the digest of what was sent, and its record
// takes the new stamps; a rewrite that keeps size and times but not the
// bytes is still sent.
TEST_F(ProcessEmulated, StampsThatMoveWithoutTheBytesSendNothing) {
    const unsigned seed = 5300;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::map<std::string, std::string> files = WritePublication(cache_, seed);
    std::vector<std::string> names;
    for (const auto& [name, data] : files) names.push_back(name);
    ASSERT_EQ(RunJob(), 0) << LogDump();
    ASSERT_EQ(LoggedAfter("Uploading: ").size(), files.size()) << LogDump();
    const std::string links = dir_ + "/snapshot";
    fs::create_directories(links);

    struct Case {
        const char* what;
        std::function<void(const std::string& path)> change;
        bool sent;  // the file's bytes changed
    } cases[] = {
        {"permissions changed", [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0600), 0); }, false},
        {"access time set",
         [](const std::string& path) {
             const struct timespec times[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
             ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
         },
         false},
        {"hard link made in another folder",
         [&](const std::string& path) {
             const std::string link = links + "/" + fs::path(path).filename().string();
             ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
         },
         false},
        {"rewritten keeping size and times",
         [&](const std::string& path) {
             files[fs::path(path).filename().string()] =
                 peers::RewriteKeepingSizeAndTime(path, peers::Rewrite::kOverwritten, seed + 9);
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::map<std::string, std::string> before = Blobs();
        // Every file's stamps move, so that the change time surely differs
        // from the recorded one however coarse the clock.
        std::vector<struct stat> stamps;
        for (const std::string& name : names) stamps.push_back(StatOf(cache_ + "/" + name));
        const std::vector<std::string> changed = c.sent ? std::vector<std::string>{"a.mov"} : names;
        for (const std::string& name : changed) c.change(cache_ + "/" + name);
        for (size_t i = 0; i < names.size(); ++i)
            while (std::find(changed.begin(), changed.end(), names[i]) != changed.end() &&
                   Nanoseconds(StatOf(cache_ + "/" + names[i]).st_ctim) == Nanoseconds(stamps[i].st_ctim))
                chmod((cache_ + "/" + names[i]).c_str(), StatOf(cache_ + "/" + names[i]).st_mode & 07777);

        ASSERT_EQ(RunJob(), 0) << LogDump();
        EXPECT_TRUE(Logged("Publication was activated successfully")) << LogDump();
        if (c.sent) {
            EXPECT_EQ(LoggedAfter("Uploading: "), std::vector<std::string>{"a.mov (" +
                                                                           std::to_string(files["a.mov"].size()) +
                                                                           " bytes)"})
                << LogDump();
            EXPECT_TRUE(Download("pubs/P/a.mov") == files["a.mov"]);
        } else {
            EXPECT_TRUE(Logged("No need to upload files, we're completely up to date")) << LogDump();
            EXPECT_TRUE(LoggedAfter("Uploading: ").empty()) << LogDump();
            EXPECT_EQ(Blobs(), before);
        }
        ExpectRecordsCurrent(cache_, names);
    }
}

// The cache folder on an external disk that is mounted again, from another
// device: every file has another device number, and none is sent again.
// The volume is an exFAT image mounted through FUSE from a loop device, then
// from a second loop device.
TEST_F(ProcessEmulated, AVolumeMountedAgainFromAnotherDeviceSendsNothing) {
    const unsigned seed = 5400;
    SCOPED_TRACE("seed " + std::to_string(seed));
    peers::ExfatVolume volume(dir_ + "/volume.img", dir_ + "/volume");
    cache_ = dir_ + "/volume";
    write_file(cache_ + "/post.xml", PostXml().Text());
    write_file(dir_ + "/web.job", publish_job_xml(cache_));
    const std::map<std::string, std::string> files = WritePublication(cache_, seed);
    std::vector<std::string> names;
    for (const auto& [name, data] : files) names.push_back(name);
    ASSERT_EQ(RunJob(), 0) << LogDump();
    ASSERT_EQ(LoggedAfter("Uploading: ").size(), files.size()) << LogDump();
    const std::map<std::string, std::string> before = Blobs();

    const dev_t device = StatOf(cache_ + "/a.mov").st_dev;
    volume.RemountElsewhere();
    ASSERT_NE(StatOf(cache_ + "/a.mov").st_dev, device) << "the volume came back on the same device";
    ASSERT_EQ(RunJob(), 0) << LogDump();
    EXPECT_TRUE(Logged("No need to upload files, we're completely up to date")) << LogDump();
    EXPECT_TRUE(LoggedAfter("Uploading: ").empty()) << LogDump();
    EXPECT_TRUE(Logged("Publication was activated successfully")) << LogDump();
    EXPECT_EQ(Blobs(), before);
    ExpectRecordsCurrent(cache_, names);
}

// Writes `data` over the file in place from `offset` on, then gives it back
// its access and modification times.  On exFAT through FUSE the file keeps
// its inode and its change time follows the modification time: no stamp
// shows the rewrite.  False when one does.
bool RewriteUnseen(const std::string& path, const std::string& data, size_t offset) {
    const struct stat before = StatOf(path);
    const int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    fsync(fd);
    close(fd);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    if (done != data.size() || utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return false;
    const struct stat after = StatOf(path);
    return after.st_size == before.st_size && after.st_ino == before.st_ino && after.st_dev == before.st_dev &&
           Nanoseconds(after.st_mtim) == Nanoseconds(before.st_mtim) &&
           Nanoseconds(after.st_ctim) == Nanoseconds(before.st_ctim);
}

// A rewrite during the upload that no stamp shows (exFAT through FUSE: the
// inode stays, the change time follows the modification time, which is set
// back): what was sent is compared with what the file holds once its blocks
// have all gone up.  A file that no longer holds what was sent fails the
// run, is not committed, and the publication is not activated; the next run
// sends it whole.  A rewrite of bytes not yet read is no tear: the blob is
// the file as it is.
TEST_F(ProcessEmulated, ARewriteNoStampShowsDuringTheUploadIsNeverActivated) {
    peers::ExfatVolume volume(dir_ + "/volume.img", dir_ + "/volume");
    cache_ = dir_ + "/volume";
    write_file(cache_ + "/post.xml", PostXml().Text());
    write_file(dir_ + "/web.job", publish_job_xml(cache_));
    struct Case {
        const char* what;
        size_t size;
        size_t from;  // the rewrite's first byte
        bool torn;
    } cases[] = {
        {"one block, rewritten whole", 5000, 0, true},
        {"three blocks, rewritten whole", 2 * 1048576 + 333, 0, true},
        {"three blocks, only the last block's bytes (read after the rewrite)", 2 * 1048576 + 333, 2 * 1048576, false},
    };
    unsigned seed = 5500;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ", seed " + std::to_string(seed + 1));
        // A file of its own for each case: the others stay published.
        const std::string name = "a" + std::to_string(++n) + ".mov";
        const std::string path = cache_ + "/" + name;
        write_file(path, random_text(c.size, ++seed));
        std::string content = read_file(path);
        const std::string rewrite = random_text(c.size - c.from, ++seed);
        const std::string proxy_dir = dir_ + "/proxy";
        fs::create_directories(proxy_dir);
        peers::HoldProxy proxy(proxy_dir, g_ca_dir, std::stoi(port_), name, "block");
        std::atomic<bool> ended{false}, rewritten{false}, unseen{false};
        std::thread rewriter([&] {
            if (proxy.WaitHeld([&] { return ended.load(); })) {
                unseen = RewriteUnseen(path, rewrite, c.from);
                rewritten = true;
            }
            proxy.Release();
        });
        const int code = RunJob(proxy.Via(sas_));
        ended = true;
        rewriter.join();
        ASSERT_TRUE(rewritten) << "the upload was never held\n" << LogDump();
        ASSERT_TRUE(unseen) << "a stamp showed the rewrite: not the case under test";
        content.replace(c.from, rewrite.size(), rewrite);
        if (c.torn) {
            ExpectFailedForARewrite(code);
            // Its blocks are in the container, uncommitted: there is no blob to read.
            EXPECT_THROW(Download("pubs/P/" + name), std::runtime_error) << "a torn blob was committed";
            if (fs::exists(cache_ + "/sync.xml")) {
                EXPECT_EQ(SyncRecords(cache_).count(name), 0u);
            }

            // The next run sends the file whole.
            EXPECT_EQ(RunJob(), 0) << LogDump();
            EXPECT_EQ(LoggedAfter("Uploading: "),
                      std::vector<std::string>{name + " (" + std::to_string(c.size) + " bytes)"})
                << LogDump();
        } else {
            EXPECT_EQ(code, 0) << LogDump();
        }
        EXPECT_TRUE(Logged("Publication was activated successfully")) << LogDump();
        EXPECT_TRUE(Download("pubs/P/" + name) == content) << "the blob is not the file as it is now";
        EXPECT_EQ(RunJob(), 0) << LogDump();
        EXPECT_TRUE(LoggedAfter("Uploading: ").empty()) << LogDump();
        fs::remove_all(proxy_dir);
    }
}

// Names with the characters that some viewers take for line breaks are
// published, and reach the log on one line; a name that is not valid UTF-8
// (or that no listing of the container could carry) is refused and named,
// a stray byte escaped, the rest is published, and the run ends failed
// without activation.
TEST_F(ProcessEmulated, FileNamesReachTheLogOnOneLineAndNamesThatAreNotUtf8AreRefused) {
    const std::vector<std::string> good = {"nel\xc2\x85x.mov", "line\xe2\x80\xa8x.mov", "para\xe2\x80\xa9x.mov",
                                           "\xc3\xa9t\xc3\xa9.mov"};
    for (const std::string& name : good) write_file(cache_ + "/" + name, "file " + name);
    write_file(cache_ + "/caf\xe9.mov", "latin-1");
    write_file(cache_ + "/bell\x07.mov", "a control character");
    EXPECT_EQ(RunJob(), 4) << LogDump();
    EXPECT_TRUE(Logged("File name is not valid UTF-8, not published: caf\\xE9.mov")) << LogDump();
    EXPECT_TRUE(Logged("File name holds a character that the storage cannot list, not published: bell .mov"))
        << LogDump();
    EXPECT_EQ(LoggedAfter("Uploading: ").size(), good.size()) << LogDump();
    EXPECT_TRUE(LoggedAfter("Failed to upload file: ").empty()) << LogDump();
    EXPECT_FALSE(Logged("Publication was activated successfully"));
    EXPECT_NE(read_file(base_dir_ + "/Jobs/web.stat").find("code=\"27\""), std::string::npos);
    std::map<std::string, std::string> expected;
    for (const std::string& name : good) expected["pubs/P/" + name] = "";
    std::map<std::string, std::string> remote = Blobs();
    for (auto& [name, etag] : remote) etag.clear();
    EXPECT_EQ(remote, expected);
    // Every line of the log is one line of valid UTF-8 in any viewer.
    const std::string log = read_file(base_dir_ + "/logs/bgprocess.log");
    EXPECT_NE(xmlCheckUTF8(reinterpret_cast<const xmlChar*>(log.c_str())), 0);
    for (const char* breaking : {"\r", "\x0b", "\x0c", "\xc2\x85", "\xe2\x80\xa8", "\xe2\x80\xa9"})
        EXPECT_EQ(log.find(breaking), std::string::npos) << ::testing::PrintToString(std::string(breaking));
}

}  // namespace
