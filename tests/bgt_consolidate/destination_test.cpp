// Destinations that stop being writable while the real LumethBGT copies
// into them: a file-size limit, a destination volume unmounted mid-job, a
// destination folder that is missing from the start, and the temporaries
// that an interrupted copy leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include "consolidate_util.h"
#include "project.h"

namespace {

using namespace ct;

// Copy temporaries below `folder`.
std::set<std::string> Temporaries(const std::string& folder) {
    std::set<std::string> all = FilesBelow(folder, true), finals = FilesBelow(folder);
    std::set<std::string> temps;
    for (const std::string& f : all)
        if (!finals.count(f)) temps.insert(f);
    return temps;
}

std::string StatusOf(const Scratch& scratch, const std::string& id) {
    return ReadFile(scratch.Path("base/Jobs/" + id + ".stat"));
}

// A write past the process's file-size limit fails that file and the job
// with the write error; the process lives on to report it and leaves no
// temporary behind.
TEST(ConsolidateDestination, FileSizeLimitFailsTheJobNotTheProcess) {
    Scratch scratch("fsize");
    Project p = MakeProject(scratch.Dir());
    std::vector<std::string> dests = {scratch.Path("d1"), scratch.Path("d2")};
    for (const std::string& d : dests) fs::create_directories(d);
    std::string job = scratch.Path("in/cons.job");
    WriteFile(job, ConsolidationJobXml(p.root, scratch.Path("project"), "xxh64,secure,ascmhl", dests, p.shots));
    const std::string big = p.shots[1].frames[0];  // 700,000 bytes; every file before it is smaller than the limit
    ASSERT_GT(fs::file_size(big), 400000u);

    RunResult run = RunProgram({"/usr/bin/prlimit", "--fsize=400000", Bgthost(), "run", "--base", scratch.Path("base"), job},
                               scratch.Path("run.txt"));
    EXPECT_EQ(run.exit_code, 4) << run.out;
    EXPECT_NE(run.out.find("job cons (consolidation): error"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Failed to write to file"), std::string::npos) << run.out;
    std::string status = StatusOf(scratch, "cons");
    EXPECT_NE(status.find("status=\"error\""), std::string::npos) << status;
    EXPECT_NE(status.find("code=\"10\""), std::string::npos) << status;
    std::string log = ReadFile(scratch.Path("base/logs/bgprocess.log"));
    EXPECT_NE(log.find("Failed to copy file <" + big + ">"), std::string::npos) << log;
    for (const std::string& d : dests) {
        EXPECT_EQ(Temporaries(d), std::set<std::string>()) << d;
        EXPECT_FALSE(fs::exists(p.Copied(d, big))) << d;
        EXPECT_TRUE(SameBytes(p.shots[0].frames[0], p.Copied(d, p.shots[0].frames[0]))) << d;
        EXPECT_TRUE(NewestManifest(d, true).empty()) << d;
    }
}

// The background process killed while it copies leaves temporaries; when
// the job is started again they are removed from its destination folders.
// Names of the same form that are not the job's own stay: one whose writer
// still holds its lock, and one without the job's tag (another writer's, or
// a file someone copied there).
TEST(ConsolidateDestination, LeftOverTemporariesAreRemovedOnResume) {
    Scratch scratch("temps");
    Project p = MakeProject(scratch.Dir(), 48);
    std::vector<std::string> dests = MakeFolders({scratch.Path("d1"), scratch.Path("d2")});
    std::string base = scratch.Path("base");
    std::string job = base + "/Jobs/cons.job";
    WriteFile(job, ConsolidationJobXml(p.root, scratch.Path("project"), "xxh64,secure,ascmhl", dests, p.shots));

    // One temporary of another writer, gone; one whose writer (this test) lives.
    std::string folder = fs::path(p.Copied(dests[0], p.shots[2].frames[0])).parent_path().string();
    std::string stale = folder + "/.kr-00000000000000aa.tmp", live = folder + "/.kr-00000000000000bb.tmp";
    WriteFile(stale, "left over");
    WriteFile(live, "being written");
    int held = open(live.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    std::string out = scratch.Path("run1.txt");
    pid_t host = Spawn({Bgthost(), "run", "--base", base, job}, out);
    pid_t bgt = -1;
    ASSERT_TRUE(WaitFor([&] {
        long long n = NumberAfter(ReadFile(out), "background process: pid ");
        bgt = static_cast<pid_t>(n);
        return n > 0;
    })) << ReadFile(out);
    // Killed while a copy of its own is under way.
    bool caught = WaitFor(
        [&] {
            for (const std::string& d : dests)
                for (const std::string& t : Temporaries(d))
                    if (t.find("00000000000000") == std::string::npos) return true;
            return false;
        },
        60);
    kill(bgt, SIGKILL);
    Wait(host, 60);
    ASSERT_TRUE(caught) << ReadFile(out);

    RunResult again = RunProgram({Bgthost(), "run", "--base", base, job}, scratch.Path("run2.txt"));
    EXPECT_EQ(again.exit_code, 0) << again.out;
    std::set<std::string> others = {fs::relative(live, dests[0]).string(), fs::relative(stale, dests[0]).string()};
    EXPECT_EQ(Temporaries(dests[0]), others);
    EXPECT_EQ(Temporaries(dests[1]), std::set<std::string>());
    close(held);
    for (const std::string& d : dests)
        for (const std::string& f : p.files) EXPECT_TRUE(SameBytes(f, p.Copied(d, f))) << f;
}

// A tmpfs mounted on a folder for the length of a test.
class TmpfsMount {
public:
    explicit TmpfsMount(const std::string& folder) : folder_(folder) {
        fs::create_directories(folder);
        mounted_ = mount("none", folder.c_str(), "tmpfs", 0, "size=512m") == 0;
        error_ = errno;
    }
    ~TmpfsMount() { Detach(); }
    bool Mounted() const { return mounted_; }
    std::string Error() const { return strerror(error_); }
    // Lazy unmount: the folder goes back to the bare mount point at once.
    bool Detach() {
        if (!mounted_) return true;
        mounted_ = false;
        return umount2(folder_.c_str(), MNT_DETACH) == 0;
    }

private:
    std::string folder_;
    bool mounted_ = false;
    int error_ = 0;
};

// A destination volume unmounted while the job copies into it: the job
// fails with the write error, and nothing is written into the bare mount
// point that is left in its place.
TEST(ConsolidateDestination, VolumeUnmountedMidJobFailsTheJob) {
    Scratch scratch("umount");
    Project p = MakeProject(scratch.Dir(), 48);
    std::string d1 = scratch.Path("d1"), d2 = scratch.Path("d2");
    fs::create_directories(d2);
    TmpfsMount volume(d1);
    ASSERT_TRUE(volume.Mounted()) << "this test mounts a tmpfs and needs to run as root: " << volume.Error();
    std::string job = scratch.Path("in/cons.job");
    WriteFile(job, ConsolidationJobXml(p.root, scratch.Path("project"), "xxh64,ascmhl", {d1, d2}, p.shots));

    std::string out = scratch.Path("run.txt");
    // The job holds before its third frame until the volume is gone.
    CopyHold hold(scratch.Path("gates"), fs::path(p.shots[0].frames[2]).filename().string());
    pid_t host = Spawn({Bgthost(), "run", "--base", scratch.Path("base"), job}, out);
    ASSERT_TRUE(hold.WaitHeld()) << ReadFile(out);
    ASSERT_TRUE(volume.Detach());
    hold.Release();
    int code = Wait(host, 120);
    std::string text = ReadFile(out);

    EXPECT_EQ(code, 4) << text;
    EXPECT_NE(text.find("job cons (consolidation): error"), std::string::npos) << text;
    EXPECT_NE(text.find("Failed to write to file"), std::string::npos) << text;
    std::string status = StatusOf(scratch, "cons");
    EXPECT_NE(status.find("code=\"10\""), std::string::npos) << status;
    std::set<std::string> stray;
    for (const auto& e : fs::recursive_directory_iterator(d1)) stray.insert(e.path().string());
    EXPECT_EQ(stray, std::set<std::string>()) << "written into the bare mount point";
    EXPECT_TRUE(NewestManifest(d2, true).empty());
    EXPECT_EQ(Temporaries(d2), std::set<std::string>());
}

// A destination folder that is not there when the job starts (or is no
// folder) fails the job before anything is copied; it is not created.
TEST(ConsolidateDestination, MissingDestinationFolderFailsTheJob) {
    struct Case {
        const char* name;
        bool make_file;
    };
    for (const Case& c : {Case{"missing", false}, Case{"file", true}}) {
        SCOPED_TRACE(c.name);
        Scratch scratch(c.name);
        Project p = MakeProject(scratch.Dir());
        std::string good = scratch.Path("good"), bad = scratch.Path("volumes/bad");
        fs::create_directories(good);
        if (c.make_file) WriteFile(bad, "not a folder");
        std::string job = scratch.Path("in/cons.job");
        WriteFile(job, ConsolidationJobXml(p.root, scratch.Path("project"), "md5,ascmhl", {good, bad}, p.shots));
        RunResult run = RunProgram({Bgthost(), "run", "--base", scratch.Path("base"), job}, scratch.Path("run.txt"));
        EXPECT_EQ(run.exit_code, 4) << run.out;
        EXPECT_NE(run.out.find("Failed to write to file"), std::string::npos) << run.out;
        EXPECT_NE(StatusOf(scratch, "cons").find("code=\"10\""), std::string::npos);
        std::string log = ReadFile(scratch.Path("base/logs/bgprocess.log"));
        EXPECT_NE(log.find(bad), std::string::npos) << log;
        EXPECT_EQ(c.make_file ? fs::is_regular_file(bad) : !fs::exists(bad), true);
        EXPECT_EQ(FilesBelow(good), std::set<std::string>());
    }
}

}  // namespace
