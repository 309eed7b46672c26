// The job manager through the real process, request by request (bgthost
// start, send and query): duplicate ids, jobs that completed before, publish
// job files handed on, abort, resume and remove, the pending shut-down, and a
// verification failure that must fail the job.
#include <gtest/gtest.h>

#include "consolidate_util.h"
#include "project.h"

namespace {

using namespace ct;

// Plays the host request by request.
class Host {
public:
    explicit Host(const Scratch& scratch) : scratch_(scratch) {
        base_ = scratch.Path("base");
        fs::create_directories(base_ + "/Jobs");
        fs::create_directories(base_ + "/logs");
    }
    ~Host() {
        if (pid_ > 0 && ProcessAlive(pid_)) {
            kill(pid_, SIGKILL);
            WaitFor([&] { return !ProcessAlive(pid_); }, 60);
        }
        Bg({"close"});
    }

    std::string Bg(const std::vector<std::string>& args) {
        std::vector<std::string> all = {Bgthost(), "--timeout", "30000"};
        all.insert(all.end(), args.begin(), args.end());
        return RunProgram(all, scratch_.Path("bgthost.txt")).out;
    }
    void Start() {
        std::string out = Bg({"start", base_ + "/logs"});
        pid_ = static_cast<pid_t>(NumberAfter(out, "\"pid\": "));
        ASSERT_GT(pid_, 0) << out;
        std::string init = Bg({"send", "2", "--job-id", base_, "--extra", "9.8"});
        ASSERT_NE(init.find("\"done\": true"), std::string::npos) << init;
    }
    std::string Send(int command, const std::string& id) { return Bg({"send", std::to_string(command), "--job-id", id}); }
    std::string Query(const std::string& id) { return Bg({"query", "--job-id", id}); }
    // Asks the process to shut down; true once it has ended.
    bool Quit() {
        Send(10, "");
        return WaitFor([&] { return !ProcessAlive(pid_); }, 120);
    }
    static std::string Field(const std::string& json, const std::string& name) {
        size_t at = json.find("\"" + name + "\": ");
        if (at == std::string::npos) return "";
        at += name.size() + 4;
        if (at < json.size() && json[at] == '"') return json.substr(at + 1, json.find('"', at + 1) - at - 1);
        size_t end = json.find_first_of(",}", at);
        return json.substr(at, end - at);
    }
    int State(const std::string& id) { return std::stoi(Field(Query(id), "state")); }
    std::string Log() const { return ReadFile(base_ + "/logs/bgprocess.log"); }
    const std::string& Base() const { return base_; }
    pid_t Pid() const { return pid_; }

private:
    const Scratch& scratch_;
    std::string base_;
    pid_t pid_ = -1;
};

// A job that takes a while: large first files, then small ones.
std::vector<std::string> LongJobFiles(const std::string& folder, int large, int small) {
    std::vector<std::string> files;
    for (int i = 0; i < large; ++i) {
        files.push_back(folder + "/big/L" + std::to_string(i) + ".mov");
        RandomFile(files.back(), 24u << 20, 100 + i);
    }
    for (int i = 0; i < small; ++i) {
        files.push_back(folder + "/big/s" + std::to_string(i) + ".xml");
        RandomFile(files.back(), 4096 + i, 200 + i);
    }
    return files;
}

// Writes the job `id` over `files` (made below the scratch's "media" folder)
// into the host's job folder, one shot a file; returns the job file.
std::string WriteLongJob(const Scratch& scratch, const Host& host, const std::string& id,
                         const std::vector<std::string>& dests, const std::vector<std::string>& files) {
    std::vector<Shot> shots;
    for (size_t i = 0; i < files.size(); ++i) shots.push_back(Shot{"s" + std::to_string(i), {files[i]}, {}, {}});
    std::string job = host.Base() + "/Jobs/" + id + ".job";
    WriteFile(job, ConsolidationJobXml(scratch.Path("media"), scratch.Path("project"), "xxh64,secure,ascmhl", dests,
                                       shots));
    return job;
}

TEST(ConsolidateJobs, DuplicateIdsCompletedJobsAndPublishJobs) {
    Scratch scratch("dup");
    Project p = MakeProject(scratch.Dir());
    Host host(scratch);
    std::string project = scratch.Path("project");
    // A job whose status says completed, found by the scan: listed, no worker.
    WriteFile(host.Base() + "/Jobs/done.job",
              ConsolidationJobXml(p.root, project, "md5", {scratch.Path("done-dest")}, p.shots));
    WriteFile(host.Base() + "/Jobs/done.stat", "<?xml version=\"1.0\"?>\n<job status=\"completed\" time=\"2026-01-01 10:00:00.00\"/>\n");
    ASSERT_NO_FATAL_FAILURE(host.Start());

    std::string done = host.Query("done");
    EXPECT_EQ(Host::Field(done, "state"), "0") << done;
    EXPECT_EQ(Host::Field(done, "thread_records"), "1");
    EXPECT_NE(host.Log().find("Consolidation Job already completed, job id <done>"), std::string::npos);
    EXPECT_FALSE(fs::exists(scratch.Path("done-dest")));

    std::string job = host.Base() + "/Jobs/a.job";
    WriteFile(job, ConsolidationJobXml(p.root, project, "xxh64", MakeFolders({scratch.Path("a-dest")}), p.shots));
    std::string first = host.Send(5, job);
    EXPECT_EQ(Host::Field(first, "job_id"), "a") << first;
    EXPECT_EQ(Host::Field(first, "message"), "");
    // The same id again, from the same file and from another folder.
    std::string again = host.Send(5, job);
    EXPECT_EQ(Host::Field(again, "message"), "Failed to add/start new Job of type 'Consolidate': " + job + ".");
    std::string other = scratch.Path("elsewhere/a.job");
    WriteFile(other, ReadFile(job));
    std::string again2 = host.Send(5, other);
    EXPECT_NE(Host::Field(again2, "message"), "");
    EXPECT_NE(host.Log().find("Job was already loaded, id <a>"), std::string::npos);

    // A publish job goes to the publish side, which refuses one whose
    // publication folder is missing; the failure names its type.
    std::string publish = scratch.Path("elsewhere/pub.job");
    WriteFile(publish, "<lumeth><job action=\"publish\" pub_cache_path=\"/nowhere\"/></lumeth>");
    std::string pub = host.Send(5, publish);
    EXPECT_NE(Host::Field(pub, "message").find("of type 'Publish'"), std::string::npos) << pub;

    ASSERT_TRUE(WaitFor([&] { return host.State("a") == 0; }));
    EXPECT_EQ(Host::Field(host.Query("a"), "thread_records"), "2");
    EXPECT_TRUE(host.Quit());
}

TEST(ConsolidateJobs, AbortResumeAndRemove) {
    Scratch scratch("abort");
    Host host(scratch);
    std::string root = scratch.Path("media");
    std::vector<std::string> files = LongJobFiles(root, 3, 20);
    std::vector<std::string> dests = MakeFolders({scratch.Path("d1"), scratch.Path("d2")});
    std::string job = WriteLongJob(scratch, host, "big1", dests, files);
    // The jobs hold before their first small file while the gate is set.
    CopyHold hold(scratch.Path("gates"), "s0.xml");
    ASSERT_NO_FATAL_FAILURE(host.Start());

    // Abort, then let the held file go: the worker stops after it.
    host.Send(5, job);
    ASSERT_TRUE(hold.WaitHeld()) << host.Log();
    host.Send(6, "big1");
    hold.Release();
    ASSERT_TRUE(WaitFor([&] { return host.State("big1") == 2; }));
    // The state says aborted only once the status file does.
    std::string status = ReadFile(host.Base() + "/Jobs/big1.stat");
    EXPECT_NE(status.find("status=\"aborted\""), std::string::npos) << status;
    EXPECT_NE(status.find("<task>"), std::string::npos) << status;
    EXPECT_LT(FilesBelow(dests[0]).size(), files.size());
    EXPECT_NE(host.Log().find("Aborted Consolidation job on request, id <big1>"), std::string::npos);

    // Resume: the rest is copied, and the manifest lists every file, also
    // those copied before the abort.  The state says aborted a moment before
    // the worker has ended, and a resume is refused until it has.
    ASSERT_TRUE(WaitFor([&] {
        host.Send(7, "big1");
        return host.State("big1") != 2;
    }));
    ASSERT_TRUE(WaitFor([&] { return host.State("big1") == 0; }, 120));
    for (const std::string& d : dests) {
        for (const std::string& f : files) EXPECT_TRUE(SameBytes(f, d + f.substr(root.size()))) << f;
        auto entries = ManifestEntries(NewestManifest(d, true));
        EXPECT_EQ(entries.size(), files.size());
        for (const std::string& f : files) {
            auto e = entries.find(f.substr(root.size() + 1));
            ASSERT_NE(e, entries.end()) << f;
            EXPECT_EQ(e->second.digest, Digest("xxh64", f));
        }
    }

    // Remove after the end: the job and both of its files are gone.
    host.Send(8, "big1");
    EXPECT_EQ(Host::Field(host.Query("big1"), "job_id"), "");
    EXPECT_FALSE(fs::exists(job));
    EXPECT_FALSE(fs::exists(host.Base() + "/Jobs/big1.stat"));
    EXPECT_EQ(Host::Field(host.Query(""), "thread_records"), "0");

    // Removing a running job is refused: its worker and files stay, while the
    // job leaves the list.
    std::vector<std::string> dests2 = MakeFolders({scratch.Path("e1")});
    std::string job2 = WriteLongJob(scratch, host, "big2", dests2, files);
    hold.Gate();
    host.Send(5, job2);
    ASSERT_TRUE(hold.WaitHeld()) << host.Log();
    host.Send(8, "big2");
    EXPECT_NE(host.Log().find("Failed to remove job <big2>: job not found"), std::string::npos) << host.Log();
    EXPECT_EQ(Host::Field(host.Query("big2"), "job_id"), "");
    EXPECT_EQ(Host::Field(host.Query(""), "thread_records"), "1");
    EXPECT_TRUE(fs::exists(job2));
    hold.Release();
    ASSERT_TRUE(WaitFor([&] { return ReadFile(host.Base() + "/Jobs/big2.stat").find("completed") != std::string::npos; },
                        120));
    for (const std::string& f : files) EXPECT_TRUE(SameBytes(f, dests2[0] + f.substr(root.size()))) << f;
    EXPECT_TRUE(host.Quit());
}

// The bytes the process has written so far (all files, its log included).
long long BytesWritten(pid_t pid) {
    return NumberAfter(ReadFile("/proc/" + std::to_string(pid) + "/io"), "wchar: ");
}

// The manifest entries a job keeps for a resume grow by one record per file
// (the bytes written stay in proportion to the files), and a record torn by
// an interruption is passed over: the resumed job still lists every file.
TEST(ConsolidateJobs, KeptManifestEntriesGrowByOneRecordPerFile) {
    Scratch scratch("kept");
    Host host(scratch);
    std::string root = scratch.Path("media");
    // Files of no sequence, so that a resume starts at the file it names.
    Shot shot{"many", {}, {}, {}};
    const int kFiles = 1000;
    for (int i = 0; i < kFiles; ++i) {
        char name[64];
        snprintf(name, sizeof name, "/Day1/SEQ/F_%05d.dpx", i);
        shot.sidecars.push_back(root + name);
        WriteFile(shot.sidecars.back(), "frame " + std::to_string(i));
    }
    std::vector<std::string> dests = MakeFolders({scratch.Path("d1")});
    std::string job = host.Base() + "/Jobs/many.job";
    WriteFile(job, ConsolidationJobXml(root, scratch.Path("project"), "xxh64,ascmhl", dests, {shot}));
    // The job holds at its 101st file until it is aborted; the resume is
    // not held.
    CopyHold hold(scratch.Path("gates"), "F_00100.dpx");
    ASSERT_NO_FATAL_FAILURE(host.Start());

    const std::string kept = host.Base() + "/Jobs/many.entries";
    host.Send(5, job);
    ASSERT_TRUE(hold.WaitHeld()) << host.Log();
    ASSERT_TRUE(WaitFor([&] { return fs::exists(kept) && fs::file_size(kept) > 2000; }));
    host.Send(6, "many");
    hold.Release();
    ASSERT_TRUE(WaitFor([&] { return host.State("many") == 2; }));
    // A record cut short by an interruption: the first half of the last one.
    std::string text = ReadFile(kept);
    ASSERT_FALSE(text.empty());
    size_t last = text.find_last_of('\n', text.size() - 2);
    std::string record = text.substr(last == std::string::npos ? 0 : last + 1);
    {
        std::ofstream out(kept, std::ios::binary | std::ios::app);
        out << record.substr(0, record.size() / 2);
    }

    // The state says aborted a moment before the worker has ended; a resume
    // is refused until it has.
    ASSERT_TRUE(WaitFor([&] {
        host.Send(7, "many");
        return host.State("many") != 2;
    }));
    ASSERT_TRUE(WaitFor([&] { return host.State("many") == 0; }, 300)) << host.Log();
    long long written = BytesWritten(host.Pid());
    ASSERT_GT(written, 0);
    // About a kilobyte per file (status file, log lines, the record); the
    // whole list rewritten after every file would be hundreds of megabytes.
    EXPECT_LT(written, 20ll << 20);

    std::string sums;
    ASSERT_EQ(Sh("(cd " + Quote(root) + " && find . -type f -print0 | xargs -0 xxhsum -H1 2>/dev/null)", &sums), 0) << sums;
    std::map<std::string, std::string> want;
    std::istringstream lines(sums);
    for (std::string line; std::getline(lines, line);) {
        size_t blank = line.find("  ./");
        if (blank != std::string::npos) want[line.substr(blank + 4)] = line.substr(0, blank);
    }
    ASSERT_EQ(want.size(), static_cast<size_t>(kFiles));
    auto entries = ManifestEntries(NewestManifest(dests[0], true));
    EXPECT_EQ(entries.size(), want.size());
    for (const auto& [rel, digest] : want) {
        auto e = entries.find(rel);
        ASSERT_NE(e, entries.end()) << rel;
        EXPECT_EQ(e->second.digest, digest) << rel;
    }
    EXPECT_TRUE(host.Quit());
}

TEST(ConsolidateJobs, PendingShutdownWaitsForTheLastJob) {
    Scratch scratch("shutdown");
    std::vector<std::string> files = LongJobFiles(scratch.Path("media"), 1, 3);
    // The job holds before its third file until the test releases it: it is
    // running still when the shut-down request comes, however busy the
    // machine.
    CopyHold hold(scratch.Path("gates"), "s1.xml");
    Host host(scratch);
    std::string job = WriteLongJob(scratch, host, "last", MakeFolders({scratch.Path("d1")}), files);
    ASSERT_NO_FATAL_FAILURE(host.Start());
    host.Send(5, job);
    ASSERT_TRUE(hold.WaitHeld()) << host.Log();
    host.Send(10, "");
    std::string log = host.Log();
    EXPECT_NE(log.find("Background tasks process is left running, there are 1 pending jobs"), std::string::npos) << log;
    EXPECT_TRUE(ProcessAlive(host.Pid()));
    EXPECT_EQ(log.find("Shutting down background tasks process ...."), std::string::npos) << log;
    hold.Release();
    ASSERT_TRUE(WaitFor([&] { return !ProcessAlive(host.Pid()); }, 300)) << host.Log();
    log = host.Log();
    size_t completed = log.find("Consolidation job completed successfully, id <last>");
    size_t shutting = log.find("Shutting down background tasks process ....");
    ASSERT_NE(completed, std::string::npos) << log;
    ASSERT_NE(shutting, std::string::npos) << log;
    EXPECT_LT(completed, shutting);
    for (const std::string& f : files)
        EXPECT_TRUE(SameBytes(f, scratch.Path("d1") + f.substr(scratch.Path("media").size()))) << f;
}

// One byte flipped in a copy after it was written: verification fails the
// file and the job, removes the copies of that file, writes no manifest,
// and a resume without the fault completes the job with every file listed.
TEST(ConsolidateJobs, VerificationFailureFailsTheJob) {
    Scratch scratch("verify");
    Project p = MakeProject(scratch.Dir());
    std::vector<std::string> dests = MakeFolders({scratch.Path("d1"), scratch.Path("d2")});
    std::string job = scratch.Path("in/cons.job");
    WriteFile(job, ConsolidationJobXml(p.root, scratch.Path("project"), "sha1,secure,ascmhl", dests, p.shots));
    const std::string bad = p.shots[0].frames[2];
    RunResult run = RunProgram({Bgthost(), "run", "--base", scratch.Path("base"), job}, scratch.Path("run.txt"),
                               {std::string(bgtrig::kFaultCorrupt) + "=" + fs::path(bad).filename().string()});
    EXPECT_EQ(run.exit_code, 4) << run.out;
    EXPECT_NE(run.out.find("job cons (consolidation): error"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Checksum mismatch (files do not match)"), std::string::npos) << run.out;
    std::string status = ReadFile(scratch.Path("base/Jobs/cons.stat"));
    EXPECT_NE(status.find("status=\"error\""), std::string::npos) << status;
    EXPECT_NE(status.find("code=\"2\""), std::string::npos) << status;
    for (const std::string& d : dests) {
        EXPECT_FALSE(fs::exists(p.Copied(d, bad)));
        EXPECT_FALSE(fs::exists(p.Copied(d, p.shots[0].frames[3])));  // the job stopped there
        // The next file's copy, begun while this one was checked, is gone too.
        EXPECT_EQ(FilesBelow(d, true), FilesBelow(d)) << "a temporary was left in " << d;
        EXPECT_TRUE(SameBytes(p.shots[0].frames[1], p.Copied(d, p.shots[0].frames[1])));
        EXPECT_TRUE(NewestManifest(d, true).empty());
    }
    std::string log = ReadFile(scratch.Path("base/logs/bgprocess.log"));
    EXPECT_NE(log.find("Failed to copy file <" + bad + ">"), std::string::npos);
    EXPECT_EQ(log.find("Consolidation job completed successfully"), std::string::npos);

    RunResult again = RunProgram({Bgthost(), "run", "--base", scratch.Path("base"), "--resume", "cons"},
                                 scratch.Path("run2.txt"));
    ASSERT_EQ(again.exit_code, 0) << again.out;
    for (const std::string& d : dests) {
        auto entries = ManifestEntries(NewestManifest(d, true));
        EXPECT_EQ(entries.size(), p.files.size());  // the repeated source is listed once
        for (const std::string& f : p.files) {
            EXPECT_TRUE(SameBytes(f, p.Copied(d, f))) << f;
            auto e = entries.find(f.substr(p.root.size() + 1));
            ASSERT_NE(e, entries.end()) << f;
            EXPECT_EQ(e->second.digest, Digest("sha1", f)) << f;
        }
    }
}

}  // namespace
