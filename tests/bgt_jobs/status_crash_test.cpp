// A status file survives its writer being killed at any moment: a child
// rewrites it in a loop and is killed with SIGKILL thirty times; every time
// the file left behind parses and holds a state.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <vector>
#include <string>

#include "bgt_job_consolidate.h"
#include "test_util.h"

extern char** environ;

using namespace bgt_test;

TEST(StatusFileCrash, KilledWriterLeavesAWholeFile) {
    const char* bin = getenv("KORV_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    std::string writer = std::string(bin) + "/bgt_status_writer";
    TempDir dir;
    LogCapture log;
    std::string job_path = dir / "Jobs/crash.job";
    WriteFile(job_path, "<lumeth><job action=\"copy\"/></lumeth>");
    std::string stat_path = dir / "Jobs/crash.stat";

    int interrupted = 0;  // kills that landed while a new file was being written
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delay_us(0, 20000);
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char* args[] = {const_cast<char*>(writer.c_str()), const_cast<char*>(job_path.c_str()), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, writer.c_str(), &actions, nullptr, args, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        char ready[6] = {0};
        ASSERT_EQ(read(out[0], ready, 6), 6) << "the writer did not start";
        close(out[0]);
        usleep(static_cast<useconds_t>(delay_us(rng)));
        ASSERT_EQ(kill(pid, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        ASSERT_TRUE(WellFormed(stat_path));
        for (auto& e : fs::directory_iterator(dir / "Jobs"))
            if (e.path().extension() == ".tmp") ++interrupted;
        ConsolidateJob job(job_path.c_str());
        EXPECT_TRUE(job.ReadStatusFile());
        std::string word = XPath(stat_path, "string(/job/@status)");
        BGTJobState state;
        EXPECT_TRUE(BGTJobStateFromWord(word.c_str(), &state)) << word;
        EXPECT_EQ(job.Status()->GetState(), state);
    }
    RecordProperty("interrupted_writes", interrupted);
    // Reading the status file cleared what the killed writers left behind:
    // only the job file and its status file remain.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir / "Jobs")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"crash.job", "crash.stat"}));
}
