// Destinations that hold files the job did not write, through bgthost and
// the real LumethBGT: two cards of one name consolidated into one shuttle,
// two sources of one job that would become one file, and a resumed job
// whose own copies are rewritten while files others left are not.
#include <gtest/gtest.h>

#include <algorithm>

#include "consolidate_util.h"
#include "family_members.h"
#include "project.h"

namespace {

using namespace ct;

std::string StatusOf(const std::string& base, const std::string& id) {
    return ReadFile(base + "/Jobs/" + id + ".stat");
}

// A line of the log holding every one of `parts`.
bool LogLineWith(const std::string& log, const std::vector<std::string>& parts) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        bool all = true;
        for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
        if (all) return true;
    }
    return false;
}

// What the second card holds under a name the first card has too.
enum class Twin { Same, OtherBytes, OtherSize, OnlyHere };
const char* const kTwinNames[] = {"same bytes", "other bytes", "other size", "only on card 2"};

// Two SD cards named NO_NAME, both with DCIM/100CAM/IMG_<n>.JPG, are
// consolidated one after the other into one shuttle.  What the first card
// left there is never replaced by other bytes: such a file fails the second
// job with "Destination file already exists", naming the file, and stays; a
// file with the same bytes is taken as the copy; with skip a file of the
// source's size is left out as skip says.  Every manifest generation in the
// shuttle lists only what its files hold.
TEST(ConsolidateSharedDestination, ASecondCardNeverReplacesTheFirstCardsFiles) {
    struct Options {
        const char* name;
        std::vector<std::string> args;
        bool skip;
        bool verify;
    };
    const Options rows[] = {
        {"xxh64 ascmhl", {"--checksum", "xxh64", "--mhl", "ascmhl"}, false, false},
        {"md5 verify mhl", {"--checksum", "md5", "--verify", "--mhl", "mhl"}, false, false},
        {"no digest", {}, false, false},
        {"sha1 skip ascmhl", {"--checksum", "sha1", "--skip", "--mhl", "ascmhl"}, true, false},
        {"xxh64 verify skip mhl", {"--checksum", "xxh64", "--verify", "--skip", "--mhl", "mhl"}, true, true},
    };
    for (size_t row = 0; row < sizeof rows / sizeof rows[0]; ++row) {
        const Options& o = rows[row];
        for (uint32_t member = 0; member < 3; ++member) {
            const uint32_t seed = 4300 + static_cast<uint32_t>(row) * 10 + member;
            std::mt19937 rng(seed);
            SCOPED_TRACE(std::string(o.name) + ", seed " + std::to_string(seed));
            Scratch scratch("cards");
            std::string shuttle = MakeFolders({scratch.Path("shuttle")})[0];
            std::string base = scratch.Path("base");
            auto card_file = [&](int card, int n) {
                char name[64];
                snprintf(name, sizeof name, "/NO_NAME/DCIM/100CAM/IMG_%04d.JPG", n);
                return scratch.Path("card" + std::to_string(card)) + name;
            };
            auto in_shuttle = [&](int n) { return shuttle + card_file(1, n).substr(scratch.Path("card1").size()); };

            // The first card; the second card's twin of each of its files.
            // The first member is the plain case: one picture, other bytes.
            const int count = member == 0 ? 1 : 2 + static_cast<int>(rng() % 4);
            std::vector<Twin> twins;
            for (int n = 1; n <= count; ++n) {
                size_t size = 3000 + rng() % 200000;
                RandomFile(card_file(1, n), size, static_cast<uint32_t>(rng()));
                Twin t = member == 0 ? Twin::OtherBytes : static_cast<Twin>(rng() % 4);
                twins.push_back(t);
                std::string bytes = ReadFile(card_file(1, n));
                switch (t) {
                    case Twin::Same: break;
                    case Twin::OtherBytes: bytes[rng() % bytes.size()] ^= static_cast<char>(1 + rng() % 255); break;
                    case Twin::OtherSize: bytes.resize(bytes.size() - 1 - rng() % 1000); break;
                    case Twin::OnlyHere: {
                        // The second card numbers this one past the first card's last.
                        RandomFile(card_file(2, count + n), size, static_cast<uint32_t>(rng()));
                        continue;
                    }
                }
                WriteFile(card_file(2, n), bytes);
            }

            auto consolidate = [&](int card, const std::string& id) {
                std::vector<std::string> args = {Bgthost(), "consolidate", "--source",
                                                 scratch.Path("card" + std::to_string(card) + "/NO_NAME"), "--dest",
                                                 shuttle, "--id", id, "--base", base, "--project",
                                                 scratch.Path("project")};
                args.insert(args.end(), o.args.begin(), o.args.end());
                return RunProgram(args, scratch.Path(id + ".txt"));
            };
            RunResult first = consolidate(1, "card1");
            ASSERT_EQ(first.exit_code, 0) << first.out;
            RunResult second = consolidate(2, "card2");
            std::string log = ReadFile(base + "/logs/bgprocess.log");

            // The first file (in task order, by number) that the second job
            // cannot take, and what it fails with.
            int failing = 0;
            const char* code = nullptr;
            for (int n = 1; n <= count && !failing; ++n) {
                Twin t = twins[n - 1];
                if (t == Twin::OtherSize || (t == Twin::OtherBytes && !o.skip)) code = "9";
                else if (t == Twin::OtherBytes && o.verify) code = "2";
                if (code) failing = n;
            }
            std::string layout;
            for (Twin t : twins) layout += std::string(kTwinNames[static_cast<int>(t)]) + "; ";
            SCOPED_TRACE(layout);
            if (failing) {
                EXPECT_EQ(second.exit_code, 4) << second.out << log;
                EXPECT_NE(StatusOf(base, "card2").find("code=\"" + std::string(code) + "\""), std::string::npos)
                    << StatusOf(base, "card2");
                EXPECT_TRUE(LogLineWith(log, {"Failed to copy file <" + card_file(2, failing) + ">"})) << log;
                if (std::string(code) == "9") {
                    EXPECT_NE(second.out.find("Destination file already exists"), std::string::npos) << second.out;
                    EXPECT_TRUE(LogLineWith(log, {"Destination file already exists", in_shuttle(failing)})) << log;
                }
            } else {
                EXPECT_EQ(second.exit_code, 0) << second.out << log;
                for (int n = 1; n <= count; ++n) {
                    if (twins[n - 1] == Twin::OnlyHere) {
                        EXPECT_TRUE(SameBytes(card_file(2, count + n), in_shuttle(count + n))) << n;
                    }
                }
            }
            // What the first card left is there as it was.
            for (int n = 1; n <= count; ++n)
                EXPECT_TRUE(SameBytes(card_file(1, n), in_shuttle(n))) << "IMG " << n << " was replaced";
            for (const std::string& fault : ManifestFaults(shuttle)) ADD_FAILURE() << fault;
            EXPECT_EQ(FilesBelow(shuttle, true), FilesBelow(shuttle)) << "a temporary was left";
        }
    }
}

// Cards of one name started together into the same destinations, whose
// camera files common to all (MISC/EMPTY.DAT and the like) hold the same
// bytes: every card completes.  Each job is held just before it copies one
// common file, with that file free at every destination (so each job means
// to write it); one is let go and puts it in place, then the others, which
// find it there when they put theirs in place: the very bytes of their
// source, so it is their copy.  A card whose common file holds other bytes
// fails that file with "Destination file already exists", naming it, and
// leaves it as it is.
TEST(ConsolidateSharedDestination, CardsStartedTogetherTakeTheSameFileAsTheirCopy) {
    unsigned seed = TestSeed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (KORV_TEST_SEED repeats it)");
    std::mt19937 rng(seed);
    static const char* const kCommon[] = {"MISC/EMPTY.DAT", "MISC/CARDINFO.XML", "MISC/DEVICE.BIN", "INDEX.BDM"};
    for (int member = 0; member < family_members(6); ++member) {
        const int cards = 2 + static_cast<int>(rng() % 3);
        const int common = 1 + static_cast<int>(rng() % 4);
        const int held_common = static_cast<int>(rng() % common);  // the file the jobs are held before
        const int folders = 1 + static_cast<int>(rng() % 3);
        const bool verify = rng() % 2, ascmhl = rng() % 2;
        // In one member of two, the card let go second holds other bytes in
        // the held file.
        const bool differs = member % 2 == 1;
        std::vector<int> order(static_cast<size_t>(cards));
        for (int c = 0; c < cards; ++c) order[static_cast<size_t>(c)] = c;
        std::shuffle(order.begin(), order.end(), rng);
        const int odd = differs ? order[1] : -1;
        SCOPED_TRACE("member " + std::to_string(member) + ": " + std::to_string(cards) + " cards, " +
                     std::to_string(common) + " common files, " + std::to_string(folders) + " destinations" +
                     (verify ? ", verify" : "") + (ascmhl ? ", ascmhl" : ", mhl") +
                     (differs ? ", card " + std::to_string(odd) + " differs" : ""));
        Scratch scratch("together");
        std::vector<std::string> dests;
        for (int k = 0; k < folders; ++k) dests.push_back(scratch.Path("shuttle" + std::to_string(k)));
        MakeFolders(dests);
        auto card_root = [&](int c) { return scratch.Path("card" + std::to_string(c)) + "/CARD"; };

        // The common files (the same bytes on every card; an empty one at
        // times), then each card's own clips.
        std::vector<std::string> common_bytes;
        for (int f = 0; f < common; ++f) {
            size_t size = rng() % 4 == 0 ? 0 : 1 + rng() % 300000;
            std::string bytes(size, '\0');
            for (char& b : bytes) b = static_cast<char>(rng() & 0xFF);
            common_bytes.push_back(bytes);
        }
        std::string odd_bytes = common_bytes[static_cast<size_t>(held_common)];
        if (odd_bytes.empty()) odd_bytes = "not empty";
        else odd_bytes[rng() % odd_bytes.size()] ^= static_cast<char>(1 + rng() % 255);
        std::map<std::string, std::string> expected;  // relative path in a destination -> bytes
        std::map<std::string, std::string> maybe;     // the failing card's clips: copied or not, by task order
        for (int c = 0; c < cards; ++c) {
            for (int f = 0; f < common; ++f) {
                bool other = c == odd && f == held_common;
                WriteFile(card_root(c) + "/" + kCommon[f], other ? odd_bytes : common_bytes[static_cast<size_t>(f)]);
                expected["CARD/" + std::string(kCommon[f])] = common_bytes[static_cast<size_t>(f)];
            }
            for (int n = 0, clips = 1 + static_cast<int>(rng() % 3); n < clips; ++n) {
                std::string rel = "CLIPS/A00" + std::to_string(c) + "C00" + std::to_string(n) + ".MOV";
                RandomFile(card_root(c) + "/" + rel, 1000 + rng() % 400000, static_cast<uint32_t>(rng()));
                (c == odd ? maybe : expected)["CARD/" + rel] = ReadFile(card_root(c) + "/" + rel);
            }
        }

        // Every job is held before the chosen common file of its own card.
        const std::string gates = scratch.Path("gates"), base = scratch.Path("base");
        auto gate = [&](int c) { return gates + "/card" + std::to_string(c) + "/CARD/" + kCommon[held_common]; };
        for (int c = 0; c < cards; ++c) WriteFile(gate(c), "");
        std::vector<pid_t> hosts;
        for (int c = 0; c < cards; ++c) {
            std::vector<std::string> args = {Bgthost(), "consolidate", "--source", card_root(c), "--id",
                                             "card" + std::to_string(c), "--base", base, "--checksum", "xxh64",
                                             "--mhl", ascmhl ? "ascmhl" : "mhl"};
            for (const std::string& d : dests) args.insert(args.end(), {"--dest", d});
            if (verify) args.push_back("--verify");
            hosts.push_back(Spawn(args, scratch.Path("out" + std::to_string(c) + ".txt"),
                                  {std::string(bgtrig::kFaultHold) + "=" + gates}));
        }
        auto out = [&](int c) { return ReadFile(scratch.Path("out" + std::to_string(c) + ".txt")); };
        auto ended = [&] {
            for (pid_t h : hosts)
                if (Ended(h)) return true;
            return false;
        };
        bool held = WaitFor([&] {
            for (int c = 0; c < cards; ++c)
                if (!fs::exists(gate(c) + ".held")) return ended();
            return true;
        }) && !ended();
        if (!held)
            for (pid_t h : hosts) kill(h, SIGKILL);
        ASSERT_TRUE(held) << out(0) << ReadFile(base + "/logs/bgprocess.log");

        // The first card puts the file in place everywhere; then the others go.
        const std::string rel = std::string("CARD/") + kCommon[held_common];
        fs::remove(gate(order[0]));
        bool placed = WaitFor([&] {
            for (const std::string& d : dests)
                if (!fs::exists(d + "/" + rel)) return Ended(hosts[static_cast<size_t>(order[0])]);
            return true;
        });
        for (int c = 0; c < cards; ++c) fs::remove(gate(c));
        EXPECT_TRUE(placed) << out(order[0]);
        std::vector<int> codes;
        for (pid_t h : hosts) codes.push_back(Wait(h, 600));
        std::string log = ReadFile(base + "/logs/bgprocess.log");

        for (int c = 0; c < cards; ++c) {
            const std::string id = "card" + std::to_string(c);
            if (c == odd) {
                EXPECT_EQ(codes[static_cast<size_t>(c)], 4) << out(c) << log;
                EXPECT_NE(StatusOf(base, id).find("code=\"9\""), std::string::npos) << StatusOf(base, id);
                EXPECT_NE(out(c).find("Destination file already exists"), std::string::npos) << out(c);
                EXPECT_TRUE(LogLineWith(log, {"Destination file already exists", dests[0] + "/" + rel})) << log;
            } else {
                EXPECT_EQ(codes[static_cast<size_t>(c)], 0) << out(c) << log;
                EXPECT_NE(out(c).find("job " + id + " (consolidation): completed"), std::string::npos) << out(c);
            }
        }
        for (const std::string& d : dests) {
            for (const auto& [path, bytes] : expected) EXPECT_EQ(ReadFile(d + "/" + path), bytes) << d << "/" << path;
            std::set<std::string> wanted;
            for (const auto& [path, bytes] : expected) wanted.insert(path);
            for (const auto& [path, bytes] : maybe) {
                if (!fs::exists(d + "/" + path)) continue;
                wanted.insert(path);
                EXPECT_EQ(ReadFile(d + "/" + path), bytes) << d << "/" << path;
            }
            EXPECT_EQ(FilesBelow(d, true), wanted) << d;
            for (const std::string& fault : ManifestFaults(d)) ADD_FAILURE() << fault;
        }
    }
}

// Two sources of one job that would be copied to one destination path (and
// so one would replace the other) refuse the job when it is loaded, naming
// both; nothing is copied.  The same source named twice is no such pair.
TEST(ConsolidateSharedDestination, TwoSourcesOfOneDestinationPathRefuseTheJob) {
    struct Case {
        const char* name;
        bool backup;
        // The two sources below the scratch folder ("" in front of an
        // absolute path), the media root or backup source there.
        std::string a, b, root;
    };
    const Case cases[] = {
        // Outside the media root a path loses its first component: two
        // volumes with the same folders.
        {"two volumes outside the root", false, "/volA/DCIM/100CAM/IMG_0001.JPG", "/volB/DCIM/100CAM/IMG_0001.JPG",
         "media"},
        {"root matched without regard to case", false, "media/Day1/clip.mov", "MEDIA/Day1/clip.mov", "media"},
        {"one file spelled twice", false, "media/Day1/clip.mov", "media/Day1//clip.mov", "media"},
        {"a dot folder", false, "media/Day1/a.wav", "media/./Day1/a.wav", "media"},
        {"backup, one file spelled twice", true, "card/DCIM/a.mov", "card/DCIM/./a.mov", "card"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch("pair");
        auto place = [&](const std::string& p) { return p[0] == '/' ? p : scratch.Path(p); };
        const std::string a = place(c.a), b = place(c.b), root = place(c.root);
        for (const std::string& f : {a, b})
            if (f.rfind(scratch.Dir(), 0) == 0) RandomFile(f, 5000, 7);
        std::string dest = MakeFolders({scratch.Path("d1")})[0];
        std::string base = scratch.Path("base");
        std::string job = scratch.Path("in/pair.job");
        std::string other = scratch.Path("media/Day1/other.mov");
        RandomFile(other, 3000, 8);
        if (c.backup) {
            WriteFile(job, BackupJobXml(root, "md5,ascmhl", {dest}, {a, b}));
        } else {
            std::vector<Shot> shots = {{"s1", {other, a}, {}, {}}, {"s2", {}, {}, {b}}};
            WriteFile(job, ConsolidationJobXml(root, scratch.Path("project"), "xxh64,ascmhl", {dest}, shots));
        }
        RunResult run = RunProgram({Bgthost(), "run", "--base", base, job}, scratch.Path("run.txt"));
        std::string log = ReadFile(base + "/logs/bgprocess.log");
        EXPECT_EQ(run.exit_code, 4) << run.out << log;
        EXPECT_NE(run.out.find("Failed to add/start new Job"), std::string::npos) << run.out;
        EXPECT_TRUE(LogLineWith(log, {"<" + a + ">", "<" + b + ">", "one destination"})) << log;
        EXPECT_EQ(FilesBelow(dest, true), std::set<std::string>());
        EXPECT_FALSE(fs::exists(base + "/Jobs/pair.stat"));
    }
}

// The resume point of a status file, moved to `path` of shot `shot` (as a
// status write lost in a crash would leave it).
void MoveResumePoint(const std::string& stat_path, const std::string& shot, const std::string& path) {
    std::string stat = ReadFile(stat_path);
    size_t task = stat.find("<task>"), end = stat.find("</task>");
    ASSERT_NE(task, std::string::npos) << stat;
    ASSERT_NE(end, std::string::npos) << stat;
    stat.replace(task, end - task, "<task><shot uuid=\"" + shot + "\"><file>" + XmlEscape(path) + "</file></shot>");
    WriteFile(stat_path, stat);
}

// A resumed job copies its own earlier copies again, also where their source
// changed since (the status file had not recorded them as done), but never
// a file someone else left in its way: that fails the job with error 9, and
// a resume once it is gone completes.
TEST(ConsolidateSharedDestination, AResumeRewritesItsOwnCopiesButNoOneElses) {
    for (uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        Scratch scratch("own");
        Project p = MakeProject(scratch.Dir());
        std::vector<std::string> dests = MakeFolders({scratch.Path("d1"), scratch.Path("d2")});
        std::string base = scratch.Path("base");
        std::string job = scratch.Path("in/cons.job");
        WriteFile(job, ConsolidationJobXml(p.root, scratch.Path("project"), "xxh64,secure,ascmhl", dests, p.shots));

        // The first run fails at the clip, with every file of shot A copied.
        const std::string clip = p.shots[1].frames[0];
        RunResult run = RunProgram({Bgthost(), "run", "--base", base, job}, scratch.Path("run1.txt"),
                                   {std::string(bgtrig::kFaultCorrupt) + "=" + fs::path(clip).filename().string()});
        ASSERT_EQ(run.exit_code, 4) << run.out;

        // The record of shot A's files is lost from the status file, and one
        // of them changes at its source (another size or other bytes).
        const Shot& a = p.shots[0];
        std::vector<std::string> shot_a = a.frames;
        shot_a.insert(shot_a.end(), a.audio.begin(), a.audio.end());
        shot_a.insert(shot_a.end(), a.sidecars.begin(), a.sidecars.end());
        const std::string changed = shot_a[rng() % shot_a.size()];
        std::string bytes = ReadFile(changed);
        if (seed % 2) bytes += "grown";
        else bytes[rng() % bytes.size()] ^= 0x21;
        WriteFile(changed, bytes);
        MoveResumePoint(base + "/Jobs/cons.stat", a.uuid, a.frames[0]);
        // Someone else's file lies where a later file of the job goes.
        const std::string later = p.shots[2].frames[1 + rng() % 3];
        const std::string theirs = p.Copied(dests[1], later);
        RandomFile(theirs, fs::file_size(later), 99);
        const std::string their_bytes = ReadFile(theirs);

        RunResult second = RunProgram({Bgthost(), "run", "--base", base, "--resume", "cons"}, scratch.Path("run2.txt"));
        std::string log = ReadFile(base + "/logs/bgprocess.log");
        EXPECT_EQ(second.exit_code, 4) << second.out << log;
        EXPECT_NE(StatusOf(base, "cons").find("code=\"9\""), std::string::npos) << StatusOf(base, "cons");
        EXPECT_TRUE(LogLineWith(log, {"Destination file already exists", theirs})) << log;
        EXPECT_EQ(ReadFile(theirs), their_bytes) << "their file was replaced";
        for (const std::string& d : dests) EXPECT_TRUE(SameBytes(changed, p.Copied(d, changed))) << d;

        fs::remove(theirs);
        RunResult third = RunProgram({Bgthost(), "run", "--base", base, "--resume", "cons"}, scratch.Path("run3.txt"));
        ASSERT_EQ(third.exit_code, 0) << third.out << ReadFile(base + "/logs/bgprocess.log");
        for (const std::string& d : dests) {
            for (const std::string& f : p.files) EXPECT_TRUE(SameBytes(f, p.Copied(d, f))) << f;
            EXPECT_EQ(ManifestEntries(NewestManifest(d, true)).size(), p.files.size()) << d;
            for (const std::string& fault : ManifestFaults(d)) ADD_FAILURE() << fault;
        }
    }
}

}  // namespace
