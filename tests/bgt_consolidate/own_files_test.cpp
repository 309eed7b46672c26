// What is a job's own in the folders it shares, through bgthost and the real
// LumethBGT: a clean-up removes only the temporaries its own job left (a card
// file named like one survives another job's clean-up; a chain temporary a
// kill left is gone after the resume); a pipe, socket or device at a
// destination path fails that file at once instead of holding the job; and
// bgthost names the job's own media hash lists only.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "../bgt_support/hold_call.h"
#include "consolidate_util.h"

namespace {

using namespace ct;
using bgtrig::HoldCall;

std::vector<std::string> ConsolidateArgs(const std::string& card, const std::string& dest, const std::string& id,
                                         const std::string& base, const std::vector<std::string>& options) {
    std::vector<std::string> args = {Bgthost(), "consolidate", "--source", card, "--dest", dest, "--id", id,
                                     "--base", base};
    args.insert(args.end(), options.begin(), options.end());
    return args;
}

// Hidden temporaries in `folder` (not below it).
std::vector<std::string> TemporariesIn(const std::string& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        if (name.size() > 4 && name[0] == '.' && name.compare(name.size() - 4, 4, ".tmp") == 0)
            found.push_back(name);
    }
    return found;
}

// A card file named like a temporary (".kr-" ... ".tmp"), of any form:
// untagged, tagged as a job's, or anything between.
std::string TemporaryLikeName(std::mt19937& rng) {
    auto hex = [&](int n) {
        std::string s;
        while (n-- > 0) s += "0123456789abcdef"[rng() % 16];
        return s;
    };
    switch (rng() % 4) {
        case 0: return ".kr-" + hex(16) + ".tmp";
        case 1: return ".kr-" + hex(16) + "-" + hex(16) + ".tmp";
        case 2: return ".kr-" + hex(static_cast<int>(rng() % 33)) + "-" + hex(static_cast<int>(rng() % 20)) + ".tmp";
        default: {
            std::string s = ".kr-";
            for (int n = static_cast<int>(rng() % 12); n > 0; --n) s += "abcXYZ019 _.-"[rng() % 13];
            return s + ".tmp";
        }
    }
}

// Two cards of one name whose files share a folder in the shuttle: the
// first carries files named like temporaries.  The second job's clean-up of
// that folder leaves them: they are the first job's copies, which its
// manifest lists.
TEST(ConsolidateOwnFiles, ACardFileNamedLikeATemporarySurvivesAnotherJobsCleanUp) {
    const std::vector<std::vector<std::string>> rows = {
        {"--checksum", "xxh64", "--mhl", "ascmhl"},
        {"--checksum", "md5", "--verify", "--mhl", "mhl"},
        {},
    };
    const unsigned seed = TestSeed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (KORV_TEST_SEED repeats it)");
    std::mt19937 rng(seed);
    for (const std::vector<std::string>& options : rows) {
        Scratch scratch("krname");
        const std::string shuttle = MakeFolders({scratch.Path("shuttle")})[0], base = scratch.Path("base");
        const std::string folder = "/NO_NAME/DCIM/100CAM/";
        std::vector<std::string> named;
        for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) {
            std::string name = TemporaryLikeName(rng);
            if (std::find(named.begin(), named.end(), name) != named.end()) continue;
            named.push_back(name);
            RandomFile(scratch.Path("card1") + folder + name, 1 + rng() % 100000, static_cast<uint32_t>(rng()));
        }
        RandomFile(scratch.Path("card1") + folder + "IMG_0001.JPG", 5000, static_cast<uint32_t>(rng()));
        RandomFile(scratch.Path("card2") + folder + "IMG_0002.JPG", 7000, static_cast<uint32_t>(rng()));

        RunResult first = RunProgram(ConsolidateArgs(scratch.Path("card1/NO_NAME"), shuttle, "first", base, options),
                                     scratch.Path("first.txt"));
        ASSERT_EQ(first.exit_code, 0) << first.out;
        RunResult second = RunProgram(ConsolidateArgs(scratch.Path("card2/NO_NAME"), shuttle, "second", base, options),
                                      scratch.Path("second.txt"));
        EXPECT_EQ(second.exit_code, 0) << second.out;
        for (const std::string& name : named)
            EXPECT_TRUE(SameBytes(scratch.Path("card1") + folder + name, shuttle + folder + name))
                << name << " was lost:\n"
                << ReadFile(base + "/logs/bgprocess.log");
        for (const std::string& fault : ManifestFaults(shuttle)) ADD_FAILURE() << fault;
    }
}

// The background process killed (SIGKILL) while it writes the ASC MHL chain
// file of one of its destinations leaves the chain's temporary there; the
// resumed job removes it and completes with every manifest passing.
TEST(ConsolidateOwnFiles, AChainTemporaryLeftByAKillIsRemovedOnResume) {
    const unsigned seed = TestSeed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (KORV_TEST_SEED repeats it)");
    std::mt19937 rng(seed);
    Scratch scratch("chaintmp");
    const int count = 1 + static_cast<int>(rng() % 3);
    std::vector<std::string> dests;
    for (int k = 1; k <= count; ++k) dests.push_back(scratch.Path("d" + std::to_string(k)));
    MakeFolders(dests);
    std::vector<std::string> files;
    for (int n = static_cast<int>(2 + rng() % 4); n > 0; --n) {
        files.push_back(scratch.Path("card/A001/CLIP" + std::to_string(n) + ".MOV"));
        RandomFile(files.back(), 1 + rng() % 300000, static_cast<uint32_t>(rng()));
    }
    const std::string base = scratch.Path("base");
    const int held_dest = static_cast<int>(rng() % dests.size());
    SCOPED_TRACE("held in the chain write of destination " + std::to_string(held_dest + 1) + " of " +
                 std::to_string(count));
    std::vector<std::string> args = {Bgthost(), "consolidate", "--source", scratch.Path("card/A001"), "--id", "chain",
                                     "--base", base, "--checksum", "xxh64", "--mhl", "ascmhl"};
    for (const std::string& d : dests) {
        args.push_back("--dest");
        args.push_back(d);
    }
    HoldCall hold(scratch.Path("hold"), "rename", "ascmhl/ascmhl_chain.xml", held_dest);
    const std::string out = scratch.Path("killed.txt");
    pid_t host = Spawn(args, out, hold.Environment());
    pid_t held = hold.WaitHeld([&] { return !Ended(host); });
    ASSERT_GT(held, 0) << ReadFile(out);
    const std::string history = dests[held_dest] + "/ascmhl";
    EXPECT_EQ(TemporariesIn(history).size(), 1u) << "the chain's temporary is not there";
    kill(held, SIGKILL);
    EXPECT_EQ(Wait(host, 120), 2) << ReadFile(out);

    RunResult resumed = RunProgram({Bgthost(), "run", "--base", base, "--resume", "chain"}, scratch.Path("resumed.txt"));
    ASSERT_EQ(resumed.exit_code, 0) << resumed.out << ReadFile(base + "/logs/bgprocess.log");
    for (const std::string& d : dests) {
        SCOPED_TRACE(d);
        EXPECT_EQ(TemporariesIn(d + "/ascmhl"), std::vector<std::string>());
        EXPECT_EQ(FilesBelow(d, true), FilesBelow(d));
        for (const std::string& f : files) EXPECT_TRUE(SameBytes(f, d + f.substr(scratch.Path("card").size())));
        for (const std::string& fault : ManifestFaults(d)) ADD_FAILURE() << fault;
    }
}

// Makes a pipe or a socket at `path`.
bool MakeSpecial(const std::string& path, bool pipe) {
    fs::create_directories(fs::path(path).parent_path());
    if (pipe) return mkfifo(path.c_str(), 0666) == 0;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path) return false;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    bool made = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return made;
}

// A pipe or a socket stands where a card file would be copied: the job
// fails that file at once with "Destination file already exists", naming
// it (skip does not take it for the file, verification does not read it),
// leaves it as it was, and bgthost exits with the job's failure.
TEST(ConsolidateOwnFiles, APipeOrSocketAtADestinationPathFailsTheFile) {
    struct Row {
        const char* name;
        bool pipe;
        bool empty_source;
        std::vector<std::string> options;
    };
    const Row rows[] = {
        {"pipe, empty file", true, true, {}},
        {"pipe, empty file, skip", true, true, {"--skip"}},
        {"pipe, empty file, xxh64 verify ascmhl", true, true, {"--checksum", "xxh64", "--verify", "--mhl", "ascmhl"}},
        {"pipe, file", true, false, {}},
        {"pipe, file, skip md5", true, false, {"--skip", "--checksum", "md5"}},
        {"socket, empty file", false, true, {}},
        {"socket, empty file, skip", false, true, {"--skip"}},
        {"socket, file, sha1 verify mhl", false, false, {"--checksum", "sha1", "--verify", "--mhl", "mhl"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scratch scratch("special");
        const std::string shuttle = MakeFolders({scratch.Path("shuttle")})[0], base = scratch.Path("base");
        const std::string card = scratch.Path("card/NO_NAME");
        WriteFile(card + "/MISC/TARGET.DAT", row.empty_source ? "" : "card bytes");
        RandomFile(card + "/MISC/OTHER.BIN", 20000, 7);
        const std::string in_the_way = shuttle + "/NO_NAME/MISC/TARGET.DAT";
        ASSERT_TRUE(MakeSpecial(in_the_way, row.pipe)) << strerror(errno);

        const std::string out = scratch.Path("run.txt");
        pid_t host = Spawn(ConsolidateArgs(card, shuttle, "special", base, row.options), out);
        int code = Wait(host, 180);
        if (code == -1000) {
            // Held for good: end what the run left behind before failing.
            pid_t bgt = static_cast<pid_t>(NumberAfter(ReadFile(out), "background process: pid "));
            if (bgt > 0) kill(bgt, SIGKILL);
        }
        ASSERT_EQ(code, 4) << ReadFile(out);
        std::string text = ReadFile(out);
        EXPECT_NE(text.find("Destination file already exists: " + in_the_way), std::string::npos) << text;
        struct stat st;
        ASSERT_EQ(lstat(in_the_way.c_str(), &st), 0);
        EXPECT_TRUE(row.pipe ? S_ISFIFO(st.st_mode) : S_ISSOCK(st.st_mode)) << "it was replaced";
        EXPECT_TRUE(NewestManifest(shuttle, true).empty() && NewestManifest(shuttle, false).empty())
            << "a failed job wrote a manifest";
    }
}

// The `manifest:` lines of bgthost consolidate name the lists its own job
// wrote: none for a job that failed (not another job's list of the same
// folder), and for a completed job its own list even where the folder holds
// a newer one.
TEST(ConsolidateOwnFiles, TheManifestLinesNameTheJobsOwnListsOnly) {
    for (const char* mhl : {"ascmhl", "mhl"}) {
        SCOPED_TRACE(mhl);
        Scratch scratch("mhlline");
        const std::string shuttle = MakeFolders({scratch.Path("shuttle")})[0], base = scratch.Path("base");
        const std::string where = std::string(mhl) == "ascmhl" ? shuttle + "/ascmhl" : shuttle;
        const std::vector<std::string> options = {"--checksum", "xxh64", "--mhl", mhl};
        RandomFile(scratch.Path("card1/NO_NAME/IMG_0001.JPG"), 5000, 1);
        RandomFile(scratch.Path("card2/NO_NAME/IMG_0001.JPG"), 5000, 2);  // other bytes: in the way
        RandomFile(scratch.Path("card3/NO_NAME/IMG_0003.JPG"), 5000, 3);

        RunResult first = RunProgram(ConsolidateArgs(scratch.Path("card1/NO_NAME"), shuttle, "first", base, options),
                                     scratch.Path("first.txt"));
        ASSERT_EQ(first.exit_code, 0) << first.out;
        std::vector<std::string> before = AllManifests(shuttle);
        ASSERT_EQ(before.size(), 1u);
        EXPECT_NE(first.out.find("manifest: " + before[0] + "\n"), std::string::npos) << first.out;

        RunResult failed = RunProgram(ConsolidateArgs(scratch.Path("card2/NO_NAME"), shuttle, "failed", base, options),
                                      scratch.Path("failed.txt"));
        ASSERT_EQ(failed.exit_code, 4) << failed.out;
        EXPECT_EQ(failed.out.find(before[0]), std::string::npos) << "another job's list is named:\n" << failed.out;
        EXPECT_NE(failed.out.find("manifest: none in " + where + "\n"), std::string::npos) << failed.out;

        // A list of another writer, newer than anything the next job writes.
        const std::string newer = where + "/9999_newer_list.mhl";
        WriteFile(newer, "<hashlist/>");
        fs::last_write_time(newer, fs::file_time_type::clock::now() + std::chrono::hours(24));
        RunResult third = RunProgram(ConsolidateArgs(scratch.Path("card3/NO_NAME"), shuttle, "third", base, options),
                                     scratch.Path("third.txt"));
        ASSERT_EQ(third.exit_code, 0) << third.out;
        std::vector<std::string> now = AllManifests(shuttle);
        std::vector<std::string> added;
        for (const std::string& m : now)
            if (m != newer && std::find(before.begin(), before.end(), m) == before.end()) added.push_back(m);
        ASSERT_EQ(added.size(), 1u);
        EXPECT_NE(third.out.find("manifest: " + added[0] + "\n"), std::string::npos) << third.out;
        EXPECT_EQ(third.out.find(newer), std::string::npos) << third.out;
    }
}

}  // namespace
