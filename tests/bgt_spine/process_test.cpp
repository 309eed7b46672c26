// LumethBGT driven process to process through bgthost: start-up and its exit
// codes, the log, the single-instance guard, and every command code without
// a job manager.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

#include "korvos/korv_os.h"
#include "spine_util.h"

namespace {

using spine::Lines;
using spine::LogMessages;
using spine::ReadFile;

// The value of one key of bgthost's one-line JSON answer (strings without
// their quotes, escapes left as they are).
std::string JsonField(const std::string& json, const std::string& key) {
    // The marker needs exactly one space after the colon, so a key written without that space
    // reads as "<missing>". For example, in {"command": 0, "message": "keep"} the key "command"
    // gives 0 and "message" gives keep.
    std::string marker = "\"" + key + "\": ";
    size_t at = json.find(marker);
    if (at == std::string::npos) return "<missing>";
    at += marker.size();
    // A string value ends at the next unescaped quote: the loop steps over two characters at each
    // backslash, so an escaped quote does not end it. Without a closing quote the value runs to
    // the end of the text.
    if (json[at] == '"') {
        size_t end = at + 1;
        while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
        return json.substr(at + 1, end - at - 1);
    }
    // A value that is not a string, such as a number, runs to the next comma or closing brace; if
    // neither is found, npos makes substr take the rest of the text.
    size_t end = json.find_first_of(",}", at);
    return json.substr(at, end - at);
}

// "YYYY-MM-DD hh:mm:ss.ccs : message", checked character by character
// against the pattern (9 stands for a digit).
bool LineHasFormat(const std::string& line) {
    // Only the '9' positions accept any digit; every other character, the 's' included, must match
    // exactly.
    static const std::string pattern = "9999-99-99 99:99:99.99s : ";
    // The line must be longer than the 26-character pattern, so a stamp with no message after it
    // is refused.
    if (line.size() <= pattern.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        bool ok = pattern[i] == '9' ? (line[i] >= '0' && line[i] <= '9') : line[i] == pattern[i];
        if (!ok) return false;
    }
    return true;
}

// These four texts are compared with log messages after LogMessages has cut off the time stamp.
const char kStarted[] = "Korvane Product Suite Background Jobs process started";
const char kExited[] = "Korvane Product Suite Background Jobs process exited.";
const char kQuit[] = "KORVANE Product Suite has quit!";
const char kShutdown[] = "Shutting down background tasks process ....";

class ProcessTest : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, and log_dir and log are built from
    // scratch.Path, so scratch must stay above them.
    spine::Scratch scratch{"p"};
    std::string bgt = spine::BinDir() + "/LumethBGT";
    std::string host = spine::BinDir() + "/bgthost";
    std::string log_dir = scratch.Path("logs");
    std::string log = log_dir + "/bgprocess.log";
    // Counts every run of either program, so each run writes its output to its own numbered file,
    // such as host1.out and then bgt2.out.
    int outputs = 0;

    // The folder exists before each test; WithoutFolderArgumentNoLogIsWritten relies on this to
    // find it empty.
    void SetUp() override { std::filesystem::create_directories(log_dir); }

    spine::Run Host(std::vector<std::string> args) {
        args.insert(args.begin(), host);
        return spine::RunProgram(args, scratch.Path("host" + std::to_string(++outputs) + ".out"));
    }
    spine::Run Bgt(const std::vector<std::string>& extra) {
        std::vector<std::string> args{bgt};
        args.insert(args.end(), extra.begin(), extra.end());
        return spine::RunProgram(args, scratch.Path("bgt" + std::to_string(++outputs) + ".out"));
    }
    // The host must open the link before LumethBGT starts, or the process ends with -2. The
    // returned child is not waited for here; the caller must end it and then call spine::Wait.
    pid_t StartBgt() {
        EXPECT_EQ(Host({"open"}).exit_code, 0);
        return spine::Spawn({bgt, log_dir}, scratch.Path("console.out"));
    }
};

// Running without a host "open" leaves no shared memory, so the process logs three messages and
// ends with -2.
TEST_F(ProcessTest, WithoutSharedMemoryEndsWithMinusTwoAndLogsInFormat) {
    spine::Run run = Bgt({log_dir});
    EXPECT_EQ(run.exit_code, -2);
    EXPECT_NE(run.out.find("ShMem: Could not open file mapping object: "), std::string::npos) << run.out;
    EXPECT_EQ(LogMessages(log), (std::vector<std::string>{kStarted, "No shared memory!", kExited}));

    time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    char today[16];
    strftime(today, sizeof(today), "%Y-%m-%d", &local);
    // Every line must carry the stamp format, and its first ten characters must equal today's
    // local date in the same YYYY-MM-DD form.
    for (const auto& line : Lines(ReadFile(log))) {
        EXPECT_TRUE(LineHasFormat(line)) << line;
        EXPECT_EQ(line.substr(0, 10), today);
    }
}

// The names of this test's objects in /dev/shm.
std::vector<std::string> ShmObjects(const std::string& space) {
    // If /dev/shm cannot be read, the error is dropped and the list comes back empty.
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ignored)) {
        std::string name = entry.path().filename().string();
        // The cut of space.size() + 6 removes "korv." (5 characters) and the dot after the space.
        // For the space "p1", "korv.p1.X" becomes "X".
        if (name.find("korv." + space + ".") == 0) names.push_back(name.substr(space.size() + 6));
    }
    // Sorting makes the comparison independent of directory order, so an expected list must be
    // written in sorted order, with Done before Start.
    std::sort(names.begin(), names.end());
    return names;
}

// Ending without shared memory removes the events the process made itself
// and leaves those a host made before it.
TEST_F(ProcessTest, WithoutSharedMemoryLeavesOnlyTheHostsEvents) {
    EXPECT_EQ(Bgt({log_dir}).exit_code, -2);
    EXPECT_EQ(ShmObjects(scratch.Name()), std::vector<std::string>{});

    korvos::NamedEvent start, done;
    // These events are created here, before the process runs, so they belong to the test and must
    // survive its exit.
    ASSERT_TRUE(start.create_or_open("ShMem_BGTMemShare_Start"));
    ASSERT_TRUE(done.create_or_open("ShMem_BGTMemShare_Done"));
    EXPECT_EQ(Bgt({log_dir}).exit_code, -2);
    EXPECT_EQ(ShmObjects(scratch.Name()),
              (std::vector<std::string>{"ShMem_BGTMemShare_Done.event", "ShMem_BGTMemShare_Start.event"}));
}

TEST_F(ProcessTest, RefusesAMappingThatIsTooSmallOrNotOurs) {
    struct Case {
        const char* what;
        size_t size;
        bool foreign_owner;
        int exit_code;
    };
    // The sizes bracket the smallest mapping accepted: 1744 bytes and more succeed, while 1743
    // bytes is already refused.
    const Case cases[] = {
        {"owned, full size", 1744, false, 0},
        {"owned, larger", 4096, false, 0},
        {"owned, one byte short", 1743, false, -2},
        {"owned, tiny", 16, false, -2},
        {"another user's", 1744, true, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.foreign_owner && geteuid() != 0) continue;  // only root can give an object away
        korvos::SharedMemory mapping;
        ASSERT_TRUE(mapping.create("Local\\ShMem_BGTMemShare", c.size));
        korvos::NamedEvent start, done;
        ASSERT_TRUE(start.create_or_open("ShMem_BGTMemShare_Start"));
        ASSERT_TRUE(done.create_or_open("ShMem_BGTMemShare_Done"));
        if (c.foreign_owner) {
            std::string file = "/dev/shm/" + korvos::object_name("Local\\ShMem_BGTMemShare");
            // Gives the mapping's backing file to a different user and group, which the process
            // must then refuse.
            ASSERT_EQ(chown(file.c_str(), 65534, 65534), 0);
        }
        pid_t pid = spine::Spawn({bgt, log_dir}, scratch.Path("console.out"));
        // Only the cases that are accepted need a quit request; the refusing cases end on their
        // own.
        if (c.exit_code == 0) {
            // The request is written straight into the mapping before start is set, so the process
            // reads a complete request once it wakes.
            auto* request = static_cast<uint32_t*>(mapping.data());
            request[0] = 1;        // host quit
            request[1] = 0x8000;   // from the host
            ASSERT_TRUE(start.set());
            EXPECT_EQ(done.wait(20000), korvos::NamedEvent::SIGNALED);
        }
        EXPECT_EQ(spine::Wait(pid), c.exit_code);
    }
}

// The second run rotates the first log to ".1". A folder count of exactly 2 shows that both
// spellings of the folder name wrote the same file.
TEST_F(ProcessTest, FolderWithAndWithoutSeparatorGiveTheSameLogAndTenOlderLogsStay) {
    EXPECT_EQ(Bgt({log_dir}).exit_code, -2);
    EXPECT_EQ(Bgt({log_dir + "/"}).exit_code, -2);
    EXPECT_TRUE(std::filesystem::exists(log));
    EXPECT_TRUE(std::filesystem::exists(log + ".1"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(log_dir), {}), 2);

    // With 13 runs in all, rotation keeps exactly ".1" through ".10". The current log holds only
    // the last run's three messages.
    for (int i = 0; i < 11; ++i) Bgt({log_dir});
    for (int i = 1; i <= 10; ++i) EXPECT_TRUE(std::filesystem::exists(log + "." + std::to_string(i))) << i;
    EXPECT_FALSE(std::filesystem::exists(log + ".11"));
    EXPECT_EQ(LogMessages(log).size(), 3u);
}

// No folder argument means no log: the folder stays empty even though the process still ends with
// -2.
TEST_F(ProcessTest, WithoutFolderArgumentNoLogIsWritten) {
    EXPECT_EQ(Bgt({}).exit_code, -2);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(log_dir), {}), 0);
}

TEST_F(ProcessTest, SecondInstanceEndsWithMinusOneWithoutRotatingTheLog) {
    pid_t first = StartBgt();
    ASSERT_EQ(Host({"send", "12"}).exit_code, 0);  // the first one serves requests

    spine::Run second = Bgt({log_dir});
    // A second instance ends with -1 before touching shared memory, so its output never mentions
    // ShMem. It appends to the running log instead of rotating it.
    EXPECT_EQ(second.exit_code, -1);
    EXPECT_EQ(second.out.find("ShMem"), std::string::npos) << second.out;
    EXPECT_FALSE(std::filesystem::exists(log + ".1"));
    EXPECT_EQ(LogMessages(log),
              (std::vector<std::string>{kStarted, kStarted,
                                        "Another instance of the Lumeth Background Jobs process is running. Exiting."}));

    // The first instance still serves its host.
    spine::Run answer = Host({"send", "3", "--message", "still here"});
    // After command 10 the log ends with "Error: still here", kShutdown and kExited, which is why
    // the error is the third message from the end.
    EXPECT_EQ(answer.exit_code, 0);
    EXPECT_EQ(Host({"send", "10"}).exit_code, 0);
    EXPECT_EQ(spine::Wait(first), 0);
    std::vector<std::string> messages = LogMessages(log);
    ASSERT_GE(messages.size(), 3u);
    EXPECT_EQ(messages[messages.size() - 3], "Error: still here");
    EXPECT_EQ(messages.back(), kExited);
}

// One request per fresh process, so that no job manager exists (it comes
// with the first command 2): what is logged, what is cleared, and whether
// the process ends.
TEST_F(ProcessTest, EveryCommandCodeInAFreshProcess) {
    // Its 260 characters exercise an id that fills its field; the log must still show the whole
    // id.
    const std::string long_id(260, 'A');
    // ends means the process exits after this request alone. answered means the host gets a reply,
    // and the two cleared flags say which parts of the reply the process reset.
    struct Case {
        const char* what;
        std::string code;
        std::string flags;
        std::string job_id;
        std::vector<std::string> logged;
        bool ends;
        bool answered;
        bool request_cleared;
        bool answer_cleared;  // message and value
    };
    const std::vector<Case> cases = {
        {"host quit", "1", "0x8000", "J1", {kQuit}, true, true, false, false},
        {"initialise", "2", "0x8000", scratch.Path("base"),
         {"========================================", "KORVANE Product Suite Version: 9.1",
          "========================================"}, false, true, true, true},
        {"initialise without folder", "2", "0x8000", "",
         {"========================================", "KORVANE Product Suite Version: 9.1",
          "========================================",
          "Failed to initialize background tasks process: no parameters received."}, false, true, true, true},
        {"log error", "3", "0x8000", "J1", {"Error: keep"}, false, true, true, true},
        {"set flags", "4", "0x8000", "J1", {}, false, true, true, false},
        {"add job", "5", "0x8000", "/nowhere/a.job", {}, false, true, true, true},
        {"abort", "6", "0x8000", "J1", {"Aborting job, id <J1>"}, false, true, true, true},
        {"abort, id filling its field", "6", "0x8000", long_id, {"Aborting job, id <" + long_id + ">"}, false, true, true, true},
        {"resume", "7", "0x8000", "J1", {"Resuming/restarting job, id <J1>"}, false, true, true, true},
        {"remove", "8", "0x8000", "J1", {"Removing job, id <J1>"}, false, true, true, true},
        {"remove without id", "8", "0x8000", "", {"Failed to remove job, no job ID"}, false, true, true, true},
        {"job ended from the host", "9", "0x8000", "J1", {}, false, true, true, false},
        {"job ended as a worker notice", "9", "0x4000", "J1", {kShutdown}, true, true, true, false},
        {"shut-down", "10", "0x8000", "J1", {kShutdown}, true, true, true, true},
        {"cancel shut-down", "11", "0x8000", "J1", {}, false, true, true, false},
        {"thread count", "12", "0x8000", "J1", {}, false, true, true, false},
        {"query", "13", "0x8000", "J1", {}, false, true, true, true},
        {"unknown code", "14", "0x8000", "J1", {}, false, true, true, false},
        {"add job marked from both sides is a notice", "5", "0xC000", "/nowhere/a.job", {}, false, true, true, false},
        {"job ended marked from both sides", "9", "0xC000", "J1", {kShutdown}, true, true, true, false},
        {"unmarked request", "3", "0", "J1", {}, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log folder is emptied for each case, so the expected log always starts with a single
        // kStarted.
        std::filesystem::remove_all(log_dir);
        std::filesystem::create_directories(log_dir);
        pid_t pid = StartBgt();
        // A request that gets no answer uses a short 300 timeout, so that case ends quickly and
        // the host exits with 3.
        spine::Run answer = Host({"--timeout", c.answered ? "20000" : "300", "send", c.code, "--flags", c.flags,
                                  "--job-id", c.job_id, "--extra", "9.1", "--message", "keep", "--value", "7"});
        EXPECT_EQ(answer.exit_code, c.answered ? 0 : 3) << answer.out;
        // A cleared request reads back command 0; otherwise the code that was sent comes back
        // unchanged.
        EXPECT_EQ(JsonField(answer.out, "command"), c.request_cleared ? "0" : c.code) << answer.out;
        EXPECT_EQ(JsonField(answer.out, "message"), c.answer_cleared ? "" : "keep");
        EXPECT_EQ(JsonField(answer.out, "value"), c.answer_cleared ? "0" : "7");
        EXPECT_EQ(JsonField(answer.out, "job_id"), "");  // no job manager, no reply
        EXPECT_EQ(JsonField(answer.out, "state"), "0");

        std::vector<std::string> expected{kStarted};
        expected.insert(expected.end(), c.logged.begin(), c.logged.end());
        // A process that is still running is told to quit with command 1, which adds kQuit before
        // kExited.
        if (!c.ends) {
            EXPECT_EQ(Host({"send", "1"}).exit_code, 0);
            expected.push_back(kQuit);
        }
        expected.push_back(kExited);
        EXPECT_EQ(spine::Wait(pid), 0);
        // The first command 2 builds the job manager, which looks for job
        // files: that line is the job manager's business, not this table's.
        std::vector<std::string> logged;
        for (const auto& line : LogMessages(log))
            if (line.rfind("Scanning for jobs in directory <", 0) != 0) logged.push_back(line);
        EXPECT_EQ(logged, expected);
        // Closes the link opened by StartBgt, so the next case's "open" starts from a fresh link.
        Host({"close"});
    }
}

// The program and the libraries it loads from its folder name no setting of
// a test: nothing in its environment can make it corrupt or hold a copy.
// Tests inject such faults from outside it.
TEST(ShippedProgram, ObeysNoTestSetting) {
    const std::string needles[] = {std::string("KORV_") + "TEST_", std::string("KORV_") + "FAULT_"};
    for (const char* file : {"LumethBGT", "libKorvCore.so", "libKorvOs.so"}) {
        std::string bytes = ReadFile(spine::BinDir() + "/" + file);
        // An empty or failed read would pass the searches below without checking anything, so each
        // file must first be shown to have real content.
        ASSERT_GT(bytes.size(), 1000u) << file;
        for (const std::string& needle : needles) EXPECT_EQ(bytes.find(needle), std::string::npos) << file << ": " << needle;
    }
}

}  // namespace
