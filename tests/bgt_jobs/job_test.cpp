// Job files, job ids and status paths, the status object and status files,
// and resume points of consolidation jobs.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "bgt_job.h"
#include "bgt_job_consolidate.h"
#include "korvservices/tstamp.h"
#include "test_util.h"

using namespace bgt_test;

namespace {

// An empty action list gives a lumeth root with no job element.
std::string JobXml(const std::string& root_attrs, const std::vector<std::string>& actions) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<lumeth " + root_attrs + ">\n";
    for (const std::string& a : actions) xml += "\t<job action=\"" + a + "\"/>\n";
    return xml + "</lumeth>\n";
}

// The job is only constructed. Nothing is loaded or read until a test calls LoadJobFile or
// ReadStatusFile.
std::unique_ptr<ConsolidateJob> MakeJob(const std::string& path) { return std::make_unique<ConsolidateJob>(path.c_str()); }

// snprintf cuts the texts to the fixed field sizes and always ends them with a null byte.
BGTConsolidateTaskDescr Task(const char* shot, const char* path) {
    BGTConsolidateTaskDescr t;
    snprintf(t.shot_uuid, sizeof t.shot_uuid, "%s", shot);
    snprintf(t.path, sizeof t.path, "%s", path);
    return t;
}

// Five tasks over two shots: s1 holds f1 and f2, s2 holds f3, f4 and f5.
void AddFiveTasks(ConsolidateJob& job) {
    const char* shots[] = {"s1", "s1", "s2", "s2", "s2"};
    const char* files[] = {"/m/f1", "/m/f2", "/m/f3", "/m/f4", "/m/f5"};
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(job.AddTask(Task(shots[i], files[i])));
}

// Task states in task order, to be compared with plain numbers: 0 completed, 1 error, 2 aborted, 3
// waiting, 4 processing.
std::vector<int> TaskStates(const ConsolidateJob& job) {
    std::vector<int> s;
    for (const BGTConsolidateTaskDescr& t : job.Tasks()) s.push_back(t.state);
    return s;
}

// The time attribute is fixed; these tests only read the status, error and task parts.
std::string StatusXml(const std::string& status, const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<job status=\"" + status +
           "\" time=\"2024-06-05 14:03:09.25\">" + inner + "</job>\n";
}

}  // namespace

// The id is the file name without its last extension, and the status path swaps that extension for
// .stat, or appends .stat when there is none.
TEST(JobPaths, IdAndStatusPathFromTheFileName) {
    // 246 bytes makes "/" + name + "/abcd.j" 254 bytes, with a 257-byte status path. "abcdefg.j"
    // gives a 257-byte job path but a 260-byte status path, one past the 259 that fit.
    const std::string long_name(246, 'n');
    struct Case {
        std::string path;
        bool ok;
        std::string id, stat;
    } cases[] = {
        {"/p/Jobs/a.b.job", true, "a.b", "/p/Jobs/a.b.stat"},
        {"D:\\p\\Jobs\\a.b.job", true, "a.b", "D:\\p\\Jobs\\a.b.stat"},
        {"/p/v1.2/Jobs/job", true, "job", "/p/v1.2/Jobs/job.stat"},  // dot in a folder name
        {"/p/v1.2/Jobs/x.job", true, "x", "/p/v1.2/Jobs/x.stat"},
        {"/p/Jobs/x.job.job", true, "x.job", "/p/Jobs/x.job.stat"},
        {"relative.job", true, "relative", "relative.stat"},
        {"/p/Jobs/.job", false, "", ""},  // no id at all
        {"", false, "", ""},
        // 259 bytes fit; the status path of a short extension grows past 259.
        {"/" + long_name + "/abcd.j", true, "abcd", "/" + long_name + "/abcd.stat"},
        {"/" + long_name + "/abcdefg.j", false, "", ""},
        {"/" + std::string(258, 'x') + "y", false, "", ""},  // 260 bytes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // On failure both buffers come back as empty strings, which the empty expected texts
        // check.
        char id[BGT_JOB_PATH_LEN], stat[BGT_JOB_PATH_LEN];
        EXPECT_EQ(BGTMakeJobPaths(c.path.c_str(), id, stat), c.ok);
        EXPECT_EQ(id, c.id);
        EXPECT_EQ(stat, c.stat);
        // The constructor derives the same id and status path, and HasPaths reports whether that
        // worked.
        auto job = MakeJob(c.path);
        EXPECT_EQ(job->Id(), c.id);
        EXPECT_EQ(job->StatusFilePath(), c.stat);
        EXPECT_EQ(job->HasPaths(), c.ok);
    }
}

// Action words match without regard to case but with no trimming. "backup" has its own type here,
// and unknown words give NONE.
TEST(JobTypes, ActionWords) {
    struct Case {
        const char* action;
        BGTJobType type;
    } cases[] = {
        {"copy", BGT_JOB_TYPE_CONSOLIDATE}, {"COPY", BGT_JOB_TYPE_CONSOLIDATE}, {"Backup", BGT_JOB_TYPE_BACKUP},
        {"publish", BGT_JOB_TYPE_PUBLISH},  {"PubLish", BGT_JOB_TYPE_PUBLISH},  {"archive", BGT_JOB_TYPE_NONE},
        {" copy", BGT_JOB_TYPE_NONE},       {"copy ", BGT_JOB_TYPE_NONE},       {"", BGT_JOB_TYPE_NONE},
    };
    for (const Case& c : cases) EXPECT_EQ(BGTJobTypeFromAction(c.action), c.type) << "'" << c.action << "'";
}

TEST(JobStates, Words) {
    for (int s = 0; s <= 4; ++s) {
        BGTJobState back;
        // Every state from 0 to 4 turns into a word and back into the same number.
        ASSERT_TRUE(BGTJobStateFromWord(BGTJobStateWord(s), &back));
        EXPECT_EQ(back, s);
    }
    EXPECT_STREQ(BGTJobStateWord(5), "unknown");
    EXPECT_STREQ(BGTJobStateWord(-1), "unknown");
    BGTJobState st;
    EXPECT_TRUE(BGTJobStateFromWord("PROCESSING", &st));
    EXPECT_EQ(st, BGT_JOB_PROCESSING);
    // "unknown" is only a fallback word for numbers out of range. It is not read back as a state.
    EXPECT_FALSE(BGTJobStateFromWord("unknown", &st));
}

TEST(JobErrors, TableAndOutOfRangeCodes) {
    // Entry 0 is empty because code 0 means no error. Every other entry has text, and entries 24
    // and 29 share theirs.
    EXPECT_STREQ(BGTJobErrorText[0], "");
    EXPECT_STREQ(BGTJobErrorText[9], "Destination file already exists");
    EXPECT_STREQ(BGTJobErrorText[33], "Publication cannot be updated, the Web app does not hold any record of it");
    EXPECT_STREQ(BGTJobErrorText[24], BGTJobErrorText[29]);
    for (int i = 1; i < BGT_JOB_ERROR_COUNT; ++i) EXPECT_STRNE(BGTJobErrorText[i], "") << i;

    BGTJobStatus status;
    status.SetProgress(0.5);
    // 34 lies past the table and falls back to the generic code and text. It also resets progress
    // from 0.5 to 0.
    status.SetError(34, nullptr);
    EXPECT_EQ(status.GetError(), BGT_ERR_GENERIC);
    EXPECT_EQ(status.GetMessage(), "Generic error");
    EXPECT_EQ(status.GetProgress(), 0.0);
    status.SetError(-5, nullptr);
    EXPECT_EQ(status.GetError(), BGT_ERR_GENERIC);
    status.SetMessage(std::string(400, 'm').c_str());
    // A 400-byte message is kept to its first 259 bytes.
    EXPECT_EQ(status.GetMessage().size(), 259u);
    status.SetMessage(nullptr);
    EXPECT_EQ(status.GetMessage(), "");
    // Code 0 leaves message and progress alone.
    status.SetMessage("kept");
    status.SetProgress(0.25);
    status.SetError(0, nullptr);
    EXPECT_EQ(status.GetMessage(), "kept");
    EXPECT_EQ(status.GetProgress(), 0.25);
}

class JobFiles : public ::testing::Test {
protected:
    TempDir dir;
    LogCapture log;
    // Every job file of these tests lies in the Jobs folder of the temporary folder.
    std::string Jobs(const std::string& name) { return dir / ("Jobs/" + name); }
};

// The type comes from the last job element with a known action word; unknown words such as archive
// are passed over. Publish jobs come from the factory set below.
TEST_F(JobFiles, CreateJobDecidesTheTypeByTheLastKnownAction) {
    // These are static so the captureless factory lambda can reach them.
    static int factory_calls = 0;
    static bool factory_new = false;
    // A minimal publish job that owns its own status object. DeletingDestructor runs the
    // destructor and frees the memory only when bit 0 of the flags is set.
    struct FakePublish final : BGTJob {
        explicit FakePublish(const char* p) : BGTJob(p) { status_ = new BGTJobStatus(); }
        ~FakePublish() { status_->DeletingDestructor(1); }
        void* DeletingDestructor(unsigned int flags) override {
            this->~FakePublish();
            if (flags & 1) ::operator delete(static_cast<void*>(this));
            return this;
        }
        bool ReadStatusExtras(xmlNode*) override { return true; }
        bool WriteStatusExtras(xmlTextWriterPtr) override { return true; }
        bool LoadJobElement(xmlNode*) override { return true; }
        BGTJobType GetType() override { return BGT_JOB_TYPE_PUBLISH; }
    };
    // The factory is global and is cleared again at the end of this test.
    BGTSetPublishJobFactory([](const char* path, bool is_new) -> BGTJob* {
        ++factory_calls;
        factory_new = is_new;
        return new FakePublish(path);
    });

    struct Case {
        const char* name;
        std::string xml;
        const char* extra;
        BGTJobType type;  // NONE: no job
        bool new_publication;
    } cases[] = {
        {"copy.job", JobXml("", {"copy"}), nullptr, BGT_JOB_TYPE_CONSOLIDATE, false},
        {"backup.job", JobXml("", {"BACKUP"}), nullptr, BGT_JOB_TYPE_CONSOLIDATE, false},  // no source read yet
        {"cp.job", JobXml("", {"copy", "publish"}), "NeW", BGT_JOB_TYPE_PUBLISH, true},
        {"pc.job", JobXml("", {"publish", "copy"}), "new", BGT_JOB_TYPE_CONSOLIDATE, false},
        {"pub.job", JobXml("", {"publish", "archive"}), "old", BGT_JOB_TYPE_PUBLISH, false},
        {"ca.job", JobXml("", {"copy", "archive"}), nullptr, BGT_JOB_TYPE_CONSOLIDATE, false},
        {"none.job", JobXml("", {"archive"}), nullptr, BGT_JOB_TYPE_NONE, false},
        {"empty.job", JobXml("", {}), nullptr, BGT_JOB_TYPE_NONE, false},
        {"case.job", "<LUMETH><JOB ACTION=\"Copy\"/></LUMETH>", nullptr, BGT_JOB_TYPE_CONSOLIDATE, false},
        {"other.job", "<other><job action=\"copy\"/></other>", nullptr, BGT_JOB_TYPE_NONE, false},
        {"nested.job", "<lumeth><x><job action=\"copy\"/></x></lumeth>", nullptr, BGT_JOB_TYPE_NONE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(Jobs(c.name), c.xml);
        // The count is reset per case, so the check below sees only this case's calls.
        factory_calls = 0;
        std::unique_ptr<BGTJob, BGTJobDelete> job(CreateJobFromFile(Jobs(c.name).c_str(), c.extra));
        if (c.type == BGT_JOB_TYPE_NONE) {
            EXPECT_EQ(job, nullptr);
            // The log text is matched exactly, including its two spaces.
            EXPECT_EQ(log.Count("Failed to determine the job type,  file <" + Jobs(c.name) + ">"), 1);
            continue;
        }
        ASSERT_NE(job, nullptr);
        EXPECT_EQ(job->GetType(), c.type);
        EXPECT_EQ(factory_calls, c.type == BGT_JOB_TYPE_PUBLISH ? 1 : 0);
        if (c.type == BGT_JOB_TYPE_PUBLISH) {
            EXPECT_EQ(factory_new, c.new_publication);
        }
        EXPECT_STREQ(job->JobFilePath(), Jobs(c.name).c_str());
    }

    // Without the publishing part no publish job is made.
    BGTSetPublishJobFactory(nullptr);
    EXPECT_EQ(CreateJobFromFile(Jobs("cp.job").c_str(), nullptr), nullptr);
    EXPECT_EQ(log.Count("Publish jobs are not available, file <" + Jobs("cp.job") + ">"), 1);
}

TEST_F(JobFiles, CreateJobFailures) {
    std::string missing = Jobs("missing.job");
    EXPECT_EQ(CreateJobFromFile(missing.c_str(), nullptr), nullptr);
    EXPECT_EQ(log.Count("Failed to load Job from file, file does not exist!  <" + missing + ">"), 1);

    std::string bad = Jobs("bad.job");
    WriteFile(bad, "<lumeth><job action=\"copy\"></lumeth>");
    EXPECT_EQ(CreateJobFromFile(bad.c_str(), nullptr), nullptr);
    EXPECT_EQ(log.Count("XML parse error,  file <" + bad + ">"), 1);
    // A parse error is logged and then counted as an undecided type, but CreateJobFromFile leaves
    // the file where it is, unlike LoadJobFile.
    EXPECT_EQ(log.Count("Failed to determine the job type,  file <" + bad + ">"), 1);
    EXPECT_TRUE(fs::exists(bad)) << "deciding the type never touches the file";

    // A job file path longer than the fields is refused, not cut.
    std::string deep = dir / (std::string(200, 'd') + "/" + std::string(80, 'j') + ".job");
    WriteFile(deep, JobXml("", {"copy"}));
    EXPECT_EQ(CreateJobFromFile(deep.c_str(), nullptr), nullptr);
    EXPECT_EQ(log.Count("Job file path or name too long, file <" + deep + ">"), 1);
}

TEST_F(JobFiles, LoadReadsRootAttributesAndRefusesOverlongPaths) {
    std::string path = Jobs("a.job");
    // The attribute name PROJECT matches in upper case, and &amp; is read as a single ampersand.
    WriteFile(path, JobXml("PROJECT=\"Show &amp; Tell\" project_uuid=\"u-1\" project_path=\"/p\" "
                           "media_path=\"/media\" settings_path=\"/s\"",
                           {"copy"}));
    auto job = MakeJob(path);
    EXPECT_TRUE(job->LoadJobFile());
    EXPECT_STREQ(job->Settings().project, "Show & Tell");
    EXPECT_STREQ(job->Settings().project_uuid, "u-1");
    EXPECT_STREQ(job->Settings().project_path, "/p");
    EXPECT_STREQ(job->Settings().media_path, "/media");
    EXPECT_STREQ(job->Settings().settings_path, "/s");
    // A job file with no status file beside it loads in the waiting state, and that is logged.
    EXPECT_EQ(log.Count("    no status file."), 1);
    EXPECT_EQ(job->Status()->GetState(), BGT_JOB_WAITING);

    // A project name is only shown, so it is cut; a path or id is refused.
    std::string longname = Jobs("long.job");
    WriteFile(longname, JobXml("project=\"" + std::string(300, 'p') + "\"", {"copy"}));
    auto j2 = MakeJob(longname);
    EXPECT_TRUE(j2->LoadJobFile());
    // A 300-byte project name is cut to 255 bytes, while the longer fields below refuse the whole
    // load.
    EXPECT_EQ(strlen(j2->Settings().project), 255u);

    struct Case {
        const char* attr;
        size_t width;
    } refused[] = {{"project_path", 260}, {"media_path", 260}, {"settings_path", 260}, {"project_uuid", 64}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.attr);
        std::string p = Jobs(std::string(c.attr) + ".job");
        // Exactly width-1 bytes fit, one more is refused.
        WriteFile(p, JobXml(std::string(c.attr) + "=\"" + std::string(c.width - 1, 'x') + "\"", {"copy"}));
        EXPECT_TRUE(MakeJob(p)->LoadJobFile());
        WriteFile(p, JobXml(std::string(c.attr) + "=\"" + std::string(c.width, 'x') + "\"", {"copy"}));
        EXPECT_FALSE(MakeJob(p)->LoadJobFile());
        EXPECT_TRUE(fs::exists(p));
    }
}

// LoadJobFile succeeds or fails with the last job element. "archive" after "copy" fails it, "copy"
// after "archive" passes, and a consolidation job refuses a publish element.
TEST_F(JobFiles, LoadResultIsThatOfTheLastJobElement) {
    struct Case {
        std::vector<std::string> actions;
        bool ok;
    } cases[] = {
        {{"copy"}, true}, {{"backup"}, true}, {{"copy", "archive"}, false}, {{"archive", "copy"}, true},
        {{"copy", "publish"}, false}, {{}, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::string p = Jobs("j" + std::to_string(n++) + ".job");
        WriteFile(p, JobXml("", c.actions));
        EXPECT_EQ(MakeJob(p)->LoadJobFile(), c.ok) << p;
        EXPECT_TRUE(fs::exists(p));
    }
}

TEST_F(JobFiles, CorruptJobFileIsSetAsideNeverDeleted) {
    std::string path = Jobs("broken.job");
    const std::string content = "<lumeth><job action=\"copy\"></lumeth>";
    WriteFile(path, content);
    // Only a parse error of a readable file renames it to .corrupt, with its content unchanged.
    EXPECT_FALSE(MakeJob(path)->LoadJobFile());
    EXPECT_EQ(log.Count("Failed to load Job, XML parse error. File: " + path), 1);
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(fs::exists(path + ".corrupt"));
    EXPECT_EQ(ReadFile(path + ".corrupt"), content);

    // A job file that cannot be read at all (here: a folder of that name) is
    // not known to be corrupt and keeps its name.
    std::string folder = Jobs("folder.job");
    // A folder named like the job cannot be read, so it is not called corrupt and keeps its name.
    fs::create_directories(folder);
    EXPECT_FALSE(MakeJob(folder)->LoadJobFile());
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_FALSE(fs::exists(folder + ".corrupt"));

    std::string missing = Jobs("gone.job");
    EXPECT_FALSE(MakeJob(missing)->LoadJobFile());
    EXPECT_EQ(log.Count("Failed to load Job from file, file does not exist!  <" + missing + ">"), 1);
}

TEST_F(JobFiles, EntitiesAreNeverExpanded) {
    std::string secret = dir / "secret.txt";
    WriteFile(secret, "TOP-SECRET");
    std::string dtd = "<?xml version=\"1.0\"?>\n<!DOCTYPE lumeth [<!ENTITY x SYSTEM \"file://" + secret +
                      "\"><!ENTITY y \"inner\">]>\n";
    std::string path = Jobs("ent.job");
    // Neither the external entity x nor the internal entity y is expanded; both references are
    // dropped, leaving "ab".
    WriteFile(path, dtd + "<lumeth project=\"a&y;b\"><job action=\"copy\">&x;</job></lumeth>");
    auto job = MakeJob(path);
    ASSERT_TRUE(job->LoadJobFile());
    EXPECT_STREQ(job->Settings().project, "ab");

    // The resume point of a status file does not pull in another file.
    WriteFile(job->StatusFilePath(), "<?xml version=\"1.0\"?>\n<!DOCTYPE job [<!ENTITY x SYSTEM \"file://" + secret +
                                         "\">]>\n<job status=\"processing\"><task><shot uuid=\"s\"><file>/m/&x;"
                                         "</file></shot></task></job>");
    ASSERT_TRUE(job->ReadStatusFile());
    std::string uuid, file;
    job->JobStatus()->GetResumePoint(&uuid, &file);
    // The external entity in the resume path is dropped too, leaving "/m/".
    EXPECT_EQ(file, "/m/");

    // Nested entities that would grow to gigabytes: the parser refuses the
    // file, which is then set aside as corrupt.
    std::string bomb = Jobs("bomb.job");
    // a0 holds 16 characters and each further level repeats the one before ten times, so a11 would
    // grow to 16 × 10^11 characters.
    std::string decl = "<!DOCTYPE lumeth [<!ENTITY a0 \"xxxxxxxxxxxxxxxx\">";
    for (int i = 1; i < 12; ++i) {
        std::string prev = "&a" + std::to_string(i - 1) + ";";
        std::string v;
        for (int k = 0; k < 10; ++k) v += prev;
        decl += "<!ENTITY a" + std::to_string(i) + " \"" + v + "\">";
    }
    decl += "]>";
    WriteFile(bomb, "<?xml version=\"1.0\"?>\n" + decl +
                        "<lumeth project=\"&a11;\"><job action=\"copy\">&a11;</job></lumeth>");
    // CreateJobFromFile refuses the file without moving it. LoadJobFile then sets it aside as
    // corrupt.
    EXPECT_EQ(CreateJobFromFile(bomb.c_str(), nullptr), nullptr);
    EXPECT_FALSE(MakeJob(bomb)->LoadJobFile());
    EXPECT_TRUE(fs::exists(bomb + ".corrupt"));
}

// ---------------------------------------------------------------------------
// Status files
// ---------------------------------------------------------------------------

class StatusFiles : public JobFiles {
protected:
    std::string job_path;
    std::unique_ptr<ConsolidateJob> job;
    // The job file only says copy and is never loaded. These tests work on the status file, which
    // is job1.stat beside it.
    void SetUp() override {
        job_path = Jobs("job1.job");
        WriteFile(job_path, JobXml("", {"copy"}));
        job = MakeJob(job_path);
    }
    std::string StatPath() const { return job->StatusFilePath(); }
    // Reload reads into a new job and ignores the result, so tests check the state read back and
    // not the return value.
    std::unique_ptr<ConsolidateJob> Reload() {
        auto j = MakeJob(job_path);
        j->ReadStatusFile();
        return j;
    }
};

TEST_F(StatusFiles, EveryStateAndErrorRoundTrips) {
    struct Expect {
        int state_written;
        int code;
        std::string message;  // empty: the code's default
        int flags;
    };
    std::vector<Expect> cases;
    // States other than error (1) are written with code 0. Every code is written in the error
    // state with flags code*3-7, which is negative for codes 0 to 2 (code 0 gives -7).
    for (int s : {0, 2, 3, 4}) cases.push_back({s, 0, "", 0});
    for (int code = 0; code < BGT_JOB_ERROR_COUNT; ++code) cases.push_back({1, code, "", code * 3 - 7});
    cases.push_back({1, 17, "Own text with <markup> & \"quotes\"", 0x4000});
    // A 300-byte message must come back cut to 259 bytes, with flags -1.
    cases.push_back({1, 5, std::string(300, 'q'), -1});

    for (const Expect& c : cases) {
        SCOPED_TRACE("state " + std::to_string(c.state_written) + " code " + std::to_string(c.code));
        auto j = MakeJob(job_path);
        BGTJobStatus* st = j->Status();
        st->SetState(c.state_written);
        st->SetError(c.code, c.message.empty() ? nullptr : c.message.c_str());
        st->SetFlags(c.flags);
        ASSERT_TRUE(j->WriteStatusFile());
        ASSERT_TRUE(WellFormed(StatPath()));
        EXPECT_EQ(XPath(StatPath(), "string(/job/@status)"), BGTJobStateWord(c.state_written));

        auto back = Reload();
        BGTJobStatus* b = back->Status();
        EXPECT_EQ(b->GetState(), c.state_written);
        if (c.state_written == BGT_JOB_ERROR) {
            EXPECT_EQ(b->GetError(), c.code);
            EXPECT_EQ(b->GetFlags(), c.flags);
            // Without an own message, the code's table text is written and read back.
            std::string expected = c.message.empty() ? BGTJobErrorText[c.code] : c.message.substr(0, 259);
            EXPECT_EQ(b->GetMessage(), expected);
        } else {
            EXPECT_EQ(b->GetError(), 0);
            // In any other state no err element is written, and the code reads back as 0.
            EXPECT_EQ(XPath(StatPath(), "count(/job/err)"), "0");
        }
        // The time written is read back as a time stamp of the last minute.
        uint64_t now = TStamp::now().value();
        EXPECT_GT(b->GetTimestamp(), now - 60ull * 1000000);
        EXPECT_LE(b->GetTimestamp(), now + 1000000);
    }
}

TEST_F(StatusFiles, WrittenLayout) {
    job->Status()->SetState(BGT_JOB_ERROR);
    job->Status()->SetError(9, nullptr);
    job->Status()->SetFlags(12);
    job->JobStatus()->SetResumePoint("shot-7", "/m/a&b.dpx");
    ASSERT_TRUE(job->WriteStatusFile());
    std::string text = ReadFile(StatPath());
    // The layout is fixed down to the tabs. The ampersand in the resume path is written as &amp;.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<job status=\"error\" time=\"", 0), 0u) << text;
    EXPECT_NE(text.find("\n\t<err code=\"9\" msg=\"Destination file already exists\" flags=\"12\"/>\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\n\t<task>\n\t\t<shot uuid=\"shot-7\">\n\t\t\t<file>/m/a&amp;b.dpx</file>\n\t\t</shot>\n\t</task>\n"),
              std::string::npos)
        << text;
    // "YYYY-MM-DD hh:mm:ss.ss"
    std::string time = XPath(StatPath(), "string(/job/@time)");
    // 22 characters with a space at index 10 and a point at index 19, so the seconds have two
    // decimal places.
    ASSERT_EQ(time.size(), 22u) << time;
    EXPECT_EQ(time[10], ' ');
    EXPECT_EQ(time[19], '.');
    // No temporary file is left beside it.
    int files = 0;
    for (auto& e : fs::directory_iterator(dir / "Jobs")) {
        (void)e;
        ++files;
    }
    // Only the job file and its status file are in the folder, so the temporary file used for
    // writing was renamed or removed.
    EXPECT_EQ(files, 2);
}

TEST_F(StatusFiles, NoTaskElementOnceCompleted) {
    job->JobStatus()->SetResumePoint("s", "/m/f");
    struct Case {
        int state;
        const char* tasks;
    } cases[] = {{0, "0"}, {1, "1"}, {2, "1"}, {3, "1"}, {4, "1"}};
    for (const Case& c : cases) {
        job->Status()->SetState(c.state);
        ASSERT_TRUE(job->WriteStatusFile());
        EXPECT_EQ(XPath(StatPath(), "count(/job/task)"), c.tasks) << c.state;
    }
}

TEST_F(StatusFiles, ReadingHandWrittenFiles) {
    struct Case {
        const char* name;
        std::string xml;
        bool result;
        int state, code;
        std::string message;
        int flags;
    } cases[] = {
        {"upper-case error, code 9 without msg", StatusXml("ERROR", "<err code=\"9\"/>"), true, 1, 9,
         "Destination file already exists", 0},
        {"msg before code still wins", StatusXml("error", "<ERR msg=\"mine\" flags=\"3\" code=\"4\"/>"), true, 1, 4,
         "mine", 3},
        {"code past the table", StatusXml("error", "<err code=\"34\"/>"), true, 1, 1, "Generic error", 0},
        {"negative code", StatusXml("error", "<err code=\"-3\"/>"), true, 1, 1, "Generic error", 0},
        {"huge code", StatusXml("error", "<err code=\"99999999999\"/>"), true, 1, 1, "Generic error", 0},
        {"code not a number", StatusXml("error", "<err code=\"nine\"/>"), true, 1, 1, "Generic error", 0},
        {"err ignored unless in error", StatusXml("aborted", "<err code=\"9\"/>"), true, 2, 0, "", 0},
        {"unknown word stays waiting", StatusXml("unknown", ""), true, 3, 0, "", 0},
        {"processing", StatusXml("Processing", ""), true, 4, 0, "", 0},
        {"no job root", "<?xml version=\"1.0\"?><other status=\"error\"/>", false, 3, 0, "", 0},
        {"not XML", "<job status=\"completed\"", false, 1, 0, "Failed to parse Job status XML file", 0},
        {"empty file", "", false, 1, 0, "Failed to parse Job status XML file", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(StatPath(), c.xml);
        auto j = MakeJob(job_path);
        EXPECT_EQ(j->ReadStatusFile(), c.result);
        EXPECT_EQ(j->Status()->GetState(), c.state);
        EXPECT_EQ(j->Status()->GetError(), c.code);
        EXPECT_EQ(j->Status()->GetMessage(), c.message);
        EXPECT_EQ(j->Status()->GetFlags(), c.flags);
    }

    // A missing status file leaves the job waiting without an error.
    fs::remove(StatPath());
    auto j = MakeJob(job_path);
    j->Status()->SetState(BGT_JOB_ERROR);
    j->Status()->SetError(5, nullptr);
    EXPECT_FALSE(j->ReadStatusFile());
    EXPECT_EQ(j->Status()->GetState(), BGT_JOB_WAITING);
    EXPECT_EQ(j->Status()->GetError(), 0);
}

// Tasks before the resume task are marked completed (0). The resume task and every task after it
// take the job's state from the file.
TEST_F(StatusFiles, ResumePoints) {
    struct Case {
        const char* name;
        std::string task_xml;  // inside <job>
        const char* status;
        std::vector<int> states;
    } cases[] = {
        {"third of five", "<task><shot uuid=\"s2\"><file>/m/f3</file></shot></task>", "processing",
         {0, 0, 4, 4, 4}},
        {"first", "<task><shot uuid=\"s1\"><file>/m/f1</file></shot></task>", "aborted", {2, 2, 2, 2, 2}},
        {"last", "<task><shot uuid=\"s2\"><file>/m/f5</file></shot></task>", "processing", {0, 0, 0, 0, 4}},
        {"empty resume point", "<task><shot uuid=\"\"><file></file></shot></task>", "waiting", {3, 3, 3, 3, 3}},
        {"no task element", "", "processing", {4, 4, 4, 4, 4}},
        {"shot only", "<task><shot uuid=\"s2\"/></task>", "processing", {0, 0, 4, 4, 4}},
        {"file only", "<task><shot><file>/m/f4</file></shot></task>", "processing", {0, 0, 0, 4, 4}},
        {"file in another shot", "<task><shot uuid=\"s1\"><file>/m/f4</file></shot></task>", "processing",
         {0, 0, 0, 0, 0}},
        {"matches nothing", "<task><shot uuid=\"zz\"><file>/m/f9</file></shot></task>", "processing",
         {0, 0, 0, 0, 0}},
        {"case matters", "<task><shot uuid=\"S2\"><file>/m/f3</file></shot></task>", "processing", {0, 0, 0, 0, 0}},
        {"last shot element wins",
         "<task><shot uuid=\"s1\"><file>/m/f2</file></shot><shot uuid=\"s2\"><file>/m/f4</file></shot></task>",
         "processing", {0, 0, 0, 4, 4}},
        // A resume path cut to fit could name another file: it is dropped.
        {"overlong path", "<task><shot uuid=\"s2\"><file>/m/" + std::string(300, 'f') + "</file></shot></task>",
         "processing", {4, 4, 4, 4, 4}},
        {"overlong uuid", "<task><shot uuid=\"" + std::string(64, 'u') + "\"><file>/m/f3</file></shot></task>",
         "processing", {4, 4, 4, 4, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(StatPath(), StatusXml(c.status, c.task_xml));
        auto j = MakeJob(job_path);
        AddFiveTasks(*j);
        EXPECT_TRUE(j->ReadStatusFile());
        EXPECT_EQ(TaskStates(*j), c.states);
    }

    // Written resume points read back to the same task.
    auto j = MakeJob(job_path);
    AddFiveTasks(*j);
    j->Status()->SetState(BGT_JOB_ABORTED);
    ASSERT_TRUE(j->JobStatus()->SetResumePoint("s2", "/m/f4"));
    ASSERT_TRUE(j->WriteStatusFile());
    auto back = MakeJob(job_path);
    AddFiveTasks(*back);
    ASSERT_TRUE(back->ReadStatusFile());
    // Aborted (2) with resume point s2 and /m/f4 reads back as three completed tasks followed by
    // two aborted ones.
    EXPECT_EQ(TaskStates(*back), (std::vector<int>{0, 0, 0, 2, 2}));
    std::string uuid, file;
    back->JobStatus()->GetResumePoint(&uuid, &file);
    EXPECT_EQ(uuid, "s2");
    EXPECT_EQ(file, "/m/f4");

    // The job's own state is applied again when it changes (a resume).
    back->Status()->SetState(BGT_JOB_WAITING);
    // ApplyResumePoint uses the current job state, so f4 and f5 turn waiting (3) after the state
    // is changed by hand.
    back->ApplyResumePoint();
    EXPECT_EQ(TaskStates(*back), (std::vector<int>{0, 0, 0, 3, 3}));
}

TEST_F(StatusFiles, ResumePointFieldsRefuseOverlongTexts) {
    ConsolidateJobStatus st;
    // 63 bytes of uuid and 259 of path fit. One byte more refuses the call and keeps the earlier
    // point, as the lengths read back show.
    EXPECT_TRUE(st.SetResumePoint(std::string(63, 'u').c_str(), std::string(259, 'p').c_str()));
    EXPECT_FALSE(st.SetResumePoint(std::string(64, 'u').c_str(), "/p"));
    EXPECT_FALSE(st.SetResumePoint("u", std::string(260, 'p').c_str()));
    std::string uuid, path;
    st.GetResumePoint(&uuid, &path);
    EXPECT_EQ(uuid.size(), 63u);
    EXPECT_EQ(path.size(), 259u);
}

TEST_F(StatusFiles, UnwritableStatusFileIsLoggedAndTheStatusKept) {
    // The status path names a folder: nothing can replace it.
    fs::create_directories(StatPath() + "/inside");
    job->Status()->SetState(BGT_JOB_PROCESSING);
    EXPECT_FALSE(job->WriteStatusFile());
    EXPECT_EQ(log.Count("Failed to write status file: " + StatPath()), 1);
    // A failed write leaves the state held in memory as it was, and the folder is not touched.
    EXPECT_EQ(job->Status()->GetState(), BGT_JOB_PROCESSING);
    EXPECT_TRUE(fs::is_directory(StatPath()));
}

TEST_F(StatusFiles, TextsThatAreNotXmlAreMadeSafe) {
    job->Status()->SetState(BGT_JOB_ERROR);
    job->Status()->SetError(1, "bad \x01 byte \xff and \xc3\xa9t\xc3\xa9");
    ASSERT_TRUE(job->WriteStatusFile());
    ASSERT_TRUE(WellFormed(StatPath()));
    auto back = Reload();
    // The control byte and the stray \xff byte each become '?', while the valid UTF-8 letters are
    // kept.
    EXPECT_EQ(back->Status()->GetMessage(), "bad ? byte ? and \xc3\xa9t\xc3\xa9");
}

// ---------------------------------------------------------------------------
// Job elements of consolidation and backup jobs
// ---------------------------------------------------------------------------

namespace {

// Two constructs, the first with no shots; the job takes c-1. destination_path2 is absent and
// bytes_to_copy needs more than 32 bits.
const char* kCopyJob = R"(<?xml version="1.0" encoding="UTF-8"?>
<lumeth project="Show" media_path="/media">
	<job action="copy" options="MD5,secure,ascmhl,relink" destination_path="/d1" destination_path3="/d3" bytes_to_copy="9876543210123">
		<constructs>
			<construct uuid="c-old" name="Old"/>
			<construct uuid="c-1" name="Cut 1">
				<shots>
					<shot uuid="s1">
						<frame_table>
							<file frame="1001">/media/s1/f.1001.dpx</file>
							<file frame="1002">/media/s1/f.1002.dpx</file>
						</frame_table>
						<audio>
							<item><file>/media/s1/a.wav</file></item>
						</audio>
						<sidecar>
							<item><file>/media/s1/notes.txt</file></item>
						</sidecar>
					</shot>
					<shot uuid="s2">
						<audio><item><file>/media/s2/b.wav</file></item></audio>
						<frame_table><file frame="7">/media/s2/g.0007.exr</file></frame_table>
					</shot>
				</shots>
			</construct>
		</constructs>
	</job>
</lumeth>
)";

// The mhl option gives manifest version 1. Blacklist, recursion and the source come from the
// backup element.
const char* kBackupJob = R"(<?xml version="1.0" encoding="UTF-8"?>
<lumeth project="Show">
	<job action="Backup" options="xxh64,mhl" destination_path="/b1" destination_path2="/b2">
		<backups>
			<backup src="/card" blacklist="*.tmp" recursive="1">
				<files>
					<file>/card/A/clip1.mov</file>
					<file>/card/A/clip2.mov</file>
				</files>
			</backup>
		</backups>
	</job>
</lumeth>
)";

}  // namespace

TEST_F(JobFiles, ConsolidationJobElement) {
    std::string path = Jobs("copy.job");
    WriteFile(path, kCopyJob);
    auto job = MakeJob(path);
    ASSERT_TRUE(job->LoadJobFile());
    const BGTConsolidateJobDescr& d = job->Descr();
    EXPECT_EQ(job->GetType(), BGT_JOB_TYPE_CONSOLIDATE);
    EXPECT_STREQ(d.construct_uuid, "c-1");
    EXPECT_STREQ(d.construct_name, "Cut 1");
    EXPECT_STREQ(d.destination_path, "/d1");
    EXPECT_STREQ(d.destination_path2, "");
    EXPECT_STREQ(d.destination_path3, "/d3");
    EXPECT_EQ(d.bytes_to_copy, 9876543210123LL);
    EXPECT_EQ(d.checksum, CHECKSUM_MD5);
    EXPECT_EQ(d.mhl, MHL_V2);
    EXPECT_EQ(d.secure, 1);
    EXPECT_EQ(d.relink, 1);
    EXPECT_EQ(d.skip, 0);
    EXPECT_EQ(d.backup, 0);

    struct Expect {
        const char* path;
        const char* shot;
        int frame;
        int frame_file, audio, sidecar;
    } tasks[] = {
        {"/media/s1/f.1001.dpx", "s1", 1001, 1, 0, 0}, {"/media/s1/f.1002.dpx", "s1", 1002, 1, 0, 0},
        {"/media/s1/a.wav", "s1", 0, 0, 1, 0},         {"/media/s1/notes.txt", "s1", 0, 0, 0, 1},
        {"/media/s2/b.wav", "s2", 0, 0, 1, 0},         {"/media/s2/g.0007.exr", "s2", 7, 1, 0, 0},
    };
    ASSERT_EQ(job->Tasks().size(), std::size(tasks));
    for (size_t i = 0; i < std::size(tasks); ++i) {
        SCOPED_TRACE(i);
        const BGTConsolidateTaskDescr& t = job->Tasks()[static_cast<uint32_t>(i)];
        EXPECT_STREQ(t.path, tasks[i].path);
        EXPECT_STREQ(t.shot_uuid, tasks[i].shot);
        EXPECT_EQ(t.frame, tasks[i].frame);
        EXPECT_EQ(t.frame_file, tasks[i].frame_file);
        EXPECT_EQ(t.audio_file, tasks[i].audio);
        EXPECT_EQ(t.sidecar_file, tasks[i].sidecar);
        EXPECT_EQ(t.state, BGT_JOB_WAITING);
    }
    // ascmhl is logged as v2.0. The third destination is logged as a parallel copy, and the absent
    // second one is not logged.
    for (const char* line : {"New Consolidation Job loaded:", "    project: Show", "    construct: Cut 1",
                             "    consolidate to: /d1", "    checksum: MD5", "    mhl: v2.0", "    relink: yes",
                             "    verify: yes", "    consolidate to (parallel): /d3"})
        EXPECT_EQ(log.Count(line), 1) << line;
}

TEST_F(JobFiles, BackupJobElement) {
    std::string path = Jobs("backup.job");
    WriteFile(path, kBackupJob);
    auto job = MakeJob(path);
    EXPECT_EQ(job->GetType(), BGT_JOB_TYPE_CONSOLIDATE) << "before loading a backup job answers 1";
    ASSERT_TRUE(job->LoadJobFile());
    EXPECT_EQ(job->GetType(), BGT_JOB_TYPE_BACKUP);
    const BGTConsolidateJobDescr& d = job->Descr();
    EXPECT_STREQ(d.backup_source, "/card");
    EXPECT_STREQ(d.blacklist, "*.tmp");
    EXPECT_EQ(d.recursive, 1);
    EXPECT_EQ(d.backup, 1);
    EXPECT_EQ(d.checksum, CHECKSUM_XXH64);
    EXPECT_EQ(d.mhl, MHL_V1);
    ASSERT_EQ(job->Tasks().size(), 2u);
    EXPECT_STREQ(job->Tasks()[1].path, "/card/A/clip2.mov");
    // Backup tasks carry none of the frame, audio or sidecar marks.
    EXPECT_EQ(job->Tasks()[1].frame_file + job->Tasks()[1].audio_file + job->Tasks()[1].sidecar_file, 0);
    for (const char* line : {"New Media Backup Job loaded:", "    source: /card", "    backup to: /b1",
                             "    checksum: xxHash64", "    mhl: v1.0", "    verify: no",
                             "    backup to (parallel): /b2"})
        EXPECT_EQ(log.Count(line), 1) << line;
}

// Options are comma-separated words matched without regard to case. A word with a space is
// unknown, empty words are skipped, and the last checksum or manifest word wins.
TEST_F(JobFiles, OptionWords) {
    struct Case {
        std::string options;
        int checksum, mhl, secure, relink, skip;
    } cases[] = {
        {"md5,secure", CHECKSUM_MD5, MHL_NONE, 1, 0, 0},
        {"md5, secure", CHECKSUM_MD5, MHL_NONE, 0, 0, 0},  // " secure" is no known word
        {"MD5,SHA1", CHECKSUM_SHA1, MHL_NONE, 0, 0, 0},    // the last word wins
        {"sha1,xxh64,md5", CHECKSUM_MD5, MHL_NONE, 0, 0, 0},
        {"ascmhl,mhl", CHECKSUM_NONE, MHL_V1, 0, 0, 0},
        {"mhl,AscMhl", CHECKSUM_NONE, MHL_V2, 0, 0, 0},
        {"skip,relink,,", CHECKSUM_NONE, MHL_NONE, 0, 1, 1},
        {"", CHECKSUM_NONE, MHL_NONE, 0, 0, 0},
        {std::string(252, ',') + "md5", CHECKSUM_MD5, MHL_NONE, 0, 0, 0},
        {std::string(253, ',') + "md5", CHECKSUM_NONE, MHL_NONE, 0, 0, 0},  // past 255 characters
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        std::string p = Jobs("o" + std::to_string(n++) + ".job");
        WriteFile(p, "<lumeth><job action=\"copy\" options=\"" + c.options + "\"/></lumeth>");
        auto job = MakeJob(p);
        ASSERT_TRUE(job->LoadJobFile());
        EXPECT_EQ(job->Descr().checksum, c.checksum);
        EXPECT_EQ(job->Descr().mhl, c.mhl);
        EXPECT_EQ(job->Descr().secure, c.secure);
        EXPECT_EQ(job->Descr().relink, c.relink);
        EXPECT_EQ(job->Descr().skip, c.skip);
    }
}

TEST_F(JobFiles, OverlongPathsInTheJobElementAreRefused) {
    std::string p259(259, 'p'), p260(260, 'p');
    struct Case {
        const char* name;
        std::string job_inner;
        std::string attrs;
        bool ok;
    } cases[] = {
        {"destination fits", "", "destination_path=\"" + p259 + "\"", true},
        {"destination too long", "", "destination_path3=\"" + p260 + "\"", false},
        {"frame file too long",
         "<constructs><construct><shots><shot uuid=\"s\"><frame_table><file frame=\"1\">" + p260 +
             "</file></frame_table></shot></shots></construct></constructs>",
         "", false},
        {"shot uuid too long",
         "<constructs><construct><shots><shot uuid=\"" + std::string(64, 'u') +
             "\"><frame_table><file frame=\"1\">/f</file></frame_table></shot></shots></construct></constructs>",
         "", false},
        {"construct uuid too long", "<constructs><construct uuid=\"" + std::string(64, 'u') + "\"/></constructs>", "",
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = Jobs("long" + std::to_string(n++) + ".job");
        WriteFile(p, "<lumeth><job action=\"copy\" " + c.attrs + ">" + c.job_inner + "</job></lumeth>");
        EXPECT_EQ(MakeJob(p)->LoadJobFile(), c.ok);
        EXPECT_TRUE(fs::exists(p));
    }
}

TEST_F(JobFiles, LoadedJobResumesAtTheTaskItsStatusFileNames) {
    std::string path = Jobs("resume.job");
    std::string frames;
    for (int i = 1; i <= 5; ++i)
        frames += "<file frame=\"" + std::to_string(i) + "\">/media/f" + std::to_string(i) + ".dpx</file>";
    WriteFile(path, "<lumeth><job action=\"copy\"><constructs><construct><shots><shot uuid=\"s\"><frame_table>" +
                        frames + "</frame_table></shot></shots></construct></constructs></job></lumeth>");
    // LoadJobFile reads resume.stat beside the job file. Resuming at f3, the third of five frames,
    // gives two completed tasks and three processing ones.
    WriteFile(Jobs("resume.stat"),
              StatusXml("processing", "<task><shot uuid=\"s\"><file>/media/f3.dpx</file></shot></task>"));
    auto job = MakeJob(path);
    ASSERT_TRUE(job->LoadJobFile());
    EXPECT_EQ(job->Status()->GetState(), BGT_JOB_PROCESSING);
    EXPECT_EQ(TaskStates(*job), (std::vector<int>{0, 0, 4, 4, 4}));
    EXPECT_EQ(log.Count("    no status file."), 0);
}
