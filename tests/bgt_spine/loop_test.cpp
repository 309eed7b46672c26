// The command loop in one process: the link is real (shared memory and
// events), the host is a thread using the host's side of the link, and the
// job manager is a small in-test engine, so that the loop's dealings with
// jobs, notices of workers and shut-down can be watched.  Runs under the
// thread sanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "bgt_host_link.h"
#include "bgt_link.h"
#include "bgt_process.h"
#include "spine_util.h"

namespace {

using spine::Lines;
using spine::LogMessages;
using spine::ReadFile;

// What the in-test engine does and records; shared with the test because
// the loop owns (and deletes) the engine itself.
struct EngineState {
    // Record takes this lock, so calls recorded from the loop's thread are appended one at a time.
    std::mutex mutex;
    // One text per recorded engine call, in call order, such as "flags J1 5" or "add ok.job
    // extra=new"; the tests compare the whole list.
    std::vector<std::string> calls;
    // The reports ReportJob answers from: by position when the id is empty, and otherwise by exact
    // id match.
    std::vector<BGTJobReport> jobs;
    // CountPendingJobs returns this value; it is atomic because the test changes it while the loop
    // may be counting.
    std::atomic<int> pending{0};
    // CountThreadRecords returns this value unchanged; the tests set it before any request is
    // sent.
    int thread_records = 0;
    // What AddJob answers for one file: type is returned, accepted and keep_file are written back,
    // and id is copied into the caller's buffer.
    struct AddOutcome {
        int type;
        bool accepted;
        bool keep_file;
        std::string id;
    };
    // A leaf name missing from the map gets {0, false, false, ""}, which the AddJob test expects
    // to be reported as type 'Unknown'.
    std::map<std::string, AddOutcome> add_outcomes;  // by file name
    // When set, CountPendingJobs throws std::runtime_error; the RunBackgroundProcess test uses
    // this to make the loop fail on a shut-down request.
    bool throw_on_count = false;
    // Set last in the engine's destructor, after all workers are joined, so a test can tell
    // whether the engine has been deleted.
    std::atomic<bool> destroyed{false};

    // Fake workers: each sends notices until told to stop (a stubborn one never stops).
    std::atomic<bool> stop_workers{false};
    // The only flag that ends the first worker of a stubborn set; stop_workers alone never ends
    // it, and only the destructor raises both.
    std::atomic<bool> release_stubborn{false};
    // Raised before each worker thread starts and lowered as it leaves its loop; StopWorkers polls
    // it down to zero.
    std::atomic<int> running_workers{0};
    // Threads added by StartFakeWorkers; they are joined only by the engine's destructor.
    std::vector<std::thread> workers;
    // Counts NotifyMainLoop calls from fake workers that returned false.
    std::atomic<int> notices_refused{0};

    void Record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
};

// Stands in for the job manager: every answer comes from the shared EngineState and each command
// is recorded there, so the test can still inspect the calls after the engine itself is gone.
class TestEngine final : public BGTJobEngine {
public:
    // Shared ownership keeps the state alive after the engine is deleted.
    TestEngine(std::shared_ptr<EngineState> state) : state_(std::move(state)) {}
    // Runs the destructor in place, then frees the memory only when bit 0 of flags is set; it
    // returns this in both cases.
    void* DeletingDestructor(unsigned int flags) override {
        this->~TestEngine();
        if (flags & 1) ::operator delete(static_cast<void*>(this));
        return this;
    }
    // Both stop flags are raised before the joins, so every fake worker leaves its loop, the
    // stubborn one included; without them the joins would block.
    ~TestEngine() {
        state_->stop_workers = true;
        state_->release_stubborn = true;
        for (auto& worker : state_->workers)
            if (worker.joinable()) worker.join();
        state_->destroyed = true;
    }
    // Records "add <leaf> extra=<extra>", writing "(null)" for a null extra, and answers from
    // add_outcomes by leaf name.
    int AddJob(const char* path, bool* accepted, const char* extra, char* id_out, int id_len,
               bool* keep_file) override {
        // Only the file name is matched, so a path ending in "/q/ok.job" finds the "ok.job" entry.
        std::string leaf = std::filesystem::path(path).filename().string();
        state_->Record(std::string("add ") + leaf + " extra=" + (extra ? extra : "(null)"));
        auto found = state_->add_outcomes.find(leaf);
        EngineState::AddOutcome outcome =
            found == state_->add_outcomes.end() ? EngineState::AddOutcome{0, false, false, ""} : found->second;
        *accepted = outcome.accepted;
        *keep_file = outcome.keep_file;
        // snprintf keeps the id inside id_len bytes including its terminator, so a longer id is
        // cut; nothing is written when there is no buffer or the length is not positive.
        if (id_out && id_len > 0) snprintf(id_out, static_cast<size_t>(id_len), "%s", outcome.id.c_str());
        return outcome.type;
    }
    // Returns pending, or throws when throw_on_count is set.
    int CountPendingJobs() override {
        if (state_->throw_on_count) throw std::runtime_error("count");
        return state_->pending.load();
    }
    int CountThreadRecords() override { return state_->thread_records; }
    // Records the id and reports success whatever the id is; ResumeJob does the same.
    bool AbortJob(const char* id) override {
        state_->Record(std::string("abort ") + id);
        return true;
    }
    bool ResumeJob(const char* id) override {
        state_->Record(std::string("resume ") + id);
        return true;
    }
    // The JobCommands test expects no entry here for an empty id, so the loop has to reject that
    // case before calling.
    void RemoveJob(const char* id) override { state_->Record(std::string("remove ") + id); }
    void SetJobFlags(const char* id, int32_t flags) override {
        state_->Record(std::string("flags ") + id + " " + std::to_string(flags));
    }
    // Answers in one of three ways: ids starting with "echo:" echo themselves, an empty id picks a
    // report by index, and any other id is looked up.
    bool ReportJob(const char* id, int32_t index, BGTJobReport* report) override {
        if (strncmp(id, "echo:", 5) == 0) {  // the stress test's job: answers with its own id
            report->name = id;
            report->job_id = id;
            report->state = 4;
            return true;
        }
        const auto& jobs = state_->jobs;
        // Both bounds are checked, so for a two-job list the indexes -1 and 2 both give false, as
        // the query cases expect.
        if (!*id) {
            if (index < 0 || index >= static_cast<int32_t>(jobs.size())) return false;
            *report = jobs[static_cast<size_t>(index)];
            return true;
        }
        // The first exact match wins; std::string comparison is case-sensitive, so "job-1" does
        // not find "JOB-1".
        for (const auto& job : jobs) {
            if (job.job_id == id) {
                *report = job;
                return true;
            }
        }
        return false;
    }
    // Raises stop_workers, then polls every millisecond until no worker runs or the time is up; it
    // returns true only if every worker has left. A stubborn worker keeps running_workers at 1, so
    // the call returns false after the full wait.
    bool StopWorkers(int64_t milliseconds) override {
        state_->stop_workers = true;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (state_->running_workers.load() > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return state_->running_workers.load() == 0;
    }

private:
    std::shared_ptr<EngineState> state_;
};

// The state MakeTestEngine gives to the next engine; it must be set before the loop can make one.
std::shared_ptr<EngineState> g_next_state;
const BGTWake* g_handed_wake = nullptr;  // what the link gave the last job manager it made
// The factory installed with BGTSetJobEngineFactory: it remembers the wake it was given and
// returns a new engine sharing g_next_state.
BGTJobEngine* MakeTestEngine(const BGTWake* wake) {
    g_handed_wake = wake;
    return new TestEngine(g_next_state);
}

// The host side creates the named link, the manager is built on the same name, and a thread runs
// RunCommandLoop until it returns.
class LoopTest : public ::testing::Test {
protected:
    // Scratch folder for the log and the base folders; Dir and Path give paths inside it.
    spine::Scratch scratch{"l"};
    // A fresh state for each test, handed to the engine through g_next_state.
    std::shared_ptr<EngineState> state = std::make_shared<EngineState>();
    bgthost::HostLink host;
    std::unique_ptr<BGTManager> manager;
    std::thread loop;
    // Set by the loop thread once RunCommandLoop returns, and read by the test thread.
    std::atomic<bool> loop_ended{false};

    // Logging and the engine factory are set up first; the host then creates the link so the
    // manager built on that name has a view of it.
    void SetUp() override {
        ASSERT_TRUE(BGTSetLogFolder(scratch.Dir().c_str()));
        // A mutex is made only when none exists yet.
        if (!g_log_mutex) g_log_mutex = mp_new_mutex(0, 0);
        g_next_state = state;
        BGTSetJobEngineFactory(MakeTestEngine);
        ASSERT_TRUE(host.Create(BGT_LINK_NAME)) << host.Error();
        manager = std::make_unique<BGTManager>(BGT_LINK_NAME);
        ASSERT_TRUE(manager->HasView());
    }
    // A loop that is still running is told to quit and joined before the manager is destroyed. A
    // joined thread is no longer joinable and the mutex pointer is nulled, so calling this twice,
    // as the shut-down test does, is harmless.
    void TearDown() override {
        if (loop.joinable()) {
            // Only a loop that has not ended is sent a quit; one that already ended would not
            // answer.
            if (!loop_ended) Send(BGT_CMD_HOST_QUIT);
            loop.join();
        }
        manager.reset();
        BGTSetJobEngineFactory(nullptr);
        if (g_log_mutex) mp_delete_mutex(g_log_mutex);
        g_log_mutex = nullptr;
    }
    void StartLoop() {
        loop = std::thread([this] {
            manager->RunCommandLoop();
            loop_ended = true;
        });
    }
    // Fills a request with designated initializers; the result is false when no answer comes
    // within timeout_ms.
    bool Send(uint32_t command, const std::string& job_id = "", int32_t index = 0, int32_t value = 0,
              const std::string& extra = "", int64_t timeout_ms = 20000) {
        bgthost::Request request{
            .command = command, .job_id = job_id, .extra = extra, .job_index = index, .value = value};
        return host.Send(request, timeout_ms);
    }
    // The base folder goes in the job id field and "9.1" in extra; after INIT the manager must
    // hold an engine.
    void Init() {
        StartLoop();
        ASSERT_TRUE(Send(BGT_CMD_INIT, scratch.Path("base"), 0, 0, "9.1"));
        ASSERT_NE(manager->JobEngine(), nullptr);
    }
    // False when no loop thread was started; otherwise it joins the thread and reports whether
    // RunCommandLoop returned.
    bool WaitLoopEnd() {
        if (!loop.joinable()) return false;
        loop.join();
        return loop_ended;
    }
    // Log messages from the current log file, through spine::LogMessages.
    std::vector<std::string> Logged() { return LogMessages(g_log_path); }
    bool LoggedLine(const std::string& text) {
        for (const auto& line : Logged())
            if (line == text) return true;
        return false;
    }
    // Reads a fixed-width reply field as text, using bgthost::FieldText.
    std::string ReplyText(const char* field, size_t width) { return bgthost::FieldText(field, width); }
};

// Each case clears the reply block and sends a query, then checks every reply field against the
// expected report, or against a default report when none is expected.
TEST_F(LoopTest, QueryReportsTheJobOrNoneWithEveryFieldInItsWidth) {
    Init();
    BGTJobReport first;
    // Longer than the field allows: 300 'n' characters are expected back as 259, and the
    // 50-character uuid as 39.
    first.name = std::string(300, 'n');
    first.construct_uuid = std::string(50, 'u');
    first.job_id = "JOB-1";
    first.message = "copying";
    first.destination = "/dest/one";
    first.flags = 5;
    first.state = 4;
    first.progress = 0.25;
    first.timestamp = 1234567890123ULL;
    first.job_type = 1;
    first.bytes_to_copy = 1ULL << 40;
    BGTJobReport second;
    second.job_id = "job-1";  // ids differ only by case
    second.name = "second";
    second.state = 3;
    second.job_type = 2;

    struct Case {
        const char* what;
        bool with_jobs;
        std::string id;
        int32_t index;
        const BGTJobReport* expected;  // null: none
    };
    // The "by id" case passes index 1 and still expects the first job, which shows that a
    // non-empty id takes precedence over the index.
    const Case cases[] = {
        {"empty list, index 0", false, "", 0, nullptr},
        {"index 0", true, "", 0, &first},
        {"index 1", true, "", 1, &second},
        {"index past the end", true, "", 2, nullptr},
        {"negative index", true, "", -1, nullptr},
        {"by id", true, "JOB-1", 1, &first},
        {"by id, case matters", true, "job-1", 0, &second},
        {"unknown id", true, "JOB-9", 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The job list is reset for each case, so the "empty list" case sees no jobs.
        state->jobs.clear();
        if (c.with_jobs) state->jobs = {first, second};
        // The reply's pending and thread counts are expected to follow these values: 2 with jobs,
        // 0 without.
        state->pending = c.with_jobs ? 2 : 0;
        state->thread_records = c.with_jobs ? 2 : 0;
        // Leave traces in every field so that a field the loop forgets shows.
        memset(host.Reply(), 0x5a, sizeof(BGTReplyBlock));
        bgthost::Request request;
        request.command = BGT_CMD_QUERY_JOB;
        request.job_id = c.id;
        request.job_index = c.index;
        // Stale values placed in the request block; the job's message and flags must replace them,
        // giving "" and 0 when there is no job.
        request.message = "stale";
        request.value = 99;
        ASSERT_TRUE(host.Send(request, 20000));
        BGTReplyBlock* reply = host.Reply();
        // A default report: when there is no job, every field must come back at its default value.
        BGTJobReport none;
        const BGTJobReport& want = c.expected ? *c.expected : none;
        // The expected texts are cut to 259 and 39 characters, the lengths the loop is expected to
        // keep.
        EXPECT_EQ(ReplyText(reply->name, BGT_SHM_NAME_LEN), want.name.substr(0, 259));
        EXPECT_EQ(ReplyText(reply->construct_uuid, BGT_SHM_UUID_LEN), want.construct_uuid.substr(0, 39));
        EXPECT_EQ(ReplyText(reply->job_id, BGT_SHM_JOB_ID_LEN), want.job_id);
        EXPECT_EQ(ReplyText(reply->destination, BGT_SHM_DESTINATION_LEN), want.destination);
        // The job's message and flags come back in the request block, not in the reply.
        EXPECT_EQ(ReplyText(host.Request()->message, BGT_SHM_MESSAGE_LEN), want.message);
        EXPECT_EQ(host.Request()->value, want.flags);
        EXPECT_EQ(reply->state, want.state);
        // Copies: the packed record's 8-byte fields are not aligned.
        double progress = reply->progress;
        uint64_t timestamp = reply->timestamp, bytes_to_copy = reply->bytes_to_copy;
        EXPECT_EQ(progress, want.progress);
        EXPECT_EQ(timestamp, want.timestamp);
        EXPECT_EQ(reply->job_type, want.job_type);
        EXPECT_EQ(bytes_to_copy, want.bytes_to_copy);
        // Both counts come from the engine, through CountPendingJobs and CountThreadRecords.
        EXPECT_EQ(reply->pending_jobs, c.with_jobs ? 2u : 0u);
        EXPECT_EQ(reply->thread_records, c.with_jobs ? 2u : 0u);
        // Once the request is answered, its command and flags must read zero.
        EXPECT_EQ(host.Request()->command, 0u);
        EXPECT_EQ(host.Request()->flags, 0u);
    }
}

// A failed add names the job type in its message; the reply carries the engine's id even when the
// job is refused.
TEST_F(LoopTest, AddJobRepliesWithTheIdAndNamesTheTypeOnFailure) {
    state->add_outcomes = {
        {"ok.job", {1, true, false, "ID-OK"}},
        {"consolidate.job", {1, false, true, "ID-KEPT"}},
        {"publish.job", {2, false, false, ""}},
        {"backup.job", {3, false, false, ""}},
        {"unreadable.job", {0, false, false, ""}},
    };
    Init();
    struct Case {
        const char* file;
        std::string message;
        std::string id;
    };
    const std::string dir = scratch.Path("q");
    // Type 1 is expected as 'Consolidate', 2 as 'Publish', 3 as 'BackupMedia' and 0 as 'Unknown';
    // an accepted job leaves the message empty, and a refused but kept job still returns its id.
    const Case cases[] = {
        {"ok.job", "", "ID-OK"},
        {"consolidate.job", "Failed to add/start new Job of type 'Consolidate': " + dir + "/consolidate.job.", "ID-KEPT"},
        {"publish.job", "Failed to add/start new Job of type 'Publish': " + dir + "/publish.job.", ""},
        {"backup.job", "Failed to add/start new Job of type 'BackupMedia': " + dir + "/backup.job.", ""},
        {"unreadable.job", "Failed to add/start new Job of type 'Unknown': " + dir + "/unreadable.job.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // Filled with 'x' so that an id field the loop fails to clear or fill shows up in the
        // comparison.
        memset(host.Reply()->job_id, 'x', BGT_SHM_JOB_ID_LEN);
        ASSERT_TRUE(Send(BGT_CMD_ADD_JOB, dir + "/" + c.file, 0, 0, "new"));
        EXPECT_EQ(ReplyText(host.Request()->message, BGT_SHM_MESSAGE_LEN), c.message);
        EXPECT_EQ(ReplyText(host.Reply()->job_id, BGT_SHM_JOB_ID_LEN), c.id);
    }
    // The extra text of the request reaches AddJob unchanged.
    EXPECT_EQ(state->calls.front(), "add ok.job extra=new");
}

// An INIT scan adds each .job file; only a file reported as type 0 is renamed to .corrupt, and a
// refused but kept file stays.
TEST_F(LoopTest, InitScanLoadsJobFilesAndRenamesOnlyUnreadableOnes) {
    std::string base = scratch.Path("base");
    std::filesystem::create_directories(base + "/Jobs");
    // notes.txt does not end in .job, so the scan is expected to find 3 jobs and make three add
    // calls.
    for (const char* leaf : {"a.job", "bad.job", "dup.job", "notes.txt"}) std::ofstream(base + "/Jobs/" + leaf) << "x";
    state->add_outcomes = {
        {"a.job", {1, true, false, "A"}},
        {"bad.job", {0, false, false, ""}},
        {"dup.job", {1, false, true, ""}},  // its id is loaded already
    };
    StartLoop();
    // The base is sent with a trailing slash: BaseFolder is expected without it, while JobsFolder
    // and the log lines show "//Jobs".
    ASSERT_TRUE(Send(BGT_CMD_INIT, base + "/", 0, 0, "9.1"));
    EXPECT_STREQ(manager->BaseFolder(), base.c_str());
    EXPECT_EQ(std::string(manager->JobsFolder()), base + "//Jobs");
    EXPECT_TRUE(LoggedLine("Scanning for jobs in directory <" + base + "//Jobs>"));
    EXPECT_TRUE(LoggedLine("Found 3 jobs"));
    // The expected line ends with a space after the directory.
    EXPECT_TRUE(LoggedLine("Not all jobs were loaded successfully. Directory: " + base + "//Jobs "));
    // Only bad.job produces the corrupt-file message; dup.job is refused but kept, and it is not
    // logged as corrupt.
    int failures = 0;
    for (const auto& line : Logged())
        failures += line == "Failed to load Background Job. File is corrupt or contains unsupported characters. See logfile 'bgprocess.log'";
    EXPECT_EQ(failures, 1);
    EXPECT_TRUE(std::filesystem::exists(base + "/Jobs/a.job"));
    EXPECT_TRUE(std::filesystem::exists(base + "/Jobs/dup.job"));
    EXPECT_FALSE(std::filesystem::exists(base + "/Jobs/bad.job"));
    EXPECT_TRUE(std::filesystem::exists(base + "/Jobs/bad.job.corrupt"));
    EXPECT_EQ(state->calls.size(), 3u);

    // A single job file: "job" without "s", and no summary line.
    std::filesystem::remove_all(base + "/Jobs");
    std::filesystem::create_directories(base + "/Jobs");
    // With only bad.job left, the scan counts "1 job", and the failure message must be the last
    // line logged.
    std::ofstream(base + "/Jobs/bad.job") << "x";
    ASSERT_TRUE(Send(BGT_CMD_INIT, base, 0, 0, "9.1"));
    EXPECT_TRUE(LoggedLine("Found 1 job"));
    EXPECT_EQ(Logged().back(), "Failed to load Background Job. File is corrupt or contains unsupported characters. See logfile 'bgprocess.log'");
}

// Each job command must reach the engine with its id and value, in order; a remove with an empty
// id is logged and never reaches the engine.
TEST_F(LoopTest, JobCommandsReachTheJobManager) {
    state->thread_records = 3;
    Init();
    ASSERT_TRUE(Send(BGT_CMD_SET_FLAGS, "J1", 0, 5));
    ASSERT_TRUE(Send(BGT_CMD_ABORT_JOB, "J1"));
    ASSERT_TRUE(Send(BGT_CMD_RESUME_JOB, "J1"));
    ASSERT_TRUE(Send(BGT_CMD_REMOVE_JOB, "J1"));
    // An empty id logs "Failed to remove job, no job ID" and adds no "remove" entry to the call
    // list.
    ASSERT_TRUE(Send(BGT_CMD_REMOVE_JOB, ""));
    ASSERT_TRUE(Send(BGT_CMD_THREAD_COUNT));
    EXPECT_EQ(host.Reply()->thread_records, 3u);
    EXPECT_EQ(state->calls, (std::vector<std::string>{"flags J1 5", "abort J1", "resume J1", "remove J1"}));
    EXPECT_TRUE(LoggedLine("Failed to remove job, no job ID"));
}

// With one pending job the shut-down waits; the first case lets the job's end finish it, and the
// second cancels it first.
TEST_F(LoopTest, ShutDownWaitsForThePendingJobAndCancelStopsThat) {
    struct Case {
        const char* what;
        bool cancel;
    };
    // Each case rebuilds the fixture through TearDown, while the host link stays.
    for (const Case c : {Case{"job end completes the shut-down", false}, Case{"cancel in between", true}}) {
        SCOPED_TRACE(c.what);
        // In the first case no loop runs yet, so TearDown only resets the manager, the factory and
        // the log mutex; in the second it joins the loop that ended.
        TearDown();
        // TearDown deleted the log mutex, so a new one is made.
        g_log_mutex = mp_new_mutex(0, 0);
        state = std::make_shared<EngineState>();
        g_next_state = state;
        BGTSetJobEngineFactory(MakeTestEngine);
        loop_ended = false;
        manager = std::make_unique<BGTManager>(BGT_LINK_NAME);
        Init();
        // One pending job, so the shut-down request below has to leave the process running.
        state->pending = 1;
        ASSERT_TRUE(Send(BGT_CMD_SHUTDOWN));
        EXPECT_TRUE(LoggedLine("Background tasks process is left running, there are 1 pending jobs"));
        EXPECT_TRUE(manager->ShutdownPending());
        if (c.cancel) {
            ASSERT_TRUE(Send(BGT_CMD_CANCEL_SHUTDOWN));
            EXPECT_EQ(Logged().back(), "Aborted shutdown of KORVANE Product Suite background tasks process");
        } else {
            // Another job ends while this one still runs: the process stays.
            EXPECT_TRUE(manager->NotifyMainLoop());
            EXPECT_EQ(Logged().back(),
                      "KORVANE Product Suite background tasks process is left running (still consolidating or uploading)....");
        }
        state->pending = 0;
        EXPECT_TRUE(manager->NotifyMainLoop());  // the job's worker reports its end
        if (c.cancel) {
            // Because the shut-down was cancelled, a notice with no pending jobs does not end the
            // loop.
            EXPECT_FALSE(loop_ended);
            ASSERT_TRUE(Send(BGT_CMD_THREAD_COUNT));  // still serving
            EXPECT_FALSE(loop_ended);
        } else {
            EXPECT_TRUE(WaitLoopEnd());
            EXPECT_EQ(Logged().back(), "Shutting down background tasks process ....");
            EXPECT_TRUE(state->destroyed);
            EXPECT_FALSE(manager->NotifyMainLoop());  // the loop has ended: refused at once
        }
    }
}

// The job manager's workers reach the loop only through the wake the link
// handed to it: a notice through it is a job-ended notice of this link.
TEST_F(LoopTest, TheWakeGivenToTheJobManagerPostsJobEndedNotices) {
    // The global keeps the wake from an earlier test, so it is cleared to make the check below
    // prove that this Init handed one over.
    g_handed_wake = nullptr;
    Init();
    const BGTWake* wake = g_handed_wake;
    ASSERT_NE(wake, nullptr);
    // The notice is handled by the loop and counted, and Notify reports true.
    EXPECT_TRUE(wake->Notify());
    EXPECT_EQ(manager->NoticesHandled(), 1u);
    EXPECT_FALSE(host.DonePending());  // answered to the worker, not through the host's Done
    state->pending = 1;
    ASSERT_TRUE(Send(BGT_CMD_SHUTDOWN));
    EXPECT_TRUE(manager->ShutdownPending());
    state->pending = 0;
    EXPECT_TRUE(wake->Notify());  // the last job's end completes the shut-down
    EXPECT_TRUE(WaitLoopEnd());
    EXPECT_EQ(Logged().back(), "Shutting down background tasks process ....");
    EXPECT_FALSE(wake->Notify());  // the loop has ended: refused at once
    // Only the two notices the loop handled are counted; the refused third is not.
    EXPECT_EQ(manager->NoticesHandled(), 2u);
}

TEST_F(LoopTest, AnUnansweredNoticeSwitchesLaterNoticesToNeverWait) {
    // No loop runs yet, so the first notice is not answered in its time.
    manager->SetNoticeWait(50);
    // No loop runs, so the notice goes unanswered for 50 ms and returns false, and the manager
    // switches to never waiting.
    EXPECT_FALSE(manager->NotifyMainLoop());
    EXPECT_TRUE(manager->NeverWait());
    manager->SetNoticeWait(600000);  // would hang the test if a notice still waited
    // It returns false at once without waiting, even though the wait is now long.
    EXPECT_FALSE(manager->NotifyMainLoop());
    // The loop still gets both notices: without a job manager the first ends it.
    StartLoop();
    // The first queued notice ends a loop that has no job manager.
    EXPECT_TRUE(WaitLoopEnd());
    // Both notices sent before the loop started are handled.
    EXPECT_EQ(manager->NoticesHandled(), 2u);
    std::vector<std::string> logged = Logged();
    // Two notices arrive, yet only one shut-down line is logged.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "Shutting down background tasks process ...."), 1);
    EXPECT_FALSE(host.DonePending());  // notices are not answered through the host's Done
}

// No request is lost between the host's requests and the workers'
// notices.  Every host request must be answered with its own reply, exactly
// once, and every notice must be handled.
TEST_F(LoopTest, HostRequestsAndWorkerNoticesUnderLoadLoseNothing) {
    Init();
    constexpr int kRequests = 4000;
    constexpr int kWorkers = 4;
    constexpr int kNoticesEach = 500;
    // Counts notices that returned false; the test expects none.
    std::atomic<int> refused{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        // Each worker sends notices while the host keeps sending requests, so both kinds of
        // traffic overlap.
        workers.emplace_back([&] {
            for (int i = 0; i < kNoticesEach; ++i)
                if (!manager->NotifyMainLoop()) ++refused;
        });
    }
    int wrong = 0;
    for (int i = 0; i < kRequests; ++i) {
        // Each request carries its own number, so a reply left over from an earlier request would
        // show a different id.
        std::string id = "echo:" + std::to_string(i);
        bgthost::Request request;
        request.command = BGT_CMD_QUERY_JOB;
        request.job_id = id;
        ASSERT_TRUE(host.Send(request, 20000)) << "request " << i << " unanswered";
        // A reply is counted wrong if its name or id differs from what was sent or if the command
        // was not cleared.
        if (ReplyText(host.Reply()->name, BGT_SHM_NAME_LEN) != id || ReplyText(host.Reply()->job_id, BGT_SHM_JOB_ID_LEN) != id ||
            host.Request()->command != 0)
            ++wrong;
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(refused.load(), 0);
    // Every notice must be handled exactly once: 4 workers × 500 notices = 2000.
    EXPECT_EQ(manager->NoticesHandled(), static_cast<uint64_t>(kWorkers * kNoticesEach));
    // A notice that timed out would have switched the manager to never waiting.
    EXPECT_FALSE(manager->NeverWait());
    // No answer is left over for a request that was not sent.
    EXPECT_FALSE(host.DonePending());
    // One more request must not uncover an answer that was left over.
    ASSERT_TRUE(Send(BGT_CMD_THREAD_COUNT));
    EXPECT_FALSE(host.DonePending());
}

// Starts count threads, each sending notices, logging a line and sleeping 200 µs until its stop
// flag is raised; with stubborn set, only worker 0 waits for release_stubborn.
void StartFakeWorkers(BGTManager* manager, EngineState* state, int count, bool stubborn) {
    for (int i = 0; i < count; ++i) {
        bool this_stubborn = stubborn && i == 0;
        // Raised before the thread starts, so StopWorkers counts the worker even if its thread has
        // not begun running.
        state->running_workers++;
        state->workers.emplace_back([manager, state, this_stubborn] {
            while (!(this_stubborn ? state->release_stubborn.load() : state->stop_workers.load())) {
                if (!manager->NotifyMainLoop()) state->notices_refused++;
                // The workers also log, so logging after the loop ends is exercised as well.
                LogLine("worker still busy");
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            state->running_workers--;
        });
    }
}

// The quit ends the loop but keeps the engine; StopWorkersAfterQuit then stops the workers and the
// engine is deleted.
TEST_F(LoopTest, HostQuitStopsRunningWorkersWithinTheGraceTime) {
    Init();
    StartFakeWorkers(manager.get(), state.get(), 3, false);
    // Gives the workers time to send notices before the quit arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(Send(BGT_CMD_HOST_QUIT));
    EXPECT_TRUE(WaitLoopEnd());
    EXPECT_TRUE(manager->EndedByHostQuit());
    EXPECT_FALSE(state->destroyed);  // the quit itself leaves the job manager alone
    // All three workers respond to stop_workers, so this returns well inside 10 s, and the engine
    // is then destroyed.
    EXPECT_TRUE(manager->StopWorkersAfterQuit(10000));
    EXPECT_TRUE(state->destroyed);
    EXPECT_EQ(state->running_workers.load(), 0);
    // After the loop has ended, a notice is refused.
    EXPECT_FALSE(manager->NotifyMainLoop());
}

// A worker that ignores stop_workers outlives the grace time; the link and the engine stay so it
// can keep using them.
TEST_F(LoopTest, HostQuitLeavesAStubbornWorkerItsLinkAndJobManager) {
    Init();
    StartFakeWorkers(manager.get(), state.get(), 2, true);
    ASSERT_TRUE(Send(BGT_CMD_HOST_QUIT));
    EXPECT_TRUE(WaitLoopEnd());
    // The stubborn worker still runs after 50 ms, so the call returns false and the engine is not
    // deleted.
    EXPECT_FALSE(manager->StopWorkersAfterQuit(50));
    EXPECT_FALSE(state->destroyed);
    EXPECT_NE(manager->JobEngine(), nullptr);
    // The worker goes on using the link and the log: notices are refused at
    // once, nothing waits or crashes.
    // (Waits for a refusal after this point however slowly the worker runs.)
    int refused_before = state->notices_refused.load();
    // Waits up to 120 s for a new refusal.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (state->notices_refused.load() <= refused_before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_GT(state->notices_refused.load(), refused_before);
    // Only the stubborn worker is still running; stop_workers ended the other one.
    EXPECT_EQ(state->running_workers.load(), 1);
}

// A message longer than 8191 characters is logged cut to 8191, and one of exactly 8191 is logged
// whole.
TEST(LogLine, CutsAMessageTo8191Characters) {
    spine::Scratch scratch("c");
    ASSERT_TRUE(BGTSetLogFolder(scratch.Dir().c_str()));
    LogLine("%s", std::string(10000, 'x').c_str());
    LogLine("%s", std::string(8191, 'y').c_str());
    std::vector<std::string> lines = Lines(ReadFile(g_log_path));
    ASSERT_EQ(lines.size(), 2u);
    // The text after the " : " separator of the time stamp is compared.
    EXPECT_EQ(lines[0].substr(lines[0].find(" : ") + 3), std::string(8191, 'x'));
    EXPECT_EQ(lines[1].substr(lines[1].find(" : ") + 3), std::string(8191, 'y'));
}

TEST(LogLine, FolderTooLongForThePathKeepsNoLog) {
    // A folder name of 245 characters is accepted, and one of 246 is refused.
    EXPECT_TRUE(BGTSetLogFolder(std::string(245, 'd').c_str()));
    EXPECT_FALSE(BGTSetLogFolder(std::string(246, 'd').c_str()));
    // After a refused folder the log path is empty, so nothing is logged.
    EXPECT_STREQ(g_log_path, "");
}

// An exception out of the command loop ends the process with -3 after the
// usual close-down.
TEST(RunBackgroundProcess, ExceptionOutOfTheLoopGivesMinusThree) {
    spine::Scratch scratch("x");
    auto state = std::make_shared<EngineState>();
    // The engine's pending-job count now throws; the shut-down request below is expected to reach
    // it and end the loop.
    state->throw_on_count = true;
    g_next_state = state;
    BGTSetJobEngineFactory(MakeTestEngine);
    bgthost::HostLink host;
    ASSERT_TRUE(host.Create(BGT_LINK_NAME));
    std::string dir = scratch.Dir();
    // Starts at 1, so if the process thread never returned the value could not be mistaken for -3.
    std::atomic<int> code{1};
    // RunBackgroundProcess runs in its own thread with a program name and the scratch folder as
    // arguments; its return value is stored in code.
    std::thread process([&] {
        std::vector<std::string> args{"LumethBGT", dir};
        char* argv[] = {args[0].data(), args[1].data(), nullptr};
        code = RunBackgroundProcess(2, argv);
    });
    bgthost::Request init;
    init.command = BGT_CMD_INIT;
    init.job_id = scratch.Path("base");
    // INIT is expected to be answered as usual, before any count throws.
    ASSERT_TRUE(host.Send(init, 20000));
    bgthost::Request shutdown;
    shutdown.command = BGT_CMD_SHUTDOWN;
    EXPECT_FALSE(host.Send(shutdown, 300));  // the loop died on it
    process.join();
    // The exception ends the process with -3.
    EXPECT_EQ(code.load(), -3);
    std::vector<std::string> lines = Lines(ReadFile(scratch.Path("bgprocess.log")));
    ASSERT_GE(lines.size(), 2u);
    // The last two log lines are expected to be the exception line and then the exit line.
    EXPECT_NE(lines[lines.size() - 2].find(" : Exception error of unknown origin"), std::string::npos);
    EXPECT_NE(lines.back().find(" : Korvane Product Suite Background Jobs process exited."), std::string::npos);
    // No fixture clears the factory in this test, so it is cleared here.
    BGTSetJobEngineFactory(nullptr);
}

}  // namespace
