// In one process: destination paths that must stay inside their folder, the
// job manager with real workers racing the main thread's queries, aborts,
// resumes and removals, and a job's end state against its status file (run
// under the thread sanitizer too).
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "../bgt_support/status_write_gate.h"
#include "bgt_consolidate.h"
#include "bgt_jobmanager.h"
#include "bgt_process.h"
#include "consolidate_util.h"

namespace {

using namespace ct;
using bgtrig::EndState;
using bgtrig::StatusWriteGate;

TEST(DestinationPaths, StayInsideTheirFolder) {
    const std::string deep = "/media/" + std::string(260, 'x') + "/f";
    struct Case {
        std::string source, root, dest;
        int code;
        std::string out;
    } cases[] = {
        {"/media/Day1/A/f.dpx", "/media", "/d", 0, "/d/Day1/A/f.dpx"},
        {"/media/Day1/A/f.dpx", "/media/", "/d", 0, "/d/Day1/A/f.dpx"},
        {"/MEDIA/Day1/f", "/media", "/d", 0, "/d/Day1/f"},  // the root is matched without regard to case
        // The root matches only where a component ends; otherwise the first
        // component of the source is dropped.
        {"/media2/x/f", "/media", "/d", 0, "/d/x/f"},
        {"/other/x/f", "/media", "/d", 0, "/d/x/f"},
        {"//server/share/f", "/media", "/d", 0, "/d/share/f"},
        {"/media/../etc/passwd", "/media", "/d", KR_COPY_BAD_NAME, ""},
        {"/media/a/../../x", "/media", "/d", KR_COPY_BAD_NAME, ""},
        {"/x/..", "/media", "/d", KR_COPY_BAD_NAME, ""},
        {"/media/a..b/f", "/media", "/d", 0, "/d/a..b/f"},
        // '\' is part of a name: no component ends there.
        {"/media\\x/f", "/media", "/d", 0, "/d/f"},
        {"/media/a\\..\\b/f", "/media", "/d", 0, "/d/a\\..\\b/f"},
        {"/media\\/f", "/media\\", "/d", 0, "/d/f"},
        {"/media", "/media", "/d", KR_COPY_NO_DEST, ""},
        {"/media/f", "", "/d", KR_COPY_NO_DEST, ""},
        {"/media/f", "/media", "", KR_COPY_NO_DEST, ""},
        {deep, "/media", "/d", KR_COPY_BAD_NAME, ""},  // longer than 259 characters
    };
    for (const Case& c : cases) {
        std::string out = "unset";
        EXPECT_EQ(MakeDestinationPath(c.source.c_str(), c.root.c_str(), c.dest.c_str(), &out), c.code) << c.source;
        EXPECT_EQ(out, c.out) << c.source;
    }
    const Case backups[] = {
        {"/src/a/b", "/src", "/d", 0, "/d/a/b"},
        {"/src/a", "/src/", "/d", 0, "/d/a"},
        {"/srcx/a", "/src", "/d", KR_COPY_BAD_NAME, ""},  // not below the source folder
        {"/src\\a", "/src", "/d", KR_COPY_BAD_NAME, ""},
        {"/src/a\\b", "/src", "/d", 0, "/d/a\\b"},
        {"/other/a", "/src", "/d", KR_COPY_BAD_NAME, ""},
        {"/s", "/src", "/d", KR_COPY_BAD_NAME, ""},  // shorter than the source folder
        {"/src/../etc/x", "/src", "/d", KR_COPY_BAD_NAME, ""},
        {"/src", "/src", "/d", KR_COPY_BAD_NAME, ""},  // the folder itself is no file in it
    };
    for (const Case& c : backups) {
        std::string out = "unset";
        EXPECT_EQ(MakeBackupDestinationPath(c.source.c_str(), c.root.c_str(), c.dest.c_str(), &out), c.code)
            << c.source;
        EXPECT_EQ(out, c.out) << c.source;
    }
}

class ManagerThreads : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_log_mutex) g_log_mutex = mp_new_mutex(0, 0);
    }
};

BGTJobReport Report(BGTJobManager& m, const char* id) {
    BGTJobReport r;
    if (!m.ReportJob(id, 0, &r)) r.state = 99;
    return r;
}

TEST_F(ManagerThreads, WorkersRaceQueriesAbortsResumesAndRemovals) {
    Scratch scratch("threads");
    std::string root = scratch.Path("media");
    std::vector<Shot> shots(1);
    shots[0].uuid = "s";
    for (int i = 0; i < 24; ++i) {
        shots[0].frames.push_back(root + "/seq/f" + std::to_string(1000 + i) + ".dpx");
        RandomFile(shots[0].frames.back(), 96 * 1024 + static_cast<size_t>(i), static_cast<uint32_t>(i));
    }
    const char* ids[] = {"j0", "j1", "j2", "j3"};
    std::vector<std::string> jobs;
    for (const char* id : ids) {
        jobs.push_back(scratch.Path(std::string("Jobs/") + id + ".job"));
        WriteFile(jobs.back(), ConsolidationJobXml(root, scratch.Path("project"), "xxh64,secure,ascmhl",
                                                   MakeFolders({scratch.Path(std::string("d-") + id)}), shots));
    }
    {
        BGTJobManager manager(nullptr);
        for (size_t i = 0; i < jobs.size(); ++i) {
            bool accepted = false, keep = false;
            char id[260];
            EXPECT_EQ(manager.AddJob(jobs[i].c_str(), &accepted, "", id, sizeof id, &keep), BGT_JOB_TYPE_CONSOLIDATE);
            EXPECT_TRUE(accepted);
            EXPECT_STREQ(id, ids[i]);
        }
        EXPECT_EQ(manager.CountThreadRecords(), 4);
        // j1 is aborted and resumed again and again while the others run.
        int resumes = 0;
        bool removal_refused = false;
        ASSERT_TRUE(WaitFor(
            [&] {
                for (int i = 0; i < 4; ++i) {
                    BGTJobReport r;
                    manager.ReportJob("", i, &r);
                    EXPECT_LT(r.progress, 1.0);
                }
                if (!removal_refused && Report(manager, "j3").state == BGT_JOB_PROCESSING) {
                    // Refused while its worker runs; the job leaves the list
                    // and its worker goes on.
                    manager.RemoveJob("j3");
                    removal_refused = Report(manager, "j3").state == 99;
                }
                // Each resume starts the sequence again from its first frame,
                // so the aborts stop after five resumes to let it finish.
                if (resumes < 5) {
                    manager.AbortJob("j1");
                    if (Report(manager, "j1").state == BGT_JOB_ABORTED && manager.ResumeJob("j1")) ++resumes;
                } else if (resumes == 5 && Report(manager, "j1").state == BGT_JOB_ABORTED) {
                    // The abort sent before the last resume stopped that run
                    // too (an abort request outlives the worker it missed).
                    if (manager.ResumeJob("j1")) ++resumes;
                }
                return resumes == 6 && manager.CountPendingJobs() == 0 && Report(manager, "j1").state == BGT_JOB_COMPLETED;
            },
            120));
        EXPECT_TRUE(removal_refused);
        EXPECT_EQ(manager.CountThreadRecords(), 4);
        for (const char* id : {"j0", "j1", "j2"}) {
            for (const std::string& f : shots[0].frames)
                EXPECT_TRUE(SameBytes(f, scratch.Path(std::string("d-") + id) + f.substr(root.size()))) << id << f;
        }
        // Removing a job whose worker ended deletes its files.
        manager.RemoveJob("j0");
        EXPECT_FALSE(fs::exists(jobs[0]));
        EXPECT_FALSE(fs::exists(scratch.Path("Jobs/j0.stat")));
        EXPECT_EQ(manager.CountThreadRecords(), 3);
    }
    // The manager's end waited for the removed job's worker.
    EXPECT_NE(ReadFile(scratch.Path("Jobs/j3.stat")).find("completed"), std::string::npos);
    for (const std::string& f : shots[0].frames) EXPECT_TRUE(SameBytes(f, scratch.Path("d-j3") + f.substr(root.size())));
}

// A host that asks for a job's state and, on seeing its end, reads the status
// file must find the file saying that end: done, failed and aborted, with and
// without digests and kept manifest entries.  Every status file write is held
// before it replaces the old file while the job is queried, so the order of
// the two is checked on every run, not only when the timing happens to show it.
TEST_F(ManagerThreads, EndStateIsSeenOnlyOnceTheStatusFileSaysIt) {
    const char* const options[] = {"", "md5", "xxh64,secure,ascmhl"};
    enum Outcome { kDone, kFail, kAbort };
    StatusWriteGate::Scope hooked;
    StatusWriteGate& gate = StatusWriteGate::Get();
    std::set<uint32_t> ends;
    for (uint32_t seed = 1; seed <= 30; ++seed) {
        std::mt19937 rng(seed);
        Scratch scratch("endstate");
        std::string root = scratch.Path("media");
        int count = 1 + static_cast<int>(rng() % 4);
        Outcome outcome = static_cast<Outcome>(seed % 3);
        int missing = outcome == kFail ? static_cast<int>(rng() % count) : -1;
        std::vector<Shot> shots;
        for (int i = 0; i < count; ++i) {
            Shot shot{"s" + std::to_string(i), {root + "/s" + std::to_string(i) + "/f.dpx"}, {}, {}};
            if (i != missing) RandomFile(shot.frames[0], 1 + rng() % (64 * 1024), rng());
            shots.push_back(shot);
        }
        std::string job = scratch.Path("Jobs/e.job");
        WriteFile(job, ConsolidationJobXml(root, scratch.Path("project"), options[rng() % 3],
                                           MakeFolders({scratch.Path("d")}), shots));
        std::string stat = scratch.Path("Jobs/e.stat");
        gate.Open();
        {
            BGTJobManager manager(nullptr);
            bool accepted = false, keep = false;
            char id[260];
            ASSERT_EQ(manager.AddJob(job.c_str(), &accepted, "", id, sizeof id, &keep), BGT_JOB_TYPE_CONSOLIDATE);
            if (outcome == kAbort) manager.AbortJob("e");
            // Looks at the job; true once its end is seen.
            auto look = [&] {
                uint32_t state = Report(manager, "e").state;
                if (!EndState(state)) return false;
                std::string word = std::string("status=\"") + BGTJobStateWord(static_cast<int32_t>(state)) + "\"";
                std::string file = ReadFile(stat);
                EXPECT_NE(file.find(word), std::string::npos) << "seed " << seed << ": state " << state << "\n" << file;
                return true;
            };
            bool ended = gate.WatchUntilEnd(look);
            EXPECT_TRUE(ended) << "seed " << seed;
            ends.insert(Report(manager, "e").state);
            gate.Close();  // the manager's end joins the worker
        }
    }
    EXPECT_EQ(ends, (std::set<uint32_t>{BGT_JOB_COMPLETED, BGT_JOB_ERROR, BGT_JOB_ABORTED}));
}

}  // namespace
