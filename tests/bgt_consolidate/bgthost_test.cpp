// bgthost run and consolidate as a user runs them: another link name, two
// runs started together on one base folder, an interrupt or SIGTERM in the
// middle of a job, and the progress lines.
#include <gtest/gtest.h>

#include <csignal>
#include <regex>

#include "consolidate_util.h"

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
        const char* after;  // the output line the signal waits for
        bool job_running;   // the job is known to run when the signal comes
    } cases[] = {
        {"SIGINT while copying", SIGINT, "job big: processing", true},
        {"SIGTERM while copying", SIGTERM, "job big: processing", true},
        {"SIGINT at start-up", SIGINT, "background process: pid", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch("intr");
        std::vector<std::string> files = Media(scratch.Dir(), 60, 4u << 20, 30);
        MakeFolders({scratch.Path("d1"), scratch.Path("d2")});
        std::string base = scratch.Path("base"), out = scratch.Path("out.txt");
        pid_t host = Spawn({Bgthost(), "consolidate", "--source", scratch.Path("media"), "--dest", scratch.Path("d1"),
                            "--dest", scratch.Path("d2"), "--checksum", "xxh64", "--verify", "--id", "big", "--base",
                            base},
                           out);
        ASSERT_TRUE(WaitFor([&] { return ReadFile(out).find(c.after) != std::string::npos; }, 60)) << ReadFile(out);
        pid_t bgt = NumberPid(ReadFile(out));
        ASSERT_GT(bgt, 0) << ReadFile(out);
        kill(host, c.signal);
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
        R"(job p: processing [0-9]+%, [0-9.]+ [kMGT]?B of [0-9.]+ [kMGT]?B, [0-9.]+ MB/s, (([0-9]+:)?[0-9]+:[0-9]{2}|--:--) left)");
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
