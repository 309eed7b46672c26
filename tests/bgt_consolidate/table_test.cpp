// Consolidation and backup jobs end to end (bgthost run and LumethBGT) over a
// table of checksum kind, verification, skipping of existing files, one to
// three destinations and manifest kind: the copies, the digests against
// md5sum, sha1sum and xxhsum, the frame-sequence digests of the Init XML
// files and the manifests against the ASC MHL schema.
#include <gtest/gtest.h>

#include "consolidate_util.h"
#include "project.h"

namespace {

using namespace ct;

struct Case {
    const char* checksum;  // "", "md5", "sha1", "xxh64"
    bool verify;
    bool skip;
    int destinations;
    const char* mhl;  // "", "mhl", "ascmhl"
};

std::string Options(const Case& c) {
    std::string o = c.checksum;
    auto add = [&](const char* w) { o += (o.empty() ? "" : ",") + std::string(w); };
    if (c.verify) add("secure");
    if (*c.mhl) add(c.mhl);
    if (c.skip) add("skip");
    return o;
}

std::string Name(const Case& c) {
    return std::string(*c.checksum ? c.checksum : "none") + (c.verify ? "+verify" : "") + (c.skip ? "+skip" : "") +
           " x" + std::to_string(c.destinations) + " " + (*c.mhl ? c.mhl : "no-mhl");
}

// Checks the newest manifest of one destination folder against the files it
// must list (relative path -> source file).
void CheckManifest(const Case& c, const std::string& dest, const std::map<std::string, std::string>& listed) {
    bool ascmhl = std::string(c.mhl) == "ascmhl";
    std::string manifest = NewestManifest(dest, ascmhl);
    ASSERT_FALSE(manifest.empty()) << "no manifest in " << dest;
    auto entries = ManifestEntries(manifest);
    std::set<std::string> got, want;
    for (const auto& e : entries) got.insert(e.first);
    for (const auto& l : listed) want.insert(l.first);
    EXPECT_EQ(got, want) << manifest;
    for (const auto& [rel, source] : listed) {
        auto e = entries.find(rel);
        if (e == entries.end()) continue;
        EXPECT_EQ(e->second.size, fs::file_size(source)) << rel;
        if (*c.checksum) {
            EXPECT_EQ(e->second.kind, c.checksum) << rel;
            EXPECT_EQ(e->second.digest, Digest(c.checksum, source)) << rel << " in " << manifest;
        } else {
            EXPECT_EQ(e->second.kind, "") << rel;
        }
    }
    if (ascmhl) {
        std::string out;
        EXPECT_EQ(Sh("xmllint --noout --nonet --schema " + Quote(SchemaDir() + "/ASCMHL.xsd") + " " + Quote(manifest),
                     &out),
                  0)
            << out;
    }
}

TEST(ConsolidateTable, CopiesDigestsInitXmlAndManifests) {
    const Case cases[] = {
        {"", false, false, 1, ""},          {"md5", false, false, 1, "mhl"},
        {"sha1", true, false, 2, "ascmhl"}, {"xxh64", true, false, 3, "ascmhl"},
        {"md5", true, true, 3, "ascmhl"},   {"xxh64", false, true, 2, "mhl"},
        {"", true, false, 3, "mhl"},        {"sha1", false, true, 1, ""},
        {"", false, true, 2, "ascmhl"},     {"xxh64", true, true, 1, "mhl"},
        {"sha1", true, false, 1, "mhl"},    {"md5", false, false, 2, ""},
        {"xxh64", false, false, 1, "ascmhl"}, {"", true, true, 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Name(c));
        Scratch scratch("table");
        Project p = MakeProject(scratch.Dir());
        std::vector<std::string> cons_dests, back_dests;
        for (int k = 1; k <= c.destinations; ++k) {
            cons_dests.push_back(scratch.Path("copy" + std::to_string(k)));
            back_dests.push_back(scratch.Path("backup" + std::to_string(k)));
        }
        MakeFolders(cons_dests);
        MakeFolders(back_dests);
        std::string project = scratch.Path("project");
        if (c.skip) {
            // A complete copy is left alone.  (A file of another size that
            // the job did not write is never replaced: see the shared
            // destination tests.)
            for (const std::string& d : cons_dests)
                WriteFile(p.Copied(d, p.shots[0].frames[0]), ReadFile(p.shots[0].frames[0]));
            for (const std::string& d : back_dests)
                WriteFile(p.BackedUp(d, p.backup_files[0]), ReadFile(p.backup_files[0]));
        }
        std::string cons_job = scratch.Path("in/cons.job");
        std::string back_job = scratch.Path("in/back.job");
        WriteFile(cons_job, ConsolidationJobXml(p.root, project, Options(c), cons_dests, p.shots));
        WriteFile(back_job, BackupJobXml(p.backup_source, Options(c), back_dests, p.backup_files));

        RunResult run = RunProgram({Bgthost(), "run", "--base", scratch.Path("base"), cons_job, back_job},
                             scratch.Path("run.txt"));
        ASSERT_EQ(run.exit_code, 0) << run.out << ReadFile(scratch.Path("base/logs/bgprocess.log"));
        EXPECT_NE(run.out.find("job cons (consolidation): completed"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("job back (media backup): completed"), std::string::npos) << run.out;

        // Every copy is byte for byte its source, and nothing else is there.
        std::map<std::string, std::string> cons_listed, back_listed;
        for (const std::string& f : p.files) cons_listed[f.substr(p.root.size() + 1)] = f;
        for (const std::string& f : p.backup_files) back_listed[f.substr(p.backup_source.size() + 1)] = f;
        for (const auto& [dests, listed] :
             {std::pair{&cons_dests, &cons_listed}, std::pair{&back_dests, &back_listed}}) {
            for (const std::string& d : *dests) {
                std::set<std::string> want;
                for (const auto& l : *listed) {
                    want.insert(l.first);
                    EXPECT_TRUE(SameBytes(l.second, d + "/" + l.first)) << d << "/" << l.first;
                }
                EXPECT_EQ(FilesBelow(d, true), want) << d;
            }
        }

        // A manifest when one is asked and a digest is kept (ASC MHL has no
        // entry without a digest).
        bool manifest = *c.mhl && (*c.checksum || (c.verify && std::string(c.mhl) == "mhl"));
        for (size_t k = 0; k < cons_dests.size(); ++k) {
            if (manifest) {
                CheckManifest(c, cons_dests[k], cons_listed);
                CheckManifest(c, back_dests[k], back_listed);
            } else {
                EXPECT_TRUE(NewestManifest(cons_dests[k], true).empty());
                EXPECT_TRUE(NewestManifest(cons_dests[k], false).empty());
            }
        }

        // Init XML files: one per frame sequence (a lone clip is a sequence
        // of one) with the digest of its frames read in order.
        std::vector<InitXml> init = InitXmlFiles(project);
        if (!*c.checksum) {
            EXPECT_TRUE(init.empty());
            continue;
        }
        EXPECT_EQ(init.size(), 3u);
        for (const Shot& s : p.shots) {
            uint64_t size = 0;
            for (const std::string& f : s.frames) size += fs::file_size(f);
            int found = 0;
            for (const InitXml& x : init) {
                if (x.shot != s.uuid) continue;
                ++found;
                EXPECT_EQ(x.checksum, DigestOfConcatenation(c.checksum, s.frames)) << s.uuid;
                EXPECT_EQ(x.size, std::to_string(size)) << s.uuid;
                EXPECT_EQ(x.type, std::string(c.checksum) == "md5" ? "MD5" : std::string(c.checksum) == "sha1" ? "SHA1" : "xxHash64");
            }
            EXPECT_EQ(found, 1) << s.uuid;
        }
    }
}

// With relink the host learns where each sequence and audio file now lies:
// one Init XML file per sequence naming its first frame's copy, one per
// audio file (the repeated one too) naming its copy.
TEST(ConsolidateTable, RelinkInitXmlFiles) {
    Scratch scratch("relink");
    Project p = MakeProject(scratch.Dir());
    std::string dest = MakeFolders({scratch.Path("copy1")})[0];
    std::string job = scratch.Path("in/relink.job");
    WriteFile(job, ConsolidationJobXml(p.root, scratch.Path("project"), "relink", {dest}, p.shots));
    RunResult run = RunProgram({Bgthost(), "run", "--base", scratch.Path("base"), job}, scratch.Path("run.txt"));
    ASSERT_EQ(run.exit_code, 0) << run.out;
    std::vector<InitXml> init = InitXmlFiles(scratch.Path("project"));
    std::multiset<std::string> sequences, audio, want_sequences, want_audio;
    for (const InitXml& x : init) {
        EXPECT_TRUE(x.checksum.empty()) << x.file;  // no checksum was asked
        (x.audio ? audio : sequences).insert(x.shot + " " + x.relink);
    }
    for (const Shot& s : p.shots) {
        want_sequences.insert(s.uuid + " " + p.Copied(dest, s.frames[0]));
        for (const std::string& a : s.audio) want_audio.insert(s.uuid + " " + p.Copied(dest, a));
    }
    EXPECT_EQ(sequences, want_sequences);
    EXPECT_EQ(audio, want_audio);
}

// bgthost consolidate builds the job from a folder: numbered frames become
// one shot's frame table, the clip a shot with its audio and sidecar.
TEST(ConsolidateTable, BgthostConsolidateBuildsTheJobFromAFolder) {
    Scratch scratch("folder");
    Project p = MakeProject(scratch.Dir());
    std::string source = p.root + "/Day1";
    std::vector<std::string> args = {Bgthost(), "consolidate", "--source", source, "--checksum", "xxh64",
                                     "--verify", "--mhl", "ascmhl", "--id", "day1", "--base", scratch.Path("base"),
                                     "--project", scratch.Path("project")};
    for (int k = 1; k <= 3; ++k) {
        args.push_back("--dest");
        args.push_back(MakeFolders({scratch.Path("d" + std::to_string(k))})[0]);
    }
    RunResult run = RunProgram(args, scratch.Path("run.txt"));
    ASSERT_EQ(run.exit_code, 0) << run.out;
    std::set<std::string> want;
    for (const auto& entry : fs::recursive_directory_iterator(source))
        if (entry.is_regular_file()) want.insert("Day1/" + fs::relative(entry.path(), source).string());
    for (int k = 1; k <= 3; ++k) {
        std::string d = scratch.Path("d" + std::to_string(k));
        EXPECT_EQ(FilesBelow(d), want);
        for (const std::string& rel : want) EXPECT_TRUE(SameBytes(p.root + "/" + rel, d + "/" + rel)) << rel;
        std::string manifest = NewestManifest(d, true);
        EXPECT_NE(run.out.find("manifest: " + manifest), std::string::npos) << run.out;
        EXPECT_EQ(ManifestEntries(manifest).size(), want.size());
    }
    // The frames of A001 are one sequence: its Init XML carries their digest.
    bool sequence = false;
    for (const InitXml& x : InitXmlFiles(scratch.Path("project")))
        sequence = sequence || x.checksum == DigestOfConcatenation("xxh64", p.shots[0].frames);
    EXPECT_TRUE(sequence);

    // Bad requests are refused before anything runs.
    RunResult inside = RunProgram({Bgthost(), "consolidate", "--source", source, "--dest", source + "/A001/x", "--base",
                             scratch.Path("base")},
                            scratch.Path("bad.txt"));
    EXPECT_EQ(inside.exit_code, 1) << inside.out;
    RunResult no_dest = RunProgram({Bgthost(), "consolidate", "--source", source}, scratch.Path("bad2.txt"));
    EXPECT_EQ(no_dest.exit_code, 1);
    RunResult bad_sum = RunProgram({Bgthost(), "consolidate", "--source", source, "--dest", scratch.Path("x"),
                              "--checksum", "crc32"},
                             scratch.Path("bad3.txt"));
    EXPECT_EQ(bad_sum.exit_code, 1);
}

}  // namespace
