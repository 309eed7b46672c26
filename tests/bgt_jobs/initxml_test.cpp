// Init XML files: their content, numbering, and many writers at once; and
// status files written and read by several threads.  Runs in the thread
// sanitizer pass.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bgt_initxml.h"
#include "bgt_job_consolidate.h"
#include "test_util.h"

using namespace bgt_test;

namespace {

// Lower-case hex digits; the written file must hold them in upper case.
const std::string kDigest = "9e107d9d372bb6826bd81d3542a419d6";

}  // namespace

// Each test gets its own temporary folder and log capture. The project folder is not made here:
// the writers create project/init themselves.
class InitXml : public ::testing::Test {
protected:
    TempDir dir;
    LogCapture log;
    std::string project;
    void SetUp() override {
        project = dir / "project";
        // The counter is global, so it is reset to let the first file of each test be init0, which
        // is what Init(0) expects.
        g_init_xml_counter = 0;
    }
    std::string Init(int n) const { return project + "/init/init" + std::to_string(n) + ".xml"; }
};

TEST_F(InitXml, ChecksumFileContent) {
    BGTChecksumRecord md5 = Md5Record(kDigest);
    // The last argument is the file size as text, copied into the file unchanged.
    ASSERT_TRUE(WriteInitXmlChecksums(project.c_str(), "shot-1", "/dest/A001.0001.dpx", &md5, "123456789012"));
    std::string f = Init(0);
    ASSERT_TRUE(WellFormed(f));
    EXPECT_EQ(log.Count("Created Init XML file: " + f), 1);
    // rfind at position 0 tests the prefix only. It pins down the declaration, the UPDATE action
    // and the tab indentation.
    EXPECT_EQ(ReadFile(f).rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<lumeth action=\"UPDATE\">\n\t<shots>\n\t\t<shot uuid=\"shot-1\">\n", 0), 0u)
        << ReadFile(f);
    EXPECT_EQ(XPath(f, "string(/lumeth/shots/shot/file)"), "/dest/A001.0001.dpx");
    // Exactly three items: the value and type, found by their t codes 15 and 16, and the size,
    // which has no t attribute.
    EXPECT_EQ(XPath(f, "count(/lumeth/shots/shot/metadata/dataitem)"), "3");
    EXPECT_EQ(XPath(f, "string(//dataitem[@t='15']/key)"), "Checksum Value");
    EXPECT_EQ(XPath(f, "string(//dataitem[@t='15']/value)"), "9E107D9D372BB6826BD81D3542A419D6");
    EXPECT_EQ(XPath(f, "string(//dataitem[@t='16']/key)"), "Checksum Type");
    EXPECT_EQ(XPath(f, "string(//dataitem[@t='16']/value)"), "MD5");
    EXPECT_EQ(XPath(f, "string(//dataitem[3]/key)"), "Checksum File Size");
    EXPECT_EQ(XPath(f, "string(//dataitem[3]/value)"), "123456789012");
    EXPECT_EQ(XPath(f, "count(//dataitem[3]/@t)"), "0");
}

// Each case writes one file. The columns give the expected counts of file elements, metadata
// elements and data items.
TEST_F(InitXml, OptionalParts) {
    BGTChecksumRecord none;  // CHECKSUM_NONE
    BGTChecksumRecord xxh;
    xxh.type = CHECKSUM_XXH64;
    xxh.xxh64 = 0xabcdefULL;
    struct Case {
        const char* name;
        const char* relink;
        const BGTChecksumRecord* record;
        const char* size;
        const char* files;
        const char* metadata;
        const char* items;
    } cases[] = {
        {"relink only", "/d/f.dpx", nullptr, nullptr, "1", "0", "0"},
        {"empty relink path", "", nullptr, nullptr, "0", "0", "0"},
        {"size only", nullptr, nullptr, "42", "0", "1", "1"},
        {"record without digest", nullptr, &none, nullptr, "0", "1", "0"},
        {"xxh64 and size", nullptr, &xxh, "7", "0", "1", "3"},
    };
    // The files pile up in one folder, so case k is found at Init(k).
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteInitXmlChecksums(project.c_str(), "s", c.relink, c.record, c.size));
        std::string f = Init(n++);
        ASSERT_TRUE(WellFormed(f));
        EXPECT_EQ(XPath(f, "count(//shot/file)"), c.files);
        EXPECT_EQ(XPath(f, "count(//shot/metadata)"), c.metadata);
        EXPECT_EQ(XPath(f, "count(//dataitem)"), c.items);
    }
    // Init(4) is the xxh64 case. 0xabcdef is written as 16 zero-padded lower-case hex digits,
    // unlike the upper-cased MD5 text.
    EXPECT_EQ(XPath(Init(4), "string(//dataitem[@t='15']/value)"), "0000000000abcdef");
    EXPECT_EQ(XPath(Init(4), "string(//dataitem[@t='16']/value)"), "xxHash64");
}

TEST_F(InitXml, RelinkAudio) {
    // The ampersand reads back unchanged and the file is well formed, so it was escaped when
    // written.
    ASSERT_TRUE(WriteInitXmlRelinkAudio(project.c_str(), "shot-2", "/dest/sound & vision.wav"));
    std::string f = Init(0);
    ASSERT_TRUE(WellFormed(f));
    EXPECT_EQ(log.Count("Created Init XML file (relink audio): " + f), 1);
    EXPECT_EQ(XPath(f, "string(/lumeth/@action)"), "UPDATE");
    EXPECT_EQ(XPath(f, "string(/lumeth/shots/shot/@uuid)"), "shot-2");
    EXPECT_EQ(XPath(f, "string(/lumeth/shots/shot/audio/file)"), "/dest/sound & vision.wav");
    // An empty audio path is accepted and still writes an audio element, but one without a file; a
    // null path is refused.
    ASSERT_TRUE(WriteInitXmlRelinkAudio(project.c_str(), "shot-2", ""));
    EXPECT_EQ(XPath(Init(1), "count(/lumeth/shots/shot/audio)"), "1");
    EXPECT_EQ(XPath(Init(1), "count(//file)"), "0");
}

// Null or empty project or shot ids are refused before any folder is made, as the check on the
// project folder below shows.
TEST_F(InitXml, MissingArgumentsAndFolderFailures) {
    BGTChecksumRecord md5 = Md5Record(kDigest);
    EXPECT_FALSE(WriteInitXmlChecksums(nullptr, "s", "/f", &md5, "1"));
    EXPECT_FALSE(WriteInitXmlChecksums("", "s", "/f", &md5, "1"));
    EXPECT_FALSE(WriteInitXmlChecksums(project.c_str(), nullptr, "/f", &md5, "1"));
    EXPECT_FALSE(WriteInitXmlChecksums(project.c_str(), "", "/f", &md5, "1"));
    EXPECT_FALSE(WriteInitXmlRelinkAudio(project.c_str(), "s", nullptr));
    EXPECT_FALSE(WriteInitXmlRelinkAudio(project.c_str(), "", "/a.wav"));
    EXPECT_FALSE(fs::exists(project));

    // "init" exists as a file: the folder cannot be made.
    WriteFile(project + "/init", "not a folder");
    EXPECT_FALSE(WriteInitXmlChecksums(project.c_str(), "s", "/f", &md5, "1"));
    // The log text is matched exactly, including the space before the colon.
    EXPECT_EQ(log.Count("Failed to create Init XML directory : " + project + "/init"), 1);
}

// Numbering skips taken names. With 0, 1 and 3 present, the first write takes 2 and the next skips
// 3 to take 4, leaving the old files untouched.
TEST_F(InitXml, NumbersSkipExistingFiles) {
    WriteFile(Init(0), "<old/>");
    WriteFile(Init(1), "<old/>");
    WriteFile(Init(3), "<old/>");
    ASSERT_TRUE(WriteInitXmlRelinkAudio(project.c_str(), "s", "/a.wav"));
    EXPECT_TRUE(fs::exists(Init(2)));
    ASSERT_TRUE(WriteInitXmlRelinkAudio(project.c_str(), "s", "/b.wav"));
    EXPECT_TRUE(fs::exists(Init(4)));
    EXPECT_EQ(ReadFile(Init(1)), "<old/>");
    EXPECT_EQ(ReadFile(Init(3)), "<old/>");
}

// 8 threads write 200 files each, 1600 in all, alternating audio relinks (even i) and checksum
// files (odd i).
TEST_F(InitXml, ManyWritersGetDistinctCompleteFiles) {
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            BGTChecksumRecord md5 = Md5Record(kDigest);
            for (int i = 0; i < kEach; ++i) {
                std::string uuid = "t" + std::to_string(t) + "-" + std::to_string(i);
                bool ok = i % 2 ? WriteInitXmlChecksums(project.c_str(), uuid.c_str(), "/dest/f.dpx", &md5, "99")
                                : WriteInitXmlRelinkAudio(project.c_str(), uuid.c_str(), "/dest/a.wav");
                if (!ok) ++failures;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);

    std::vector<std::string> files;
    for (auto& e : fs::directory_iterator(project + "/init")) files.push_back(e.path().string());
    // Exactly 1600 entries means no temporary file was left behind and no two writers kept the
    // same number.
    ASSERT_EQ(files.size(), static_cast<size_t>(kThreads * kEach)) << "temporary files left or numbers shared";
    std::string all;
    for (const std::string& f : files) {
        EXPECT_EQ(fs::path(f).extension(), ".xml");
        all += " " + Quote(f);
    }
    std::string out;
    EXPECT_EQ(bgt_test::Run("xmllint --noout --nonet" + all, &out), 0) << out;
    // Every shot written exactly once: no file was overwritten by another.
    std::set<std::string> uuids;
    // The numbers 0 to 1599 must all be present, so the shared counter handed them out without
    // gaps from zero.
    for (int n = 0; n < kThreads * kEach; ++n) {
        std::string f = Init(n);
        ASSERT_TRUE(fs::exists(f)) << f;
        std::string text = ReadFile(f);
        size_t at = text.find("uuid=\"");
        ASSERT_NE(at, std::string::npos) << f;
        // at + 6 skips past uuid=" to the first character of the id.
        uuids.insert(text.substr(at + 6, text.find('"', at + 6) - at - 6));
        EXPECT_NE(text.find("</lumeth>"), std::string::npos) << f;
    }
    EXPECT_EQ(uuids.size(), static_cast<size_t>(kThreads * kEach));
}

// One thread changes state, error, progress and resume point while another reads and sets flags.
// Both write the same status file again and again.
TEST(StatusThreads, WorkerAndCommandLoopShareAJob) {
    TempDir dir;
    LogCapture log;
    std::string job_path = dir / "Jobs/shared.job";
    WriteFile(job_path, "<lumeth><job action=\"copy\"/></lumeth>");
    ConsolidateJob job(job_path.c_str());
    for (int i = 0; i < 3; ++i) {
        BGTConsolidateTaskDescr t;
        snprintf(t.path, sizeof t.path, "/m/f%d", i);
        ASSERT_TRUE(job.AddTask(t));
    }
    std::atomic<bool> stop{false};
    std::thread worker([&] {
        for (int i = 0; i < 300; ++i) {
            job.Status()->SetState(i % 2 ? BGT_JOB_PROCESSING : BGT_JOB_ERROR);
            // i % 34 walks through codes 0 to 33, all of them inside the error table.
            job.Status()->SetError(i % 34, nullptr);
            job.Status()->SetProgress(i / 300.0);
            job.JobStatus()->SetResumePoint("", ("/m/f" + std::to_string(i % 3)).c_str());
            EXPECT_TRUE(job.WriteStatusFile());
        }
        stop = true;
    });
    std::thread host([&] {
        while (!stop) {
            (void)job.Status()->GetMessage();
            (void)job.Status()->GetProgress();
            job.Status()->SetFlags(7);
            EXPECT_TRUE(job.WriteStatusFile());
        }
    });
    worker.join();
    host.join();
    // Once both threads are done, the last file written must be whole, and a new job must read it
    // back.
    EXPECT_TRUE(WellFormed(job.StatusFilePath()));
    ConsolidateJob back(job_path.c_str());
    EXPECT_TRUE(back.ReadStatusFile());
}
