// bgthost consolidate copies a card whole: hidden files and folders, names
// with tabs, line breaks and carriage returns, and names that need escaping
// in a job file all arrive under their exact names and are listed so in the
// manifests.  What it leaves out on purpose (the card's own ASC MHL history,
// links, pipes, empty folders) and what no job file can name (control
// characters, bytes that are not UTF-8) is named in the summary, and the
// latter makes the run unsuccessful.  Jobs are held mid-way by the fault
// library the tests preload into LumethBGT, never by their size or a sleep.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <regex>

#include "consolidate_util.h"

namespace {

using namespace ct;

// The text of XML character data with its references resolved.
std::string XmlUnescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        size_t semi = text[i] == '&' ? text.find(';', i) : std::string::npos;
        if (semi == std::string::npos) {
            out += text[i];
            continue;
        }
        std::string ref = text.substr(i + 1, semi - i - 1);
        i = semi;
        if (ref == "amp") out += '&';
        else if (ref == "lt") out += '<';
        else if (ref == "gt") out += '>';
        else if (ref == "quot") out += '"';
        else if (ref == "apos") out += '\'';
        else if (!ref.empty() && ref[0] == '#') {
            uint32_t cp = ref.size() > 1 && (ref[1] == 'x' || ref[1] == 'X')
                              ? static_cast<uint32_t>(std::stoul(ref.substr(2), nullptr, 16))
                              : static_cast<uint32_t>(std::stoul(ref.substr(1)));
            if (cp < 0x80) {
                out += static_cast<char>(cp);
            } else if (cp < 0x800) {
                out += static_cast<char>(0xC0 | (cp >> 6));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                out += static_cast<char>(0xE0 | (cp >> 12));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                out += static_cast<char>(0xF0 | (cp >> 18));
                out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            }
        } else {
            out += "&" + ref + ";";
        }
    }
    return out;
}

// A path as bgthost names it in its summary: printable UTF-8 as it stands, a
// backslash doubled, every other byte (controls, DEL, C1 controls, bytes
// that are not UTF-8, characters XML cannot hold) as \xHH.
std::string Shown(const std::string& path) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(path.data());
    size_t i = 0, n = path.size();
    auto hex = [&](unsigned char c) {
        char text[8];
        snprintf(text, sizeof text, "\\x%02x", c);
        out += text;
    };
    while (i < n) {
        unsigned char c = p[i];
        size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        uint32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            ok = (p[i + k] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE &&
             cp != 0xFFFF && cp >= 0x20 && !(cp >= 0x7F && cp <= 0x9F);
        if (!ok) {
            hex(c);
            ++i;
            continue;
        }
        if (c == '\\') out += "\\\\";
        else out.append(path, i, len);
        i += len;
    }
    return out;
}

// A name the file system allows and a job file can carry: XML's special
// characters, tabs, line breaks, carriage returns, DEL, backslashes, blanks
// at either end, characters of several UTF-8 lengths; a leading dot (hidden)
// at times.
std::string CarriedName(std::mt19937& rng) {
    static const std::vector<std::string> kPieces = {"A001C", "clip", " ", "\t", "\n", "\r", "\x7f", "\xc3\xa9",
                                                     "\xe6\x97\xa5", "\xf0\x9f\x8e\xac", "&", "<", ">", "\"",
                                                     "'", "#", ";", "-", "_", "7", "\\"};
    static const std::vector<std::string> kEnds = {".mov", ".MOV", ".wav", ".xml", "", "_0001.dpx", ".0002.exr",
                                                   ".txt", "\t.mxf", ".wav\n"};
    std::string name = rng() % 4 == 0 ? "." : "";
    for (int k = 1 + static_cast<int>(rng() % 4); k > 0; --k) name += kPieces[rng() % kPieces.size()];
    return name + kEnds[rng() % kEnds.size()];
}

// A name the file system allows and no XML 1.0 document can carry: a
// control character, a byte sequence that is not UTF-8, or a character XML
// excludes, somewhere in a carried name.
std::string BadName(std::mt19937& rng) {
    static const std::vector<std::string> kBad = {"\x01", "\x08", "\x0b", "\x0c", "\x1b", "\x1f", "\xe9", "\xff",
                                                  "\xc0\xaf", "\xed\xa0\x80", "\xef\xbf\xbe", "\xef\xbf\xbf",
                                                  "\xf4\x90\x80\x80", "\xe6\x97"};
    std::string name = CarriedName(rng);
    size_t at = rng() % (name.size() + 1);
    if (at == 0 && !name.empty() && name[0] == '.') at = 1;
    return name.insert(at, kBad[rng() % kBad.size()]);
}

struct Card {
    std::string media;                       // the folder holding the card
    std::string root;                        // the card
    std::map<std::string, std::string> copied;  // relative path -> source path
    std::vector<std::string> left_out;       // named "left out"
    std::vector<std::string> not_copied;     // named "not copied"
};

struct CardShape {
    int carried;      // files with names a job file carries
    int bad_files;    // files whose name it cannot carry
    int bad_folders;  // folders (with two files each) whose name it cannot carry
    bool extras;      // the card's own history (also one level down), links, a pipe, an empty folder
};

// A card with files in folders of carried names (hidden ones among them),
// random content and sizes (empty files too).
Card MakeCard(const std::string& media, const CardShape& shape, std::mt19937& rng) {
    Card card;
    card.media = media;
    card.root = media + "/CARD";
    std::vector<std::string> folders = {"", "CLIPS", ".hidden", "CLIPS/.meta"};
    // Folder names begin with a letter no file name begins with.
    for (int k = 0; k < 3; ++k) folders.push_back("CLIPS/F" + CarriedName(rng));
    auto add = [&](const std::string& rel) {
        std::string path = card.root + "/" + rel;
        size_t size = rng() % 5 == 0 ? 0 : rng() % 150000;
        RandomFile(path, size, static_cast<uint32_t>(rng()));
        return path;
    };
    for (int i = 0; i < shape.carried; ++i) {
        std::string rel = folders[static_cast<size_t>(i) % folders.size()];
        rel += (rel.empty() ? "" : "/") + CarriedName(rng);
        if (card.copied.count(rel)) continue;
        card.copied[rel] = add(rel);
    }
    // Always a hidden file of the camera's at the top.
    card.copied[".camera_settings"] = add(".camera_settings");
    for (int i = 0; i < shape.bad_files; ++i) {
        std::string rel = folders[rng() % folders.size()];
        rel += (rel.empty() ? "" : "/") + BadName(rng);
        card.not_copied.push_back(add(rel));
    }
    for (int i = 0; i < shape.bad_folders; ++i) {
        std::string folder = "CLIPS/G" + BadName(rng);
        add(folder + "/" + CarriedName(rng) + ".mov");
        add(folder + "/" + CarriedName(rng) + ".wav");
        card.not_copied.push_back(card.root + "/" + folder);
    }
    if (shape.extras) {
        for (const std::string& history : {std::string("ascmhl"), std::string("CLIPS/ascmhl")}) {
            add(history + "/0001_CARD_2024-06-05_140309.mhl");
            add(history + "/ascmhl_chain.xml");
            card.left_out.push_back(card.root + "/" + history);
        }
        std::string target = card.copied.begin()->second;
        fs::create_symlink(target, card.root + "/link to a clip.mov");
        fs::create_directory_symlink(card.root + "/CLIPS", card.root + "/CLIPS\tlink");
        EXPECT_EQ(mkfifo((card.root + "/.pipe\nname").c_str(), 0600), 0);
        fs::create_directories(card.root + "/EMPTY\r");
        for (const char* leaf : {"/link to a clip.mov", "/CLIPS\tlink", "/.pipe\nname", "/EMPTY\r"})
            card.left_out.push_back(card.root + leaf);
    }
    return card;
}

// Every file below `folder`, folders and the destination's own history
// (`ascmhl` at its top) aside: relative path -> kind ('f' file, 'l' link,
// 'o' other).
std::map<std::string, char> Entries(const std::string& folder) {
    std::map<std::string, char> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string rel = it->path().lexically_relative(folder).string();
        if (rel == "ascmhl") {
            it.disable_recursion_pending();
            continue;
        }
        fs::file_status st = it->symlink_status(ec);
        if (fs::is_directory(st)) continue;
        out[rel] = fs::is_symlink(st) ? 'l' : fs::is_regular_file(st) ? 'f' : 'o';
    }
    return out;
}

// The lines of `text` that begin with `prefix`.
std::vector<std::string> LinesStarting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

// True when the text is UTF-8 with no control character but line ends: a
// name shown to the user can neither break a line nor steer the terminal.
bool PlainText(const std::string& text) {
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
        std::string doubled;
        for (char c : l) doubled += c == '\\' ? std::string("\\\\") : std::string(1, c);
        if (Shown(l) != doubled) return false;
    }
    return true;
}

TEST(BgthostCard, EveryFileArrivesUnderItsNameAndWhatIsLeftOutIsNamed) {
    const struct {
        const char* what;
        bool backup;
        CardShape shape;
    } cases[] = {
        {"hidden files, tabs, line breaks, carriage returns", false, {28, 0, 0, false}},
        {"the same as a media backup", true, {28, 0, 0, false}},
        {"the card's own history, links, a pipe, an empty folder", false, {10, 0, 0, true}},
        {"names no job file can carry", false, {10, 5, 2, false}},
        {"all of them, as a media backup", true, {14, 4, 1, true}},
    };
    unsigned seed = TestSeed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (KORV_TEST_SEED repeats it)");
    std::mt19937 rng(seed);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch scratch("card");
        Card card = MakeCard(scratch.Path("media"), c.shape, rng);
        std::vector<std::string> dests = MakeFolders({scratch.Path("d1"), scratch.Path("d2")});
        std::string base = scratch.Path("base");
        std::vector<std::string> args = {Bgthost(), "consolidate", "--source", card.root, "--dest", dests[0],
                                         "--dest", dests[1], "--checksum", "xxh64", "--verify", "--mhl", "ascmhl",
                                         "--id", "card", "--base", base};
        if (c.backup) args.push_back("--backup");
        RunResult run = RunProgram(args, scratch.Path("out.txt"));
        std::string context = run.out + ReadFile(base + "/logs/bgprocess.log");
        EXPECT_EQ(run.exit_code, card.not_copied.empty() ? 0 : 4) << context;
        EXPECT_NE(run.out.find("job card (" + std::string(c.backup ? "media backup" : "consolidation") +
                               "): completed"),
                  std::string::npos)
            << context;

        // Every copy is the card, nothing more and nothing less, under the
        // exact names; each manifest lists exactly those names.
        std::string prefix = c.backup ? "" : "CARD/";
        std::map<std::string, char> expected;
        for (const auto& [rel, source] : card.copied) expected[prefix + rel] = 'f';
        for (const std::string& d : dests) {
            EXPECT_EQ(Entries(d), expected) << d;
            for (const auto& [rel, source] : card.copied)
                EXPECT_TRUE(SameBytes(source, d + "/" + prefix + rel)) << Shown(rel);
            std::set<std::string> listed, wanted;
            for (const auto& [path, entry] : ManifestEntries(NewestManifest(d, true))) listed.insert(XmlUnescape(path));
            for (const auto& [path, kind] : expected) wanted.insert(path);
            EXPECT_EQ(listed, wanted) << d;
        }

        // Hidden files are the card's own data, never a clip, a frame or audio.
        std::string job = ReadFile(base + "/Jobs/card.job");
        std::vector<std::string> media;
        for (size_t at = job.find("<file frame=\""); at != std::string::npos; at = job.find("<file frame=\"", at + 1))
            media.push_back(XmlUnescape(Between(job, ">", "</file>", at)));
        for (size_t at = job.find("<audio>"); at != std::string::npos; at = job.find("<audio>", at + 1)) {
            std::string block = Between(job, "<audio>", "</audio>", at);
            for (size_t f = block.find("<file>"); f != std::string::npos; f = block.find("<file>", f + 1))
                media.push_back(XmlUnescape(Between(block, "<file>", "</file>", f)));
        }
        for (const std::string& path : media) {
            std::string rel = fs::path(path).lexically_relative(card.root).string();
            EXPECT_TRUE(rel[0] != '.' && rel.find("/.") == std::string::npos) << Shown(path);
        }

        // The summary names each thing left out, once, and nothing else.
        std::vector<std::string> left = LinesStarting(run.out, "  left out: ");
        std::vector<std::string> failed = LinesStarting(run.out, "  not copied: ");
        EXPECT_EQ(left.size(), card.left_out.size()) << run.out;
        EXPECT_EQ(failed.size(), card.not_copied.size()) << run.out;
        for (const std::string& p : card.left_out)
            EXPECT_NE(run.out.find("  left out: " + Shown(p) + " ("), std::string::npos) << Shown(p) << "\n" << run.out;
        for (const std::string& p : card.not_copied)
            EXPECT_NE(run.out.find("  not copied: " + Shown(p) + " ("), std::string::npos)
                << Shown(p) << "\n" << run.out;
        EXPECT_TRUE(PlainText(run.out)) << Shown(run.out);
    }
}

// A job interrupted just before a file whose name holds a tab, a line break
// or a carriage return keeps that file as its resume point, and the resumed
// job copies it and the rest (a resume point read back as another name would
// pass over every file).
TEST(BgthostCard, AResumePointWithATabOrLineBreakIsFoundAgain) {
    unsigned seed = TestSeed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (KORV_TEST_SEED repeats it)");
    std::mt19937 rng(seed);
    for (const char* blank : {"\t", "\n", "\r", "\r\n"}) {
        SCOPED_TRACE(Shown(blank));
        Scratch scratch("resume");
        std::string root = scratch.Path("media/CARD");
        // A media backup copies in name order: the held file, then the one
        // with the blank, then the others.
        std::vector<std::string> files = {root + "/a.mov", root + "/b" + CarriedName(rng) + blank + "x.mov",
                                          root + "/c" + CarriedName(rng), root + "/d" + blank};
        for (const std::string& f : files) RandomFile(f, 1000 + rng() % 50000, static_cast<uint32_t>(rng()));
        std::string gates = scratch.Path("gates");
        WriteFile(gates + "/a.mov", "");
        std::vector<std::string> dests = MakeFolders({scratch.Path("d1")});
        std::string base = scratch.Path("base"), out = scratch.Path("out.txt");
        pid_t host = Spawn({Bgthost(), "consolidate", "--backup", "--source", root, "--dest", dests[0], "--checksum",
                            "sha1", "--mhl", "ascmhl", "--id", "r", "--base", base},
                           out, {std::string(bgtrig::kFaultHold) + "=" + gates});
        bool held = WaitFor([&] { return fs::exists(gates + "/a.mov.held") || Ended(host); }, 60) && !Ended(host);
        if (!held) kill(host, SIGKILL);
        ASSERT_TRUE(held) << ReadFile(out);
        kill(host, SIGINT);
        EXPECT_TRUE(AbortTaken(base, "r", host)) << ReadFile(out);
        fs::remove(gates + "/a.mov");  // the held file is copied, then the job stops
        EXPECT_EQ(Wait(host, 120), static_cast<signed char>(128 + SIGINT)) << ReadFile(out);
        EXPECT_TRUE(SameBytes(files[0], dests[0] + "/a.mov"));
        EXPECT_FALSE(fs::exists(dests[0] + files[1].substr(root.size()))) << "the job was not held";

        RunResult resumed = RunProgram({Bgthost(), "run", "--base", base, "--resume", "r"}, scratch.Path("res.txt"));
        EXPECT_EQ(resumed.exit_code, 0) << resumed.out;
        std::set<std::string> wanted, listed;
        for (const std::string& f : files) {
            EXPECT_TRUE(SameBytes(f, dests[0] + f.substr(root.size()))) << Shown(f);
            wanted.insert(f.substr(root.size() + 1));
        }
        for (const auto& [path, entry] : ManifestEntries(NewestManifest(dests[0], true)))
            listed.insert(XmlUnescape(path));
        EXPECT_EQ(listed, wanted);
    }
}

// The progress line gives a throughput and a time left as soon as bytes
// have moved since a line that had none: the job is held before its first
// file until bgthost has seen it at 0%, and again part-way, where the line
// is read while nothing moves.
TEST(BgthostCard, ThroughputAndTimeLeftShowOnceBytesHaveMoved) {
    unsigned seed = TestSeed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (KORV_TEST_SEED repeats it)");
    std::mt19937 rng(seed);
    const std::regex moving(
        R"(job p: processing [1-9][0-9]*%, [0-9.]+ [kMGT]?B of [0-9.]+ [kMGT]?B, [0-9.]*[1-9][0-9.]* [kMGT]?B/s, ([0-9]+:)?[0-9]+:[0-9]{2} left)");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Scratch scratch("rate");
        std::string root = scratch.Path("media/CARD");
        // Files of random sizes; the hold part-way falls inside a tenth of
        // the whole, not on its edge, so the tenth shown there is known.
        std::vector<uint64_t> sizes;
        size_t held = 0;
        int tenth = 0;
        for (;;) {
            sizes.clear();
            int count = 3 + static_cast<int>(rng() % 6);
            for (int i = 0; i < count; ++i) sizes.push_back(20000 + rng() % 2000000);
            held = 1 + rng() % (sizes.size() - 1);
            uint64_t before = 0, total = 0;
            for (size_t i = 0; i < sizes.size(); ++i) (i < held ? before : total) += sizes[i];
            total += before;
            double tenths = 10.0 * static_cast<double>(before) / static_cast<double>(total);
            double fraction = tenths - std::floor(tenths);
            if (tenths >= 1.0 && fraction > 0.05 && fraction < 0.95) {
                tenth = static_cast<int>(tenths) * 10;
                break;
            }
        }
        std::vector<std::string> names;
        for (size_t i = 0; i < sizes.size(); ++i) {
            names.push_back("A001C00" + std::to_string(i) + ".mov");
            RandomFile(root + "/" + names.back(), sizes[i], static_cast<uint32_t>(rng()));
        }
        std::string gates = scratch.Path("gates");
        WriteFile(gates + "/" + names[0], "");
        WriteFile(gates + "/" + names[held], "");
        MakeFolders({scratch.Path("d1")});
        std::string out = scratch.Path("out.txt");
        pid_t host = Spawn({Bgthost(), "consolidate", "--source", root, "--dest", scratch.Path("d1"), "--id", "p",
                            "--base", scratch.Path("base")},
                           out, {std::string(bgtrig::kFaultHold) + "=" + gates});
        auto shown = [&](const std::string& line) {
            return WaitFor([&] { return ReadFile(out).find(line) != std::string::npos || Ended(host); }, 60) &&
                   ReadFile(out).find(line) != std::string::npos;
        };
        bool seen_at_start = shown("job p: processing 0%");
        fs::remove(gates + "/" + names[0]);
        std::string line = "job p: processing " + std::to_string(tenth) + "%";
        bool seen_held = seen_at_start && shown(line);
        std::string text = ReadFile(out);
        fs::remove(gates + "/" + names[held]);
        EXPECT_EQ(Wait(host, 120), 0) << ReadFile(out);
        ASSERT_TRUE(seen_at_start) << text;
        ASSERT_TRUE(seen_held) << text;
        for (const std::string& l : LinesStarting(text, "job p: processing ")) {
            if (l.rfind("job p: processing 0%", 0) == 0) continue;
            EXPECT_TRUE(std::regex_match(l, moving)) << l;
        }
    }
}

}  // namespace
