// The background process killed (SIGKILL) at twenty random moments of a
// consolidation, each time started again by bgthost run, whose initialise
// request loads the job file again and resumes the job.  In the end every
// destination file is byte for byte its source, no partial file lies under
// a final name, and the finished job's manifests list every file.  (The
// sanitizer passes kill it once: the twenty moments are the release pass's.)
#include <gtest/gtest.h>

#include "consolidate_util.h"
#include "family_members.h"
#include "project.h"

namespace {

using namespace ct;

// The pid bgthost run prints for the background process, or -1.
pid_t BackgroundPid(const std::string& output_file, pid_t host) {
    pid_t pid = -1;
    WaitFor(
        [&] {
            long long n = NumberAfter(ReadFile(output_file), "background process: pid ");
            if (n > 0) pid = static_cast<pid_t>(n);
            return pid > 0 || Ended(host);
        },
        30);
    return pid;
}

TEST(ConsolidateCrash, KilledAtTwentyMomentsAndResumed) {
    Scratch scratch("crash");
    Project p = MakeProject(scratch.Dir(), 48);
    std::vector<std::string> dests = MakeFolders({scratch.Path("d1"), scratch.Path("d2"), scratch.Path("d3")});
    std::string base = scratch.Path("base");
    std::string job = base + "/Jobs/cons.job";
    WriteFile(job, ConsolidationJobXml(p.root, scratch.Path("project"), "xxh64,secure,ascmhl", dests, p.shots));

    unsigned seed = TestSeed();
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> delay_ms(0, 400);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (KORV_TEST_SEED repeats it)");

    int killed_while_running = 0;
    for (int round = 0; round < family_members(20); ++round) {
        std::string out = scratch.Path("run" + std::to_string(round) + ".txt");
        pid_t host = Spawn({Bgthost(), "run", "--base", base, job}, out);
        pid_t bgt = BackgroundPid(out, host);
        ASSERT_GT(bgt, 0) << ReadFile(out);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
        bool host_running = !Ended(host);
        if (host_running) kill(bgt, SIGKILL);
        int code = Wait(host, 60);
        if (host_running && code == 2) ++killed_while_running;
        ASSERT_TRUE(code == 0 || code == 2) << "round " << round << ": " << ReadFile(out);
    }
    RecordProperty("kills_while_running", killed_while_running);

    RunResult last = RunProgram({Bgthost(), "run", "--base", base, job}, scratch.Path("last.txt"));
    ASSERT_EQ(last.exit_code, 0) << last.out << ReadFile(base + "/logs/bgprocess.log");
    EXPECT_NE(last.out.find("job cons (consolidation): completed"), std::string::npos) << last.out;

    std::set<std::string> want;
    for (const std::string& f : p.files) want.insert(f.substr(p.root.size() + 1));
    for (const std::string& d : dests) {
        EXPECT_EQ(FilesBelow(d), want) << d;
        for (const std::string& f : p.files) EXPECT_TRUE(SameBytes(f, p.Copied(d, f))) << f;
        std::string manifest = NewestManifest(d, true);
        ASSERT_FALSE(manifest.empty()) << d;
        auto entries = ManifestEntries(manifest);
        EXPECT_EQ(entries.size(), want.size()) << manifest;
        for (const std::string& f : p.files) {
            auto e = entries.find(f.substr(p.root.size() + 1));
            ASSERT_NE(e, entries.end()) << f << " missing in " << manifest;
            EXPECT_EQ(e->second.digest, Digest("xxh64", f)) << f;
        }
        std::string out;
        EXPECT_EQ(Sh("xmllint --noout --nonet --schema " + Quote(SchemaDir() + "/ASCMHL.xsd") + " " + Quote(manifest),
                     &out),
                  0)
            << out;
    }
    // The last Init XML file of each sequence carries the digest of all its
    // frames, also when the job was resumed inside the sequence.
    std::vector<InitXml> init = InitXmlFiles(scratch.Path("project"));
    for (const Shot& s : p.shots) {
        const InitXml* newest = nullptr;
        for (const InitXml& x : init)
            if (x.shot == s.uuid) newest = &x;
        ASSERT_NE(newest, nullptr) << s.uuid;
        EXPECT_EQ(newest->checksum, DigestOfConcatenation("xxh64", s.frames)) << s.uuid;
    }
}

}  // namespace
