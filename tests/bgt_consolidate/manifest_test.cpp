// The manifests a consolidation promises, through bgthost and the real
// LumethBGT: entries that cannot be kept, entries lost between runs, a
// destination too full for its manifest or chain file, files left out by
// skip whose bytes differ from their source, and a manifest asked without a
// digest to list.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <regex>

#include "consolidate_util.h"
#include "project.h"

namespace {

using namespace ct;

std::string StatusOf(const std::string& base, const std::string& id) {
    return ReadFile(base + "/Jobs/" + id + ".stat");
}

// Every source file is listed in the newest manifest of `dest` with the
// digest of its bytes (`kind` as md5sum, sha1sum or xxhsum name it).
void ExpectListsEveryFile(const Project& p, const std::string& dest, const std::string& kind, bool ascmhl) {
    std::string manifest = NewestManifest(dest, ascmhl);
    ASSERT_FALSE(manifest.empty()) << "no manifest in " << dest;
    auto entries = ManifestEntries(manifest);
    EXPECT_EQ(entries.size(), p.files.size()) << manifest;
    for (const std::string& f : p.files) {
        auto e = entries.find(f.substr(p.root.size() + 1));
        ASSERT_NE(e, entries.end()) << f << " missing in " << manifest;
        EXPECT_EQ(e->second.digest, Digest(kind, f)) << f;
    }
    if (ascmhl) {
        std::string out;
        EXPECT_EQ(Sh("xmllint --noout --nonet --schema " + Quote(SchemaDir() + "/ASCMHL.xsd") + " " + Quote(manifest),
                     &out),
                  0)
            << out;
    }
}

// A project, destination folders d1 and d2, and the host's folder, with a
// consolidation job "cons" of the project to both, asking `digests`, written
// to in/cons.job.
struct TwoDestinationJob {
    Project p;
    std::vector<std::string> dests;
    std::string base, job;
};

TwoDestinationJob MakeTwoDestinationJob(const Scratch& scratch, const std::string& digests) {
    TwoDestinationJob t{MakeProject(scratch.Dir()), MakeFolders({scratch.Path("d1"), scratch.Path("d2")}),
                        scratch.Path("base"), scratch.Path("in/cons.job")};
    WriteFile(t.job, ConsolidationJobXml(t.p.root, scratch.Path("project"), digests, t.dests, t.p.shots));
    return t;
}

// Kept entries that cannot be written fail the job before it moves on; a
// resume once they can be written lists every file.
TEST(ConsolidateManifest, EntriesThatCannotBeKeptFailTheJob) {
    Scratch scratch("keepfail");
    auto [p, dests, base, job] = MakeTwoDestinationJob(scratch, "md5,ascmhl");
    // The journal's name is taken by a folder.
    fs::create_directories(base + "/Jobs/cons.entries");

    RunResult run = RunProgram({Bgthost(), "run", "--base", base, job}, scratch.Path("run1.txt"));
    EXPECT_EQ(run.exit_code, 4) << run.out;
    EXPECT_NE(run.out.find("job cons (consolidation): error"), std::string::npos) << run.out;
    std::string log = ReadFile(base + "/logs/bgprocess.log");
    EXPECT_NE(log.find("Failed to keep the manifest entries of job <cons>"), std::string::npos) << log;
    EXPECT_EQ(log.find("Consolidation job completed successfully"), std::string::npos) << log;
    // It stopped at the first file.
    EXPECT_NE(log.find("Failed to copy file <" + p.shots[0].frames[0] + ">"), std::string::npos) << log;
    EXPECT_NE(StatusOf(base, "cons").find("status=\"error\""), std::string::npos);
    for (const std::string& d : dests) {
        EXPECT_TRUE(NewestManifest(d, true).empty()) << d;
        EXPECT_FALSE(fs::exists(p.Copied(d, p.shots[0].frames[1]))) << d;
    }

    fs::remove(base + "/Jobs/cons.entries");
    RunResult again = RunProgram({Bgthost(), "run", "--base", base, "--resume", "cons"}, scratch.Path("run2.txt"));
    ASSERT_EQ(again.exit_code, 0) << again.out << ReadFile(base + "/logs/bgprocess.log");
    for (const std::string& d : dests) ExpectListsEveryFile(p, d, "md5", true);
}

// Entries kept by an earlier run that are lost (a record spoiled) are found
// missing before the job is reported complete: the job fails at the first
// file without one, and a resume from there lists every file.
TEST(ConsolidateManifest, LostEntriesAreFoundBeforeTheJobCompletes) {
    Scratch scratch("lost");
    auto [p, dests, base, job] = MakeTwoDestinationJob(scratch, "xxh64,secure,ascmhl");

    // The first run stops at the clip (a verification failure), with the
    // entries of the frames and files before it kept.
    const std::string bad = p.shots[1].frames[0];
    RunResult run = RunProgram({Bgthost(), "run", "--base", base, job}, scratch.Path("run1.txt"),
                               {std::string(bgtrig::kFaultCorrupt) + "=" + fs::path(bad).filename().string()});
    ASSERT_EQ(run.exit_code, 4) << run.out;

    // A record of the kept entries is spoiled (its check no longer matches).
    std::mt19937 rng(static_cast<unsigned>(p.files.size()));
    std::string kept_path = base + "/Jobs/cons.entries";
    std::string kept = ReadFile(kept_path);
    std::vector<size_t> starts;
    for (size_t at = kept.find('\n'); at != std::string::npos && at + 1 < kept.size(); at = kept.find('\n', at + 1))
        starts.push_back(at + 1);
    ASSERT_GE(starts.size(), 3u) << kept;
    size_t spoiled = starts[rng() % (starts.size() - 1)];  // never the last: that one may be the failed file's
    kept[spoiled] = kept[spoiled] == '9' ? '8' : '9';
    WriteFile(kept_path, kept);

    RunResult second = RunProgram({Bgthost(), "run", "--base", base, "--resume", "cons"}, scratch.Path("run2.txt"));
    std::string log = ReadFile(base + "/logs/bgprocess.log");
    EXPECT_EQ(second.exit_code, 4) << second.out << log;
    EXPECT_EQ(log.find("Consolidation job completed successfully"), std::string::npos) << log;
    EXPECT_NE(log.find("Manifest entry is missing for file <"), std::string::npos) << log;
    for (const std::string& d : dests) EXPECT_TRUE(NewestManifest(d, true).empty()) << d;

    RunResult third = RunProgram({Bgthost(), "run", "--base", base, "--resume", "cons"}, scratch.Path("run3.txt"));
    ASSERT_EQ(third.exit_code, 0) << third.out << ReadFile(base + "/logs/bgprocess.log");
    for (const std::string& d : dests) ExpectListsEveryFile(p, d, "xxh64", true);
}

// A tmpfs of a given size mounted on a folder for the length of a test.
class SmallVolume {
public:
    SmallVolume(const std::string& folder, size_t bytes) : folder_(folder) {
        fs::create_directories(folder);
        std::string options = "size=" + std::to_string(bytes);
        mounted_ = mount("none", folder.c_str(), "tmpfs", 0, options.c_str()) == 0;
        error_ = errno;
    }
    ~SmallVolume() {
        if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mounted_; }
    std::string Error() const { return strerror(error_); }
    bool Resize(size_t bytes) {
        std::string options = "size=" + std::to_string(bytes);
        return mount("none", folder_.c_str(), "tmpfs", MS_REMOUNT, options.c_str()) == 0;
    }

private:
    std::string folder_;
    bool mounted_ = false;
    int error_ = 0;
};

// A destination that holds the copies but not the manifest (or not the
// chain file beside it) fails the job, naming the destination; no manifest
// is left there, and a resume once there is room writes it.
TEST(ConsolidateManifest, ADestinationWithoutRoomForTheManifestFailsTheJob) {
    struct Case {
        const char* mhl;
        size_t free_bytes;  // left on the volume once the copies are there
    };
    const Case cases[] = {{"ascmhl", 0}, {"mhl", 0}, {"ascmhl", 4096}};
    std::mt19937 rng(20261213);
    for (const Case& c : cases) {
        const bool ascmhl = std::string(c.mhl) == "ascmhl";
        SCOPED_TRACE(std::string(c.mhl) + " with " + std::to_string(c.free_bytes) + " bytes to spare");
        Scratch scratch("full");
        // Files whose pages fill the volume but for `free_bytes`.
        const size_t volume = 4u << 20;
        Project p;
        p.root = scratch.Path("media");
        Shot shot{"s", {}, {}, {}};
        size_t count = 2 + rng() % 4, left = volume - c.free_bytes;
        for (size_t i = 0; i < count; ++i) {
            size_t pages = left / 4096;
            size_t size = i + 1 == count ? left : 4096 * (1 + rng() % (pages / (count - i)));
            std::string f = p.root + "/Day1/clip" + std::to_string(i) + ".mov";
            RandomFile(f, size, static_cast<uint32_t>(rng()));
            shot.sidecars.push_back(f);
            p.files.push_back(f);
            left -= size;
        }
        p.shots = {shot};
        std::string d1 = scratch.Path("d1"), d2 = scratch.Path("d2");
        fs::create_directories(d1);
        SmallVolume small(d2, volume);
        ASSERT_TRUE(small.Mounted()) << "this test mounts a tmpfs and needs to run as root: " << small.Error();
        std::string base = scratch.Path("base");
        std::string job = scratch.Path("in/cons.job");
        WriteFile(job, ConsolidationJobXml(p.root, scratch.Path("project"), std::string("sha1,") + c.mhl, {d1, d2},
                                           p.shots));

        RunResult run = RunProgram({Bgthost(), "run", "--base", base, job}, scratch.Path("run1.txt"));
        std::string log = ReadFile(base + "/logs/bgprocess.log");
        EXPECT_EQ(run.exit_code, 4) << run.out << log;
        EXPECT_NE(run.out.find("job cons (consolidation): error"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("Failed to write MHL file into " + d2), std::string::npos) << run.out;
        EXPECT_EQ(log.find("Consolidation job completed successfully"), std::string::npos) << log;
        EXPECT_NE(StatusOf(base, "cons").find("status=\"error\""), std::string::npos);
        EXPECT_TRUE(NewestManifest(d2, ascmhl).empty()) << "a manifest in " << d2;
        for (const std::string& f : p.files) EXPECT_TRUE(SameBytes(f, p.Copied(d2, f))) << f;

        ASSERT_TRUE(small.Resize(volume * 4));
        RunResult again = RunProgram({Bgthost(), "run", "--base", base, "--resume", "cons"}, scratch.Path("run2.txt"));
        ASSERT_EQ(again.exit_code, 0) << again.out << ReadFile(base + "/logs/bgprocess.log");
        for (const std::string& d : {d1, d2}) ExpectListsEveryFile(p, d, "sha1", ascmhl);
        if (ascmhl) {
            std::string chain = ReadFile(d2 + "/ascmhl/ascmhl_chain.xml");
            EXPECT_NE(chain.find(fs::path(NewestManifest(d2, true)).filename().string()), std::string::npos) << chain;
        }
    }
}

// A manifest asked of bgthost consolidate without a digest to list is
// refused up front.
TEST(ConsolidateManifest, BgthostRefusesAManifestWithoutAChecksum) {
    Scratch scratch("nodigest");
    Project p = MakeProject(scratch.Dir());
    std::string d1 = scratch.Path("d1");
    fs::create_directories(d1);
    for (const char* verify : {"", "--verify"}) {
        std::vector<std::string> args = {Bgthost(), "consolidate", "--source", p.root + "/Day1", "--dest", d1,
                                         "--mhl", "ascmhl", "--base", scratch.Path("base")};
        if (*verify) args.push_back(verify);
        RunResult run = RunProgram(args, scratch.Path("run.txt"));
        EXPECT_EQ(run.exit_code, 1) << run.out;
        EXPECT_NE(run.out.find("--mhl needs --checksum"), std::string::npos) << run.out;
        EXPECT_EQ(FilesBelow(d1), std::set<std::string>());
    }
}

// A file left out by skip is listed with the digest of the bytes in that
// destination; with verification a file there that differs from its source
// fails the job, naming it, and stays as it was.
TEST(ConsolidateManifest, SkippedFilesAreListedWithTheirOwnDigest) {
    struct Case {
        const char* checksum;
        bool verify;
        const char* mhl;
        bool first_too;  // destination 1 holds a true copy, so nothing is copied
    };
    const Case cases[] = {
        {"md5", false, "ascmhl", false}, {"xxh64", false, "mhl", true},   {"sha1", false, "ascmhl", true},
        {"sha1", true, "ascmhl", false}, {"md5", true, "mhl", true},      {"xxh64", true, "ascmhl", true},
    };
    std::mt19937 rng(77);
    for (const Case& c : cases) {
        const bool ascmhl = std::string(c.mhl) == "ascmhl";
        SCOPED_TRACE(std::string(c.checksum) + (c.verify ? "+verify " : " ") + c.mhl + (c.first_too ? " both" : ""));
        Scratch scratch("skip");
        Project p = MakeProject(scratch.Dir());
        std::vector<std::string> dests = MakeFolders({scratch.Path("d1"), scratch.Path("d2")});
        // One file of the same size but other bytes is in d2 already.
        std::vector<std::string> nonempty;
        for (const std::string& f : p.files)
            if (fs::file_size(f) > 0) nonempty.push_back(f);
        const std::string odd = nonempty[rng() % nonempty.size()];
        size_t size = fs::file_size(odd);
        std::string other = ReadFile(odd);
        other[rng() % size] ^= 0x5A;
        WriteFile(p.Copied(dests[1], odd), other);
        if (c.first_too) WriteFile(p.Copied(dests[0], odd), ReadFile(odd));
        std::string base = scratch.Path("base");
        std::string job = scratch.Path("in/cons.job");
        std::string options = std::string(c.checksum) + (c.verify ? ",secure," : ",") + c.mhl + ",skip";
        WriteFile(job, ConsolidationJobXml(p.root, scratch.Path("project"), options, dests, p.shots));

        RunResult run = RunProgram({Bgthost(), "run", "--base", base, job}, scratch.Path("run.txt"));
        std::string log = ReadFile(base + "/logs/bgprocess.log");
        EXPECT_EQ(ReadFile(p.Copied(dests[1], odd)), other) << "the skipped file was touched";
        if (c.verify) {
            EXPECT_EQ(run.exit_code, 4) << run.out << log;
            EXPECT_NE(run.out.find(p.Copied(dests[1], odd)), std::string::npos) << run.out;
            EXPECT_NE(log.find("Failed to copy file <" + odd + ">"), std::string::npos) << log;
            EXPECT_NE(StatusOf(base, "cons").find("code=\"2\""), std::string::npos);
            for (const std::string& d : dests) EXPECT_TRUE(NewestManifest(d, ascmhl).empty()) << d;
            continue;
        }
        ASSERT_EQ(run.exit_code, 0) << run.out << log;
        for (size_t k = 0; k < dests.size(); ++k) {
            std::string manifest = NewestManifest(dests[k], ascmhl);
            ASSERT_FALSE(manifest.empty()) << dests[k];
            auto entries = ManifestEntries(manifest);
            EXPECT_EQ(entries.size(), p.files.size()) << manifest;
            for (const std::string& f : p.files) {
                auto e = entries.find(f.substr(p.root.size() + 1));
                ASSERT_NE(e, entries.end()) << f;
                EXPECT_EQ(e->second.digest, Digest(c.checksum, p.Copied(dests[k], f))) << f << " in " << manifest;
            }
            if (ascmhl) {
                std::string out;
                EXPECT_EQ(Sh("xmllint --noout --nonet --schema " + Quote(SchemaDir() + "/ASCMHL.xsd") + " " +
                                 Quote(manifest),
                             &out),
                          0)
                    << out;
            }
        }
    }
}

// On this system '\' is an ordinary character of a file name (cards written
// elsewhere carry them): such a file is copied under its own name and listed
// under it, and the manifests name only files that are there.
TEST(ConsolidateManifest, NamesWithBackslashesAreListedAsTheyAre) {
    const struct {
        const char* name;
        std::vector<std::string> args;
        bool ascmhl;
    } rows[] = {
        {"xxh64 ascmhl", {"--checksum", "xxh64", "--mhl", "ascmhl"}, true},
        {"md5 mhl", {"--checksum", "md5", "--mhl", "mhl"}, false},
        {"sha1 verify ascmhl", {"--checksum", "sha1", "--verify", "--mhl", "ascmhl"}, true},
    };
    uint32_t seed = 4302;
    for (const auto& row : rows) {
        ++seed;
        SCOPED_TRACE(std::string(row.name) + ", seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        Scratch scratch("bslash");
        std::string card = scratch.Path("card");
        // The example, and names with a backslash at the start, the end,
        // doubled or in a folder's name.
        std::vector<std::string> names = {"B/back\\slash.mov"};
        const char alphabet[] = "abcxyz019_";
        for (int i = 0; i < 6; ++i) {
            std::string rel;
            int components = 1 + static_cast<int>(rng() % 3);
            for (int c = 0; c < components; ++c) {
                std::string part;
                int length = 1 + static_cast<int>(rng() % 8);
                for (int k = 0; k < length; ++k) part += alphabet[rng() % (sizeof alphabet - 1)];
                int slashes = 1 + static_cast<int>(rng() % 2);
                part.insert(rng() % (part.size() + 1), std::string(static_cast<size_t>(slashes), '\\'));
                rel += (c ? "/" : "") + part;
            }
            names.push_back(rel + ".mov");
        }
        std::set<std::string> want;
        for (const std::string& n : names) {
            RandomFile(card + "/" + n, 1000 + rng() % 50000, static_cast<uint32_t>(rng()));
            want.insert("card/" + n);
        }
        std::string dest = MakeFolders({scratch.Path("shuttle")})[0];
        std::vector<std::string> args = {Bgthost(), "consolidate", "--source", card, "--dest", dest, "--id", "bs",
                                         "--base", scratch.Path("base"), "--project", scratch.Path("project")};
        args.insert(args.end(), row.args.begin(), row.args.end());
        RunResult run = RunProgram(args, scratch.Path("run.txt"));
        ASSERT_EQ(run.exit_code, 0) << run.out << ReadFile(scratch.Path("base/logs/bgprocess.log"));
        EXPECT_EQ(FilesBelow(dest, true), want);
        for (const std::string& rel : want) EXPECT_TRUE(SameBytes(scratch.Path(rel), dest + "/" + rel)) << rel;
        std::set<std::string> listed;
        for (const auto& entry : ManifestEntries(NewestManifest(dest, row.ascmhl))) listed.insert(entry.first);
        EXPECT_EQ(listed, want);
        for (const std::string& fault : ManifestFaults(dest)) ADD_FAILURE() << fault;
    }
}

// A source or root whose name goes on with a backslash lies beside the root,
// not below it: its copy stays inside the destination folder (or, for a
// backup, the file is refused), and nothing is written beside that folder.
TEST(ConsolidateManifest, ABackslashAfterTheRootDoesNotLeaveTheDestination) {
    for (bool backup : {false, true}) {
        SCOPED_TRACE(backup ? "backup" : "consolidation");
        Scratch scratch("bsroot");
        std::string root = scratch.Path("media");
        std::string inside = root + "/Day1/clip.mov", beside = root + "\\side.mov";
        RandomFile(inside, 20000, 1);
        RandomFile(beside, 30000, 2);
        std::string dest = MakeFolders({scratch.Path("d1")})[0];
        std::string job = scratch.Path("in/bs.job");
        if (backup)
            WriteFile(job, BackupJobXml(root, "md5,mhl", {dest}, {inside, beside}));
        else
            WriteFile(job, ConsolidationJobXml(root, scratch.Path("project"), "md5,mhl", {dest},
                                               {Shot{"s", {}, {}, {inside, beside}}}));
        RunResult run = RunProgram({Bgthost(), "run", "--base", scratch.Path("base"), job}, scratch.Path("run.txt"));
        std::string log = ReadFile(scratch.Path("base/logs/bgprocess.log"));
        for (const auto& entry : fs::directory_iterator(scratch.Dir())) {
            std::string name = entry.path().filename().string();
            EXPECT_TRUE(name.rfind("d1", 0) != 0 || name == "d1") << name << " was written beside " << dest;
        }
        EXPECT_TRUE(SameBytes(inside, dest + "/Day1/clip.mov"));
        if (backup) {
            // The file does not lie in the backup source.
            EXPECT_EQ(run.exit_code, 4) << run.out << log;
            EXPECT_NE(log.find("Failed to copy file <" + beside + ">"), std::string::npos) << log;
        } else {
            // Beside the root, it keeps its path without the first folder.
            EXPECT_EQ(run.exit_code, 0) << run.out << log;
            std::string copy = dest + beside.substr(beside.find('/', 1));
            EXPECT_TRUE(SameBytes(beside, copy)) << copy;
            for (const std::string& fault : ManifestFaults(dest)) ADD_FAILURE() << fault;
        }
    }
}

// The MHL v1.0 list is named by the second its job ended in.  When a list
// of that name is there already (another job into the same destination
// ended in the same second), the new one takes the first free name with
// "_2", "_3", ... before ".mhl", and the other list stays as it was.
TEST(ConsolidateManifest, MhlV1ListsOfOneSecondAreAllKept) {
    const struct {
        const char* name;
        int taken;  // names taken for every second: the plain one, "_2", ...
        int jobs;   // jobs run at once into the destination
    } cases[] = {{"one job, name taken", 1, 1}, {"one job, two names taken", 2, 1}, {"two jobs at once", 1, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch("v1");
        std::string dest = MakeFolders({scratch.Path("shuttle")})[0];
        // Lists of every second from now on, for longer than the jobs take.
        std::map<std::string, std::string> earlier;
        time_t now = time(nullptr);
        for (time_t t = now - 2; t < now + 600; ++t) {
            struct tm tm;
            gmtime_r(&t, &tm);
            char stamp[32];
            strftime(stamp, sizeof stamp, "%Y-%m-%d_%H%M%S", &tm);
            for (int k = 1; k <= c.taken; ++k) {
                std::string name = "shuttle_" + std::string(stamp) + (k > 1 ? "_" + std::to_string(k) : "") + ".mhl";
                earlier[name] = "an earlier list " + name;
                WriteFile(dest + "/" + name, earlier[name]);
            }
        }
        std::vector<std::string> args = {Bgthost(), "run", "--base", scratch.Path("base")};
        std::vector<std::vector<std::string>> card_files(static_cast<size_t>(c.jobs));
        for (int j = 0; j < c.jobs; ++j) {
            std::string card = scratch.Path("card" + std::to_string(j));
            for (int i = 0; i < 3; ++i) {
                card_files[j].push_back(card + "/DCIM/clip" + std::to_string(i) + ".mov");
                RandomFile(card_files[j].back(), 4000 + 100 * i, static_cast<uint32_t>(10 * j + i));
            }
            std::string job = scratch.Path("in/card" + std::to_string(j) + ".job");
            WriteFile(job, BackupJobXml(scratch.Dir(), "md5,mhl", {dest}, card_files[j]));
            args.push_back(job);
        }
        RunResult run = RunProgram(args, scratch.Path("run.txt"));
        ASSERT_EQ(run.exit_code, 0) << run.out << ReadFile(scratch.Path("base/logs/bgprocess.log"));
        std::vector<std::string> added;
        for (const auto& entry : fs::directory_iterator(dest)) {
            std::string name = entry.path().filename().string();
            if (entry.path().extension() != ".mhl") continue;
            auto was = earlier.find(name);
            if (was == earlier.end()) added.push_back(entry.path().string());
            else EXPECT_EQ(ReadFile(entry.path().string()), was->second) << name << " was replaced";
        }
        EXPECT_EQ(earlier.size() + added.size(), AllManifests(dest).size());
        ASSERT_EQ(added.size(), static_cast<size_t>(c.jobs)) << run.out;
        std::set<std::string> listed_sets;
        for (const std::string& list : added) {
            EXPECT_TRUE(std::regex_match(fs::path(list).filename().string(),
                                         std::regex("shuttle_\\d{4}-\\d\\d-\\d\\d_\\d{6}_\\d+\\.mhl")))
                << list;
            std::string set;
            for (const auto& [rel, e] : ManifestEntries(list)) {
                set += rel + " ";
                EXPECT_EQ(e.digest, Digest("md5", dest + "/" + rel)) << rel;
            }
            listed_sets.insert(set);
        }
        std::set<std::string> want_sets;
        for (const auto& files : card_files) {
            std::string set;
            for (const std::string& f : files) set += f.substr(scratch.Dir().size() + 1) + " ";
            want_sets.insert(set);
        }
        EXPECT_EQ(listed_sets, want_sets);
    }
}

}  // namespace
