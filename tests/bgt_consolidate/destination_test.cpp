// Destinations that stop being writable while the real LumethBGT copies
// into them: a file-size limit, a destination volume unmounted mid-job, a
// destination folder that is missing from the start, and the temporaries
// that an interrupted copy leaves behind.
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

}  // namespace
