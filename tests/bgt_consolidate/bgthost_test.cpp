// bgthost run and consolidate as a user runs them: another link name, two
// runs started together on one base folder, an interrupt or SIGTERM in the
// middle of a job, and the progress lines.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <regex>

#include "consolidate_util.h"
#include "family_members.h"

namespace {

using namespace ct;

// A folder of `count` files of `size` bytes below `folder`/media.
std::vector<std::string> Media(const std::string& folder, int count, size_t size, uint32_t seed) {
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
        files.push_back(folder + "/media/clip" + std::to_string(i) + ".mov");
        RandomFile(files.back(), size + static_cast<size_t>(i), seed + static_cast<uint32_t>(i));
    }
    return files;
}

// Every file arrived whole in `dest` (files keep their path below the
// media folder's parent).
void ExpectCopied(const std::string& root, const std::vector<std::string>& files, const std::string& dest) {
    for (const std::string& f : files) EXPECT_TRUE(SameBytes(f, dest + f.substr(root.size()))) << f << " in " << dest;
}

pid_t NumberPid(const std::string& out) { return static_cast<pid_t>(NumberAfter(out, "background process: pid ")); }

TEST(Bgthost, AnotherLinkNameReachesTheBackgroundProcess) {
    Scratch scratch("link");
    std::vector<std::string> files = Media(scratch.Dir(), 3, 10000, 1);
    MakeFolders({scratch.Path("d1")});
    RunResult run = RunProgram({Bgthost(), "--link", "OtherLink", "consolidate", "--source", scratch.Path("media"),
                                "--dest", scratch.Path("d1"), "--checksum", "md5", "--base", scratch.Path("base")},
                               scratch.Path("out.txt"));
    ASSERT_EQ(run.exit_code, 0) << run.out << ReadFile(scratch.Path("base/logs/console.log"));
    ExpectCopied(scratch.Dir(), files, scratch.Path("d1"));
    EXPECT_EQ(scratch.SharedObjects(), std::vector<std::string>{});
}

// A destination folder that does not exist is refused before any job is made.
TEST(Bgthost, AMissingDestinationIsRefusedUpFront) {
    Scratch scratch("nodest");
    Media(scratch.Dir(), 1, 1000, 2);
    MakeFolders({scratch.Path("d1")});
    RunResult run = RunProgram({Bgthost(), "consolidate", "--source", scratch.Path("media"), "--dest",
                                scratch.Path("d1"), "--dest", scratch.Path("gone"), "--base", scratch.Path("base")},
                               scratch.Path("out.txt"));
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_NE(run.out.find("the destination " + scratch.Path("gone") + " is not a folder"), std::string::npos)
        << run.out;
    EXPECT_FALSE(fs::exists(scratch.Path("gone")));
    EXPECT_FALSE(fs::exists(scratch.Path("base/Jobs")));
}

// Two runs on one base folder and link, started in the same second from
// folders of the same name: the second joins the background process the
// first started, and both jobs complete under ids of their own.
TEST(Bgthost, TwoConsolidationsStartedTogetherBothComplete) {
    Scratch scratch("two");
    std::vector<std::string> a = Media(scratch.Path("a"), 6, 3u << 20, 10);
    std::vector<std::string> b = Media(scratch.Path("b"), 6, 3u << 20, 20);
    MakeFolders({scratch.Path("a-copy"), scratch.Path("b-copy")});
    auto start = [&](const std::string& side) {
        return Spawn({Bgthost(), "consolidate", "--source", scratch.Path(side + "/media"), "--dest",
                      scratch.Path(side + "-copy"), "--checksum", "xxh64", "--verify", "--base", scratch.Path("base")},
                     scratch.Path(side + ".txt"));
    };
    pid_t first = start("a");
    pid_t second = start("b");
    int first_code = Wait(first, 300), second_code = Wait(second, 300);
    std::string first_out = ReadFile(scratch.Path("a.txt")), second_out = ReadFile(scratch.Path("b.txt"));
    EXPECT_EQ(first_code, 0) << first_out;
    EXPECT_EQ(second_code, 0) << second_out;
    ExpectCopied(scratch.Path("a"), a, scratch.Path("a-copy"));
    ExpectCopied(scratch.Path("b"), b, scratch.Path("b-copy"));
    std::string first_id = Between(first_out, "job ", ":"), second_id = Between(second_out, "job ", ":");
    EXPECT_FALSE(first_id.empty()) << first_out;
    EXPECT_NE(first_id, second_id);
    EXPECT_NE(second_out.find("job " + second_id + " (consolidation): completed"), std::string::npos) << second_out;
    EXPECT_EQ(scratch.SharedObjects(), std::vector<std::string>{});
}

// SIGINT or SIGTERM: the running job is aborted where it stands, bgthost
// waits for the background process to end and exits with 128 + the signal,
// nothing stays behind, and the job resumes to completion afterwards.
TEST(Bgthost, InterruptAbortsTheJobWaitsAndLeavesNothingRunning) {
    const struct {
        const char* what;
        int signal;
        bool job_running;  // the job is known to run when the signal comes
    } cases[] = {
        {"SIGINT while copying", SIGINT, true},
        {"SIGTERM while copying", SIGTERM, true},
        {"SIGINT at start-up", SIGINT, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch("intr");
        std::vector<std::string> files = Media(scratch.Dir(), 12, 4u << 20, 30);
        MakeFolders({scratch.Path("d1"), scratch.Path("d2")});
        std::string base = scratch.Path("base"), out = scratch.Path("out.txt");
        // The job holds before its third file until the abort the signal
        // brings has reached the process.
        auto hold = std::make_unique<CopyHold>(scratch.Path("gates"), "clip2.mov");
        pid_t host = Spawn({Bgthost(), "consolidate", "--source", scratch.Path("media"), "--dest", scratch.Path("d1"),
                            "--dest", scratch.Path("d2"), "--checksum", "xxh64", "--verify", "--id", "big", "--base",
                            base},
                           out);
        if (c.job_running) {
            ASSERT_TRUE(hold->WaitHeld()) << ReadFile(out);
        }
        ASSERT_TRUE(WaitFor([&] { return NumberPid(ReadFile(out)) > 0; })) << ReadFile(out);
        pid_t bgt = NumberPid(ReadFile(out));
        ASSERT_GT(bgt, 0) << ReadFile(out);
        kill(host, c.signal);
        EXPECT_TRUE(AbortTaken(base, "big", host)) << ReadFile(out);
        hold.reset();  // the held file is copied, then the job stops; the resume below is not held
        int code = Wait(host, 120);
        std::string text = ReadFile(out);
        EXPECT_EQ(code, static_cast<signed char>(128 + c.signal)) << text;
        EXPECT_FALSE(ProcessAlive(bgt)) << "the background process runs on alone";
        EXPECT_EQ(scratch.SharedObjects(), std::vector<std::string>{});
        std::string status = ReadFile(base + "/Jobs/big.stat");
        if (c.job_running) {
            EXPECT_NE(status.find("status=\"aborted\""), std::string::npos) << status << text;
            EXPECT_LT(FilesBelow(scratch.Path("d1")).size(), files.size()) << "the job was not stopped";
            EXPECT_NE(text.find("--resume big"), std::string::npos) << text;
            RunResult resumed =
                RunProgram({Bgthost(), "run", "--base", base, "--resume", "big"}, scratch.Path("resume.txt"));
            EXPECT_EQ(resumed.exit_code, 0) << resumed.out;
            ExpectCopied(scratch.Dir(), files, scratch.Path("d1"));
            ExpectCopied(scratch.Dir(), files, scratch.Path("d2"));
        } else {
            // Stopped before or just after the job was handed over: it is
            // not left waiting or processing.
            EXPECT_EQ(status.find("status=\"processing\""), std::string::npos) << status << text;
            EXPECT_EQ(status.find("status=\"waiting\""), std::string::npos) << status << text;
        }
    }
}

// Without a terminal, a line per job and tenth of its progress, each with
// the bytes done, the throughput and the time left.
TEST(Bgthost, ProgressLinesShowBytesThroughputAndTimeLeft) {
    Scratch scratch("progress");
    std::vector<std::string> files = Media(scratch.Dir(), 40, 4u << 20, 40);
    MakeFolders({scratch.Path("d1")});
    RunResult run = RunProgram({Bgthost(), "consolidate", "--source", scratch.Path("media"), "--dest",
                                scratch.Path("d1"), "--checksum", "sha1", "--verify", "--id", "p", "--base",
                                scratch.Path("base")},
                               scratch.Path("out.txt"));
    ASSERT_EQ(run.exit_code, 0) << run.out;
    const std::regex line(
        R"(job p: processing [0-9]+%, [0-9.]+ [kMGT]?B of [0-9.]+ [kMGT]?B, [0-9.]+ [kMGT]?B/s, (([0-9]+:)?[0-9]+:[0-9]{2}|--:--) left)");
    int matched = 0;
    std::istringstream lines(run.out);
    for (std::string l; std::getline(lines, l);) {
        if (l.rfind("job p: processing", 0) != 0) continue;
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        if (l.find("--:--") == std::string::npos) ++matched;
    }
    EXPECT_GT(matched, 0) << "no line with throughput and time left:\n" << run.out;
    EXPECT_NE(run.out.find("job p (consolidation): completed"), std::string::npos) << run.out;
}

}  // namespace

namespace {

using namespace ct;

// Ends a background process a test left behind (stopped or orphaned).
void KillIfAlive(pid_t pid) {
    if (pid > 0 && ProcessAlive(pid)) kill(pid, SIGKILL);
}

// A background process that stops answering (SIGSTOP): bgthost gives up on
// it, ends it within a bounded time although it cannot handle SIGTERM, says
// so, exits 2 and leaves no link objects behind.
TEST(Bgthost, AStoppedBackgroundProcessIsEndedAndReported) {
    Scratch scratch("stopped");
    Media(scratch.Dir(), 4, 4u << 20, 50);
    MakeFolders({scratch.Path("d1")});
    std::string out = scratch.Path("out.txt");
    // The job holds before its third file: it runs still when it is stopped.
    CopyHold hold(scratch.Path("gates"), "clip2.mov");
    pid_t host = Spawn({Bgthost(), "consolidate", "--source", scratch.Path("media"), "--dest", scratch.Path("d1"),
                        "--checksum", "xxh64", "--verify", "--id", "s", "--base", scratch.Path("base")},
                       out);
    ASSERT_TRUE(hold.WaitHeld()) << ReadFile(out);
    ASSERT_TRUE(WaitFor([&] { return NumberPid(ReadFile(out)) > 0; })) << ReadFile(out);
    pid_t bgt = NumberPid(ReadFile(out));
    ASSERT_GT(bgt, 0) << ReadFile(out);
    kill(bgt, SIGSTOP);
    int code = Wait(host, 90);
    std::string text = ReadFile(out);
    bool left_running = ProcessAlive(bgt);
    KillIfAlive(bgt);
    EXPECT_EQ(code, 2) << text;
    EXPECT_NE(text.find("does not answer any more"), std::string::npos) << text;
    EXPECT_NE(text.find("killed it"), std::string::npos) << text;
    EXPECT_FALSE(left_running) << "the stopped background process was left behind";
    EXPECT_EQ(scratch.SharedObjects(), std::vector<std::string>{});
}

// A failed job left in the base folder belongs to the run that made it: a
// later consolidation reports and exits by its own job, while `run` follows
// every job of the folder.  Both summaries offer to resume the failed job.
TEST(Bgthost, AnOldFailedJobLeavesANewConsolidationAlone) {
    Scratch scratch("oldjob");
    std::vector<std::string> old_files = Media(scratch.Path("old"), 4, 100000, 60);
    std::vector<std::string> new_files = Media(scratch.Path("new"), 4, 100000, 70);
    MakeFolders({scratch.Path("d-old"), scratch.Path("d-new")});
    std::string base = scratch.Path("base");
    auto consolidate = [&](const std::string& side, const std::vector<std::string>& env) {
        return RunProgram({Bgthost(), "consolidate", "--source", scratch.Path(side + "/media"), "--dest",
                           scratch.Path("d-" + side), "--checksum", "sha1", "--verify", "--id", side, "--base", base},
                          scratch.Path(side + ".txt"), env);
    };
    RunResult failed = consolidate("old", {std::string(bgtrig::kFaultCorrupt) + "=clip2.mov"});
    ASSERT_EQ(failed.exit_code, 4) << failed.out;
    EXPECT_NE(failed.out.find("job old (consolidation): error"), std::string::npos) << failed.out;
    EXPECT_NE(failed.out.find("resume with: bgthost run --base " + base + " --resume old"), std::string::npos)
        << failed.out;

    RunResult fresh = consolidate("new", {});
    EXPECT_EQ(fresh.exit_code, 0) << fresh.out;
    EXPECT_NE(fresh.out.find("job new (consolidation): completed"), std::string::npos) << fresh.out;
    EXPECT_EQ(fresh.out.find("job old"), std::string::npos) << fresh.out;
    EXPECT_EQ(fresh.out.find("--resume"), std::string::npos) << fresh.out;
    ExpectCopied(scratch.Path("new"), new_files, scratch.Path("d-new"));

    RunResult all = RunProgram({Bgthost(), "run", "--base", base}, scratch.Path("all.txt"));
    EXPECT_EQ(all.exit_code, 4) << all.out;
    EXPECT_NE(all.out.find("job old (consolidation): error"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("job new (consolidation): completed"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("--resume old"), std::string::npos) << all.out;

    RunResult resumed = RunProgram({Bgthost(), "run", "--base", base, "--resume", "old"}, scratch.Path("res.txt"));
    EXPECT_EQ(resumed.exit_code, 0) << resumed.out;
    ExpectCopied(scratch.Path("old"), old_files, scratch.Path("d-old"));
}

// Starts bgthost on a verified XXH64 job "big" of the scratch folder's media
// into d1 with `base`, held before the clip `held_clip` by `hold`; gives
// bgthost's and the background process's ids once the job is held (both
// killed and the test failed when it is not).
void StartHeldJob(Scratch& scratch, const std::string& base, const std::string& out, CopyHold& hold, pid_t* host,
                  pid_t* bgt) {
    *host = Spawn({Bgthost(), "consolidate", "--source", scratch.Path("media"), "--dest", scratch.Path("d1"),
                   "--checksum", "xxh64", "--verify", "--id", "big", "--base", base},
                  out);
    bool held = hold.WaitHeld() && WaitFor([&] { return NumberPid(ReadFile(out)) > 0; });
    *bgt = NumberPid(ReadFile(out));
    if (!held || *bgt <= 0) kill(*host, SIGKILL);
    ASSERT_TRUE(held) << ReadFile(out);
    ASSERT_GT(*bgt, 0) << ReadFile(out);
}

// bgthost and the background process both killed (SIGKILL) in the middle of
// a job (held before a random file) leave the link's objects behind, with a
// waiter that will never return in the events.  The next run on the link
// sees that no background process holds the guard, replaces those objects,
// completes the job, exits and removes the link.
TEST(Bgthost, ALinkLeftByKilledProcessesIsTakenOver) {
    unsigned seed = TestSeed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (KORV_TEST_SEED repeats it)");
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> extra(0, 300), held_file(0, 23);
    for (int round = 0; round < family_members(3); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Scratch scratch("takeover");
        std::vector<std::string> files = Media(scratch.Dir(), 24, (4u << 20) + static_cast<size_t>(extra(rng)),
                                               80 + static_cast<uint32_t>(round));
        MakeFolders({scratch.Path("d1")});
        std::string base = scratch.Path("base"), out = scratch.Path("out.txt");
        auto hold = std::make_unique<CopyHold>(scratch.Path("gates"), "clip" + std::to_string(held_file(rng)) + ".mov");
        pid_t host = -1, bgt = -1;
        StartHeldJob(scratch, base, out, *hold, &host, &bgt);
        if (HasFatalFailure()) return;
        kill(host, SIGKILL);
        kill(bgt, SIGKILL);
        Wait(host, 60);
        ASSERT_TRUE(WaitFor([&] { return !ProcessAlive(bgt); }, 60));
        hold.reset();  // the run below is not held
        ASSERT_FALSE(scratch.SharedObjects().empty()) << "nothing was left behind to take over";

        std::string again_out = scratch.Path("again.txt");
        // Generous for a loaded machine; a run that hangs never ends at all.
        RunResult again = RunProgram({Bgthost(), "run", "--base", base}, again_out, {}, 300);
        KillIfAlive(static_cast<pid_t>(NumberAfter(again.out, "background process: pid ")));
        ASSERT_EQ(again.exit_code, 0) << again.out << ReadFile(base + "/logs/console.log")
                                      << ReadFile(base + "/logs/bgprocess.log");
        EXPECT_NE(again.out.find("job big (consolidation): completed"), std::string::npos) << again.out;
        ExpectCopied(scratch.Dir(), files, scratch.Path("d1"));
        EXPECT_EQ(scratch.SharedObjects(), std::vector<std::string>{});
    }
}

// Busy loops, one process each, while it lives: every core taken, so that a
// killed process takes its time to die.
class BusyLoops {
public:
    explicit BusyLoops(int count) {
        for (int i = 0; i < count; ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                volatile unsigned spin = 0;
                for (;;) spin = spin + 1;
            }
            if (pid > 0) pids_.push_back(pid);
        }
    }
    ~BusyLoops() {
        for (pid_t pid : pids_) kill(pid, SIGKILL);
        for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
    }
    BusyLoops(const BusyLoops&) = delete;
    BusyLoops& operator=(const BusyLoops&) = delete;

private:
    std::vector<pid_t> pids_;
};

// bgthost and the background process killed together (kill -9) in the middle
// of a job, and the next run started at once, while the killed processes may
// still be dying and the link's objects hold waiters that will never return:
// the run never hangs.  It completes the job, or ends with an error it names
// and then a run once the killed processes are gone completes it.  Every
// other round runs with twice as many busy loops as there are cores.  The
// runs' time limit only ends a hang, which fails the test.
TEST(Bgthost, TheNextRunRightAfterAKillNeverHangs) {
    unsigned seed = TestSeed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (KORV_TEST_SEED repeats it)");
    std::mt19937 rng(seed);
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    for (int round = 0; round < family_members(30); ++round) {
        const bool busy = round % 2 == 0;
        SCOPED_TRACE("round " + std::to_string(round) + (busy ? ", busy" : ", quiet"));
        Scratch scratch("again");
        const int count = 4 + static_cast<int>(rng() % 8);
        std::vector<std::string> files =
            Media(scratch.Dir(), count, 1000 + rng() % (1u << 20), static_cast<uint32_t>(rng()));
        MakeFolders({scratch.Path("d1")});
        std::string base = scratch.Path("base"), out = scratch.Path("out.txt");
        auto hold = std::make_unique<CopyHold>(scratch.Path("gates"), "clip" + std::to_string(rng() % count) + ".mov");
        pid_t host = -1, bgt = -1;
        StartHeldJob(scratch, base, out, *hold, &host, &bgt);
        if (HasFatalFailure()) return;
        std::unique_ptr<BusyLoops> loops(busy ? new BusyLoops(2 * cores) : nullptr);
        if (rng() % 2) {
            kill(host, SIGKILL);
            kill(bgt, SIGKILL);
        } else {
            kill(bgt, SIGKILL);
            kill(host, SIGKILL);
        }
        hold.reset();  // the runs below are not held

        // At once: the killed processes may not have ended yet.
        RunResult again = RunProgram({Bgthost(), "run", "--base", base}, scratch.Path("again.txt"), {}, 600);
        loops.reset();
        KillIfAlive(NumberPid(again.out));
        Wait(host, 60);
        ASSERT_TRUE(WaitFor([&] { return !ProcessAlive(bgt); }, 120));
        std::string log = ReadFile(base + "/logs/bgprocess.log");
        ASSERT_NE(again.exit_code, -1000) << "the run after the kill hung\n" << again.out << log;
        if (again.exit_code != 0) {
            // An error it names; the job is left to resume.
            EXPECT_NE(again.out.find("bgthost: "), std::string::npos) << again.out;
            RunResult last = RunProgram({Bgthost(), "run", "--base", base}, scratch.Path("last.txt"), {}, 600);
            KillIfAlive(NumberPid(last.out));
            ASSERT_EQ(last.exit_code, 0) << last.out << ReadFile(base + "/logs/bgprocess.log");
            again = last;
        }
        EXPECT_NE(again.out.find("job big (consolidation): completed"), std::string::npos) << again.out;
        ExpectCopied(scratch.Dir(), files, scratch.Path("d1"));
        EXPECT_EQ(scratch.SharedObjects(), std::vector<std::string>{});
    }
}

}  // namespace
