// Destinations on exFAT, mounted through FUSE from an image file: a file
// system that refuses hard links and the no-replace rename.  Jobs with ASC
// MHL and MHL v1.0 complete there through bgthost and the real LumethBGT,
// with copies, manifests, the chain file, v1.0 lists and Init XML files in
// place and passing the manifest checks; a job killed while it puts a file
// in place is resumed to completion, its own empty reservation cleared and
// nothing it did not make replaced.  The test skips only where the machine
// has no FUSE device; a missing exfat-fuse or exfatprogs fails it.
#include <gtest/gtest.h>

#include "../bgt_support/exfat_mount.h"
#include "../bgt_support/hold_call.h"
#include "consolidate_util.h"

namespace {

using namespace ct;
using bgtrig::ExfatMount;
using bgtrig::HoldCall;

// A camera card below `folder`/<name>: folders of files with upper-case names
// exFAT takes (its names compare without regard to case, so none differ by
// case only), hidden files among them, empty files, and a numbered frame
// run.  The card's files, absolute.
std::vector<std::string> MakeCard(const std::string& folder, const std::string& name, std::mt19937& rng) {
    static const char* const kFolders[] = {"DCIM/100CAM", "PRIVATE/M4ROOT/CLIP", "MISC", ""};
    static const char* const kExtensions[] = {".MOV", ".JPG", ".XML", ".DAT", ".WAV", ".BIN"};
    std::vector<std::string> files;
    std::set<std::string> taken;
    auto add = [&](const std::string& rel, size_t size) {
        if (!taken.insert(rel).second) return;
        files.push_back(folder + "/" + name + "/" + rel);
        RandomFile(files.back(), size, static_cast<uint32_t>(rng()));
    };
    const int count = 4 + static_cast<int>(rng() % 6);
    for (int i = 0; i < count; ++i) {
        std::string sub = kFolders[rng() % 4];
        std::string base;
        for (int n = 3 + static_cast<int>(rng() % 6); n > 0; --n) base += "ABCDEFGHJKLMNPQRSTUVWXYZ0123456789_"[rng() % 35];
        if (rng() % 5 == 0) base = "." + base;  // hidden
        size_t size = rng() % 8 == 0 ? 0 : 1 + rng() % 400000;
        add((sub.empty() ? "" : sub + "/") + base + kExtensions[rng() % 6], size);
    }
    add("MISC/EMPTY.DAT", 0);
    const int frames = 2 + static_cast<int>(rng() % 3);
    for (int f = 1; f <= frames; ++f) {
        char frame[64];
        snprintf(frame, sizeof frame, "DCIM/101SEQ/A001_%04d.DPX", f);
        add(frame, 1000 + rng() % 50000);
    }
    return files;
}

// Where bgthost consolidate copies a card file in `dest`: its path below the
// card's folder's parent.
std::string CopiedTo(const std::string& cards, const std::string& dest, const std::string& file) {
    return dest + file.substr(cards.size());
}

// Files of `folder` (and below) that hold nothing although what should be
// there does: a reservation or a manifest left empty.  Empty card files are
// in `expected_empty`.
std::vector<std::string> EmptyLeftOvers(const std::string& folder, const std::set<std::string>& expected_empty) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (it->is_regular_file(e) && fs::file_size(it->path(), e) == 0 && !expected_empty.count(it->path().string()))
            found.push_back(it->path().string());
    }
    return found;
}

// Hidden temporaries below `folder` (".kr-*.tmp", or ".<name>.<n>.tmp").
std::vector<std::string> Temporaries(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.size() > 4 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0)
            found.push_back(it->path().string());
    }
    return found;
}

struct Options {
    const char* name;
    std::vector<std::string> args;
    int destinations;
    bool ascmhl;
};

const Options kOptions[] = {
    {"ascmhl xxh64 verify", {"--checksum", "xxh64", "--verify", "--mhl", "ascmhl"}, 2, true},
    {"mhl md5", {"--checksum", "md5", "--mhl", "mhl"}, 1, false},
    {"ascmhl sha1, three destinations", {"--checksum", "sha1", "--mhl", "ascmhl"}, 3, true},
    {"mhl xxh64 verify", {"--checksum", "xxh64", "--verify", "--mhl", "mhl"}, 2, false},
};

// A scratch folder with an exFAT volume mounted in it; the test ends at the
// first assertion when the volume cannot be had.
class ExfatScratch {
public:
    explicit ExfatScratch(const std::string& tag)
        : scratch_(tag), mount_(scratch_.Path("exfat.img"), scratch_.Path("volume")) {}
    bool Ready() const { return mount_.Mounted(); }
    const std::string& Why() const { return mount_.Why(); }
    Scratch& scratch() { return scratch_; }
    std::string OnVolume(const std::string& leaf) const { return mount_.Folder() + "/" + leaf; }

private:
    Scratch scratch_;
    ExfatMount mount_;
};

std::vector<std::string> ConsolidateArgs(const std::string& card, const std::vector<std::string>& dests,
                                         const std::string& id, const std::string& base, const std::string& project,
                                         const Options& o) {
    std::vector<std::string> args = {Bgthost(), "consolidate", "--source", card, "--id", id, "--base", base,
                                     "--project", project};
    for (const std::string& d : dests) {
        args.push_back("--dest");
        args.push_back(d);
    }
    args.insert(args.end(), o.args.begin(), o.args.end());
    return args;
}

// The same card consolidated twice into the same exFAT destinations (the
// second job takes the first one's copies as its own: same bytes), with the
// project's Init XML folder on the volume too: both complete, every copy is
// its source, every manifest (each generation of the history, each v1.0
// list) passes the checks, and nothing is left empty or half-written.
TEST(ConsolidateExfat, JobsCompleteWithManifestsAndInitXml) {
    if (!ExfatMount::HasFuseDevice()) GTEST_SKIP() << "this machine has no FUSE device (/dev/fuse): no exFAT mount";
    const unsigned seed = TestSeed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (KORV_TEST_SEED repeats it)");
    std::mt19937 rng(seed);
    for (const Options& o : kOptions) {
        SCOPED_TRACE(o.name);
        ExfatScratch volume("exfat");
        ASSERT_TRUE(volume.Ready()) << volume.Why();
        Scratch& scratch = volume.scratch();
        const std::string cards = scratch.Path("cards");
        const std::string card = "CARD" + std::to_string(rng() % 100);
        std::vector<std::string> files = MakeCard(cards, card, rng);
        std::vector<std::string> dests;
        for (int k = 0; k < o.destinations; ++k) dests.push_back(volume.OnVolume("SHUTTLE" + std::to_string(k + 1)));
        MakeFolders(dests);
        const std::string base = scratch.Path("base"), project = volume.OnVolume("PROJECT");

        for (const char* id : {"first", "second"}) {
            RunResult run = RunProgram(ConsolidateArgs(cards + "/" + card, dests, id, base, project, o),
                                       scratch.Path(std::string(id) + ".txt"));
            ASSERT_EQ(run.exit_code, 0) << run.out << ReadFile(base + "/logs/bgprocess.log");
        }
        std::set<std::string> empty_sources, want;
        for (const std::string& f : files) {
            want.insert(f.substr(cards.size() + 1));
            if (fs::file_size(f) == 0) empty_sources.insert(f);
        }
        for (const std::string& d : dests) {
            SCOPED_TRACE(d);
            EXPECT_EQ(FilesBelow(d, true), want);
            std::set<std::string> expected_empty;
            for (const std::string& f : files) {
                EXPECT_TRUE(SameBytes(f, CopiedTo(cards, d, f))) << f;
                if (empty_sources.count(f)) expected_empty.insert(CopiedTo(cards, d, f));
            }
            for (const std::string& fault : ManifestFaults(d)) ADD_FAILURE() << fault;
            EXPECT_EQ(EmptyLeftOvers(d, expected_empty), std::vector<std::string>());
            EXPECT_EQ(Temporaries(d), std::vector<std::string>());
            // Two lists: one per job (a v1.0 list of the same second gets "_2").
            std::vector<std::string> manifests = AllManifests(d);
            EXPECT_EQ(manifests.size(), 2u);
            if (o.ascmhl) {
                // The chain names both generations.
                std::string chain = ReadFile(d + "/ascmhl/ascmhl_chain.xml");
                for (const std::string& m : manifests)
                    EXPECT_NE(chain.find("<path>" + fs::path(m).filename().string() + "</path>"), std::string::npos)
                        << m << " is not in the chain:\n"
                        << chain;
            }
        }
        // The Init XML files are complete documents, each under its own number.
        std::vector<InitXml> init = InitXmlFiles(project);
        EXPECT_FALSE(init.empty());
        for (const InitXml& x : init) {
            std::string out;
            EXPECT_EQ(Sh("xmllint --noout --nonet " + Quote(x.file), &out), 0) << x.file << ": " << out;
            EXPECT_FALSE(x.checksum.empty()) << x.file;
        }
        EXPECT_EQ(EmptyLeftOvers(project, {}), std::vector<std::string>());
        EXPECT_EQ(Temporaries(project), std::vector<std::string>());
    }
}

// Where a job is killed while it puts a file in place on exFAT.
enum class Moment { Copy, Manifest, InitXml };
struct CrashCase {
    const char* name;
    Moment moment;
    const Options* options;
};

// The job killed (SIGKILL) at the moment it renames a finished file over the
// empty name it reserved: a copy, a manifest or an Init XML file.  The
// reservation is there, empty; a file someone else puts at a name the job
// has not reached yet fails the resume and stays as it was; once it is gone
// the job resumes to completion, and no empty name, temporary or partial
// manifest is left.
TEST(ConsolidateExfat, AJobKilledWhilePlacingAFileResumesToCompletion) {
    if (!ExfatMount::HasFuseDevice()) GTEST_SKIP() << "this machine has no FUSE device (/dev/fuse): no exFAT mount";
    const unsigned seed = TestSeed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (KORV_TEST_SEED repeats it)");
    std::mt19937 rng(seed);
    const CrashCase cases[] = {
        {"copy, ascmhl", Moment::Copy, &kOptions[0]},
        {"copy, mhl", Moment::Copy, &kOptions[1]},
        {"manifest, ascmhl", Moment::Manifest, &kOptions[2]},
        {"manifest, mhl", Moment::Manifest, &kOptions[3]},
        {"init xml", Moment::InitXml, &kOptions[0]},
    };
    for (const CrashCase& c : cases) {
        const Options& o = *c.options;
        SCOPED_TRACE(c.name);
        ExfatScratch volume("exfatcrash");
        ASSERT_TRUE(volume.Ready()) << volume.Why();
        Scratch& scratch = volume.scratch();
        const std::string cards = scratch.Path("cards");
        std::vector<std::string> files = MakeCard(cards, "NO_NAME", rng);
        std::vector<std::string> dests;
        for (int k = 0; k < o.destinations; ++k) dests.push_back(volume.OnVolume("SHUTTLE" + std::to_string(k + 1)));
        MakeFolders(dests);
        const std::string base = scratch.Path("base"), project = volume.OnVolume("PROJECT");

        // The file whose placement is held: a non-empty card file, a list
        // (the card holds no ".mhl" name) or an Init XML file (card names
        // are upper case).
        std::vector<std::string> nonempty;
        for (const std::string& f : files)
            if (fs::file_size(f) > 0 && fs::path(f).filename().string()[0] != '.') nonempty.push_back(f);
        const std::string held_file = nonempty[rng() % nonempty.size()];
        const std::string target = c.moment == Moment::Copy       ? fs::path(held_file).filename().string()
                                   : c.moment == Moment::Manifest ? std::string(".mhl")
                                                                  : std::string("init");
        HoldCall hold(scratch.Path("hold"), "renameat", target);
        const std::string out = scratch.Path("killed.txt");
        pid_t host = Spawn(ConsolidateArgs(cards + "/NO_NAME", dests, "crash", base, project, o), out,
                           hold.Environment());
        pid_t held = hold.WaitHeld([&] { return !Ended(host); });
        ASSERT_GT(held, 0) << ReadFile(out) << ReadFile(base + "/logs/bgprocess.log");

        // The name is reserved: there, empty, before the file takes it.
        std::vector<std::string> reserved;
        if (c.moment == Moment::Copy) {
            reserved.push_back(CopiedTo(cards, dests[0], held_file));
        } else {
            for (const std::string& d : c.moment == Moment::InitXml ? std::vector<std::string>{project} : dests)
                for (const std::string& e : EmptyLeftOvers(d, {}))
                    if (e.find(target) != std::string::npos) reserved.push_back(e);
        }
        ASSERT_EQ(reserved.size(), 1u) << "not one empty reserved name: " << ::testing::PrintToString(reserved);
        std::error_code ec;
        EXPECT_EQ(fs::file_size(reserved[0], ec), 0u) << reserved[0] << " is not reserved: " << ec.message();
        kill(held, SIGKILL);
        EXPECT_EQ(Wait(host, 120), 2) << ReadFile(out);

        // Someone else's file at a copy's name the job has not reached.
        std::string foreign;
        for (const std::string& f : nonempty) {
            std::string there = CopiedTo(cards, dests.back(), f);
            if (f != held_file && !fs::exists(there)) foreign = there;
        }
        if (!foreign.empty()) {
            WriteFile(foreign, "someone else's file");
            RunResult refused = RunProgram({Bgthost(), "run", "--base", base, "--resume", "crash"},
                                           scratch.Path("refused.txt"));
            EXPECT_EQ(refused.exit_code, 4) << refused.out;
            EXPECT_NE(refused.out.find("Destination file already exists"), std::string::npos) << refused.out;
            EXPECT_EQ(ReadFile(foreign), "someone else's file");
            fs::remove(foreign);
        }
        RunResult resumed = RunProgram({Bgthost(), "run", "--base", base, "--resume", "crash"},
                                       scratch.Path("resumed.txt"));
        ASSERT_EQ(resumed.exit_code, 0) << resumed.out << ReadFile(base + "/logs/bgprocess.log");

        for (const std::string& d : dests) {
            SCOPED_TRACE(d);
            std::set<std::string> expected_empty;
            for (const std::string& f : files) {
                EXPECT_TRUE(SameBytes(f, CopiedTo(cards, d, f))) << f;
                if (fs::file_size(f) == 0) expected_empty.insert(CopiedTo(cards, d, f));
            }
            for (const std::string& fault : ManifestFaults(d)) ADD_FAILURE() << fault;
            EXPECT_EQ(EmptyLeftOvers(d, expected_empty), std::vector<std::string>());
            EXPECT_EQ(Temporaries(d), std::vector<std::string>());
            EXPECT_FALSE(AllManifests(d).empty());
        }
        EXPECT_EQ(EmptyLeftOvers(project, {}), std::vector<std::string>());
        EXPECT_EQ(Temporaries(project), std::vector<std::string>());
    }
}

}  // namespace
