// Media hash lists: file names, checksum texts, C4 ids, ASC MHL v2.0
// manifests and their history (validated with xmllint against the format's
// schemas), and MHL v1.0 manifests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bgt_mhl.h"
#include "test_util.h"

using namespace bgt_test;

namespace {

// 5 June 2024, 14:03:09 UTC.
constexpr int64_t kStart = 1717596189;

// Schemas are read from the test fixture folder. Manifests are validated against ASCMHL.xsd and
// the chain file against ASCMHLDirectory.xsd, in the tests below.
std::string SchemaDir() { return FixtureDir() + "/ascmhl"; }
std::string ManifestSchema() { return SchemaDir() + "/ASCMHL.xsd"; }
std::string ChainSchema() { return SchemaDir() + "/ASCMHLDirectory.xsd"; }

// C4 ids of files by the independent computation; `paths` one a line.
std::string PythonC4(const std::string& paths) {
    // Each line of `paths` becomes its own Quote'd argument, so one script run covers every path
    // and prints one id per line. An empty `paths` passes no arguments.
    std::string args, line;
    std::istringstream in(paths);
    while (std::getline(in, line)) args += " " + Quote(line);
    std::string out;
    // EXPECT rather than ASSERT, so a failed script run still returns its output and the caller's
    // comparison fails with it. The trailing-newline trim below lets a single id compare equal to
    // text read from the chain.
    EXPECT_EQ(Run("python3 " + Quote(SourceDir() + "/tests/bgt_jobs/c4id.py") + args, &out), 0) << out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// Only these four fields are set; every other field of BGTMhlEntry keeps its default.
BGTMhlEntry Entry(const std::string& rel, uint64_t size, int type, const std::string& sum) {
    BGTMhlEntry e;
    e.relative_path = rel;
    e.size = size;
    e.checksum_type = type;
    e.checksum = sum;
    return e;
}

// Local name XPath, so that the default namespace of a manifest does not matter.
std::string L(const std::string& name) { return "*[local-name()='" + name + "']"; }

// The error_code overload makes a missing folder give an empty list instead of throwing. Sorting
// makes comparisons with literal vectors independent of directory order.
std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Generation numbers are zero-padded to four digits but never cut: 1 gives 0001, 12 gives 0012 and
// 12345 stays 12345. Version 1 puts the file straight into the folder, with no ascmhl subfolder
// and no number. A trailing slash leaves an empty base name, hence "0001__". The 231-character
// folder would make a version 2 name of 231+8+5+230+22 = 496 characters.
TEST(MhlNames, FileNames) {
    struct Case {
        std::string folder;
        int version, generation;
        bool ok;
        std::string name;
    } cases[] = {
        {"/mnt/Backup/Day1", 2, 1, true, "/mnt/Backup/Day1/ascmhl/0001_Day1_2024-06-05_140309.mhl"},
        {"/mnt/Backup/Day1", 2, 12, true, "/mnt/Backup/Day1/ascmhl/0012_Day1_2024-06-05_140309.mhl"},
        {"/mnt/Backup/Day1", 2, 12345, true, "/mnt/Backup/Day1/ascmhl/12345_Day1_2024-06-05_140309.mhl"},
        {"/mnt/Backup/Day1", 1, 1, true, "/mnt/Backup/Day1/Day1_2024-06-05_140309.mhl"},
        // '\' is part of the folder's name.
        {"/mnt/Card\\A", 1, 1, true, "/mnt/Card\\A/Card\\A_2024-06-05_140309.mhl"},
        {"/mnt/Card\\A", 2, 1, true, "/mnt/Card\\A/ascmhl/0001_Card\\A_2024-06-05_140309.mhl"},
        {"/mnt/Backup/", 2, 1, true, "/mnt/Backup//ascmhl/0001__2024-06-05_140309.mhl"},
        {"Day1", 2, 1, true, "Day1/ascmhl/0001_Day1_2024-06-05_140309.mhl"},
        {"/mnt/Day1", 0, 1, false, ""},
        {"/mnt/Day1", 3, 1, false, ""},
        {"/" + std::string(230, 'x'), 2, 1, false, ""},  // would pass 259 characters
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        char out[BGT_MHL_PATH_MAX];
        // `out` is not initialised, so the failing cases expecting "" show that MakeMhlFileName
        // writes an empty string on failure too.
        EXPECT_EQ(MakeMhlFileName(out, sizeof out, c.folder.c_str(), kStart, c.version, c.generation), c.ok);
        EXPECT_EQ(out, c.name);
    }
    char small[20];
    // "/mnt/Day1/Day1_2024-06-05_140309.mhl" is 36 characters, which cannot fit in 20 bytes. The
    // call leaves the generation argument to its default.
    EXPECT_FALSE(MakeMhlFileName(small, sizeof small, "/mnt/Day1", kStart, 1));
    EXPECT_STREQ(small, "");
}

// MD5 text is upper-case and SHA-1 text lower-case. The xxHash64 text is 16 lower-case digits with
// its leading zero kept. A default record and the unknown type 9 both give an empty text.
TEST(MhlChecksums, Texts) {
    BGTChecksumRecord md5 = Md5Record("d41d8cd98f00b204e9800998ecf8427e");
    BGTChecksumRecord sha1;
    sha1.type = CHECKSUM_SHA1;
    const uint32_t words[5] = {0xda39a3ee, 0x5e6b4b0d, 0x3255bfef, 0x95601890, 0xafd80709};
    memcpy(sha1.sha1, words, sizeof words);
    BGTChecksumRecord xxh;
    xxh.type = CHECKSUM_XXH64;
    xxh.xxh64 = 0x0ef46db3751d8e99ULL;
    BGTChecksumRecord none;
    BGTChecksumRecord odd;
    odd.type = 9;
    EXPECT_EQ(BGTChecksumText(md5), "D41D8CD98F00B204E9800998ECF8427E");
    // The expected SHA-1 text is the five words in order, eight hex digits each.
    EXPECT_EQ(BGTChecksumText(sha1), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(BGTChecksumText(xxh), "0ef46db3751d8e99");
    EXPECT_EQ(BGTChecksumText(none), "");
    EXPECT_EQ(BGTChecksumText(odd), "");
    EXPECT_STREQ(ChecksumTypeName(CHECKSUM_XXH64), "xxHash64");
    EXPECT_STREQ(ChecksumTypeName(CHECKSUM_NONE), "None");
    EXPECT_STREQ(MhlVersionName(MHL_V2), "v2.0");
}

// SHA-512 padding adds at least 17 bytes to a 128-byte block. So 111 bytes (111+17 = 128) is the
// longest input that fits one block, while 112 needs a second block. 127 and 128 sit at the block
// edge, and 1 MiB covers many blocks.
TEST(MhlC4, AgreesWithAnIndependentComputation) {
    TempDir dir;
    // Lengths around the SHA-512 block and padding edges.
    std::vector<std::string> inputs = {"", "abc", std::string(111, 'a'), std::string(112, 'b'),
                                       std::string(127, 'c'), std::string(128, 'd'), std::string(1 << 20, 'e')};
    std::string paths;
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::string path = dir / ("in" + std::to_string(i));
        WriteFile(path, inputs[i]);
        // Paths are joined with newlines and no trailing one, matching the one-path-a-line input
        // PythonC4 expects.
        paths += (i ? "\n" : "") + path;
    }
    // One run of the independent computation for all inputs, one id a line.
    std::vector<std::string> expected;
    std::istringstream lines(PythonC4(paths));
    for (std::string line; std::getline(lines, line);) expected.push_back(line);
    // ASSERT so that expected[i] below is never read past its end.
    ASSERT_EQ(expected.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        std::string id = BGTC4Id(inputs[i].data(), inputs[i].size());
        // A C4 id is "c4" followed by 88 base58 digits.
        EXPECT_EQ(id.size(), 90u);
        EXPECT_EQ(id, expected[i]) << "length " << inputs[i].size();
    }
    // The C4 id of no bytes at all, as published with the C4 format.
    EXPECT_EQ(BGTC4Id("", 0),
              "c459dsjfscH38cYeXXYogktxf4Cd9ibshE3BHUo6a58hBXmRQdZrAkZzsWcbWtDg5oQstpDuni4Hirj75GEmTc1sFT");
    // Small digests are padded with the zero digit '1' to 90 characters.
    unsigned char digest[64] = {0};
    // Worked base58 cases. All-zero digests give only the zero digit '1'. The value 57 is the
    // highest single digit, 'z'. The value 58 = 1*58 + 0 needs two digits, "2" then "1".
    EXPECT_EQ(BGTC4IdFromDigest(digest), "c4" + std::string(88, '1'));
    digest[63] = 57;
    EXPECT_EQ(BGTC4IdFromDigest(digest), "c4" + std::string(87, '1') + "z");
    digest[63] = 58;
    EXPECT_EQ(BGTC4IdFromDigest(digest), "c4" + std::string(86, '1') + "21");
    // 2^512-1 is below 58^88 (about 2^515.5) but above 58^87 (about 2^509.6). The all-0xff digest
    // therefore fills all 88 digits, and its first digit cannot be '1'.
    memset(digest, 0xff, sizeof digest);
    std::string max = BGTC4IdFromDigest(digest);
    EXPECT_EQ(max.size(), 90u);
    EXPECT_NE(max[2], '1');
}

// The five entries are used by index in the tests below. Index 3 names a file that does not exist
// and index 4 has no digest. The sizes match the bytes written: "movie-data" is 10, "more-data" is
// 9, "RIFF" is 4 and "x" is 1.
class MhlFiles : public ::testing::Test {
protected:
    TempDir dir;
    LogCapture log;
    std::string dest;
    std::vector<BGTMhlEntry> entries;

    void SetUp() override {
        dest = dir / "Backup/Day1";
        WriteFile(dest + "/Clips/A001.mov", "movie-data");
        WriteFile(dest + "/Clips/A002.mov", "more-data");
        WriteFile(dest + "/audio/a.wav", "RIFF");
        WriteFile(dest + "/notes & more.txt", "x");
        entries = {
            Entry("Clips/A001.mov", 10, CHECKSUM_MD5, "9E107D9D372BB6826BD81D3542A419D6"),
            Entry("Clips/A002.mov", 9, CHECKSUM_SHA1, "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"),
            Entry("audio/a.wav", 4, CHECKSUM_XXH64, "0EF46DB3751D8E99"),
            Entry("missing/gone.mov", 7, CHECKSUM_MD5, "00112233445566778899AABBCCDDEEFF"),
            Entry("notes & more.txt", 1, CHECKSUM_NONE, ""),
        };
    }
    // Version 2 manifests and the chain live in this subfolder; version 1 manifests do not.
    std::string History() const { return dest + "/ascmhl"; }
    std::string Chain() const { return History() + "/ascmhl_chain.xml"; }
};

// One job with all five entries. The result must be exactly the generation 1 manifest plus a new
// chain file.
TEST_F(MhlFiles, AscMhlManifestValidatesAndStartsAHistory) {
    ASSERT_TRUE(WriteMhlFile(dest.c_str(), kStart, entries.data(), entries.size(), MHL_V2));
    std::string manifest = History() + "/0001_Day1_2024-06-05_140309.mhl";
    ASSERT_TRUE(fs::exists(manifest)) << ::testing::PrintToString(FilesIn(History()));
    EXPECT_EQ(FilesIn(History()), (std::vector<std::string>{"0001_Day1_2024-06-05_140309.mhl", "ascmhl_chain.xml"}));
    EXPECT_TRUE(ValidatesAgainst(manifest, ManifestSchema()));
    EXPECT_TRUE(ValidatesAgainst(Chain(), ChainSchema()));
    EXPECT_EQ(log.Count("Created v2.0 MHL file: " + manifest), 1);

    // The file without a digest is left out, with one log line.
    EXPECT_EQ(XPath(manifest, "count(//" + L("hash") + ")"), "4");
    EXPECT_EQ(log.Count("File without checksum left out of ASC MHL manifest: notes & more.txt"), 1);
    EXPECT_EQ(XPath(manifest, "count(//" + L("null") + ")"), "0");

    std::string h1 = "//" + L("hash") + "[1]";
    EXPECT_EQ(XPath(manifest, "string(" + h1 + "/" + L("path") + ")"), "Clips/A001.mov");
    EXPECT_EQ(XPath(manifest, "string(" + h1 + "/" + L("path") + "/@size)"), "10");
    EXPECT_FALSE(XPath(manifest, "string(" + h1 + "/" + L("path") + "/@lastmodificationdate)").empty());
    // Hash texts are lower-case hex.
    EXPECT_EQ(XPath(manifest, "string(" + h1 + "/" + L("md5") + ")"), "9e107d9d372bb6826bd81d3542a419d6");
    EXPECT_EQ(XPath(manifest, "string(" + h1 + "/" + L("md5") + "/@action)"), "original");
    // The hash date comes from kStart, written with a +00:00 offset.
    EXPECT_EQ(XPath(manifest, "string(" + h1 + "/" + L("md5") + "/@hashdate)"), "2024-06-05T14:03:09+00:00");
    EXPECT_EQ(XPath(manifest, "string(//" + L("hash") + "[2]/" + L("sha1") + ")"),
              "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12");
    EXPECT_EQ(XPath(manifest, "string(//" + L("hash") + "[3]/" + L("xxh64") + ")"), "0ef46db3751d8e99");
    // A file whose date cannot be read has no lastmodificationdate.
    EXPECT_EQ(XPath(manifest, "count(//" + L("hash") + "[4]/" + L("path") + "/@lastmodificationdate)"), "0");
    EXPECT_FALSE(XPath(manifest, "string(//" + L("creationdate") + ")").empty());
    EXPECT_FALSE(XPath(manifest, "string(//" + L("hostname") + ")").empty());
    EXPECT_EQ(XPath(manifest, "string(//" + L("tool") + ")"), "KORVANE Product Suite");
    EXPECT_EQ(XPath(manifest, "string(//" + L("tool") + "/@version)"), "9.8");
    EXPECT_EQ(XPath(manifest, "string(//" + L("process") + ")"), "transfer");
    EXPECT_EQ(XPath(manifest, "count(//" + L("ignore") + "/" + L("pattern") + ")"), "3");

    // The chain names the manifest with its C4 id.
    std::string hl = "/" + L("ascmhldirectory") + "/" + L("hashlist");
    // A first job on a folder with no chain creates one hashlist with sequence number 1.
    EXPECT_EQ(XPath(Chain(), "count(" + hl + ")"), "1");
    EXPECT_EQ(XPath(Chain(), "string(" + hl + "/@sequencenr)"), "1");
    EXPECT_EQ(XPath(Chain(), "string(" + hl + "/" + L("path") + ")"), "0001_Day1_2024-06-05_140309.mhl");
    // The chain's c4 must equal the independent id of the manifest's bytes as written.
    EXPECT_EQ(XPath(Chain(), "string(" + hl + "/" + L("c4") + ")"), PythonC4(manifest));
}

// The first job writes entries 0 to 2, the second entries 1 and 2. Both use kStart, so the
// timestamp part of both names is the same.
TEST_F(MhlFiles, SecondJobAddsGenerationTwoToTheSameChain) {
    ASSERT_TRUE(WriteMhlFile(dest.c_str(), kStart, entries.data(), 3, MHL_V2));
    std::string first = History() + "/0001_Day1_2024-06-05_140309.mhl";
    const std::string first_bytes = ReadFile(first);
    const std::string first_c4 = PythonC4(first);

    // The same second again must not overwrite generation 1.
    ASSERT_TRUE(WriteMhlFile(dest.c_str(), kStart, entries.data() + 1, 2, MHL_V2));
    std::string second = History() + "/0002_Day1_2024-06-05_140309.mhl";
    ASSERT_TRUE(fs::exists(second)) << ::testing::PrintToString(FilesIn(History()));
    // Generation 1 must be byte for byte unchanged after the second write.
    EXPECT_EQ(ReadFile(first), first_bytes);
    EXPECT_TRUE(ValidatesAgainst(second, ManifestSchema()));
    EXPECT_TRUE(ValidatesAgainst(Chain(), ChainSchema()));

    std::string hl = "/" + L("ascmhldirectory") + "/" + L("hashlist");
    EXPECT_EQ(XPath(Chain(), "count(" + hl + ")"), "2");
    EXPECT_EQ(XPath(Chain(), "string(" + hl + "[1]/@sequencenr)"), "1");
    // The existing chain entry keeps its c4 while the new one is appended.
    EXPECT_EQ(XPath(Chain(), "string(" + hl + "[1]/" + L("c4") + ")"), first_c4);
    EXPECT_EQ(XPath(Chain(), "string(" + hl + "[2]/@sequencenr)"), "2");
    EXPECT_EQ(XPath(Chain(), "string(" + hl + "[2]/" + L("path") + ")"), "0002_Day1_2024-06-05_140309.mhl");
    EXPECT_EQ(XPath(Chain(), "string(" + hl + "[2]/" + L("c4") + ")"), PythonC4(second));
    // Two manifests plus the chain make exactly three files.
    EXPECT_EQ(FilesIn(History()).size(), 3u) << "no temporary file is left behind";
}

// The planted manifests and c4 texts are placeholders; only their names and the chain's entries
// matter here.
TEST_F(MhlFiles, HistoryContinuesAfterTheGenerationsFoundInTheFolder) {
    // A history made elsewhere: three generations, the chain naming two of them.
    fs::create_directories(History());
    for (const char* n : {"0001_Day1_2019-10-11_155603.mhl", "0002_Day1_2019-10-12_101010.mhl",
                          "0003_Day1_2019-10-13_101010.mhl"})
        WriteFile(History() + "/" + n, "<hashlist version=\"2.0\"/>");
    WriteFile(Chain(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">"
              "<hashlist sequencenr=\"1\"><path>0001_Day1_2019-10-11_155603.mhl</path><c4>c4one</c4></hashlist>"
              "<hashlist sequencenr=\"2\"><path>0002_Day1_2019-10-12_101010.mhl</path><c4>c4two</c4></hashlist>"
              "</ascmhldirectory>\n");
    // The new file number follows the highest generation found in the folder (3, so 0004). The
    // sequence number follows the chain's own count (2, so 3).
    ASSERT_TRUE(WriteMhlFile(dest.c_str(), kStart, entries.data(), 2, MHL_V2));
    std::string fourth = History() + "/0004_Day1_2024-06-05_140309.mhl";
    ASSERT_TRUE(fs::exists(fourth)) << ::testing::PrintToString(FilesIn(History()));
    std::string hl = "/" + L("ascmhldirectory") + "/" + L("hashlist");
    EXPECT_EQ(XPath(Chain(), "count(" + hl + ")"), "3");
    // Existing chain entries are kept as they were, placeholder c4 included.
    EXPECT_EQ(XPath(Chain(), "string(" + hl + "[2]/" + L("c4") + ")"), "c4two");
    EXPECT_EQ(XPath(Chain(), "string(" + hl + "[3]/@sequencenr)"), "3");
    EXPECT_EQ(XPath(Chain(), "string(" + hl + "[3]/" + L("path") + ")"), "0004_Day1_2024-06-05_140309.mhl");
    EXPECT_EQ(XPath(Chain(), "string(" + hl + "[3]/" + L("c4") + ")"), PythonC4(fourth));
    EXPECT_TRUE(ValidatesAgainst(Chain(), ChainSchema()));
}

// The chain is truncated XML.
TEST_F(MhlFiles, AnUnreadableChainIsLeftAloneAndNoManifestAdded) {
    fs::create_directories(History());
    WriteFile(Chain(), "<ascmhldirectory><hashlist>");
    // The write fails and leaves the chain's bytes unchanged, adds no manifest and logs one line.
    ASSERT_FALSE(WriteMhlFile(dest.c_str(), kStart, entries.data(), 2, MHL_V2));
    EXPECT_EQ(ReadFile(Chain()), "<ascmhldirectory><hashlist>");
    EXPECT_EQ(FilesIn(History()), (std::vector<std::string>{"ascmhl_chain.xml"}));
    EXPECT_EQ(log.Count("ASC MHL chain file cannot be read, no manifest added: " + Chain()), 1);
}

// Each case must return false and leave no chain behind.
TEST_F(MhlFiles, NothingIsWrittenWithoutEntries) {
    struct Case {
        const char* name;
        size_t first, count;
        int version;
    } cases[] = {
        {"no entries", 0, 0, MHL_V2},
        {"version none", 0, 2, MHL_NONE},
        {"version unknown", 0, 2, 3},
        {"only files without digest", 4, 1, MHL_V2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(WriteMhlFile(dest.c_str(), kStart, entries.data() + c.first, c.count, c.version));
        EXPECT_FALSE(fs::exists(History() + "/ascmhl_chain.xml"));
    }
    // Sorted byte order puts "Clips" before "audio" because upper-case letters come first. Only
    // the fixture's own files remain, so no ascmhl folder or version 1 manifest was made.
    EXPECT_EQ(FilesIn(dest), (std::vector<std::string>{"Clips", "audio", "notes & more.txt"}));
    // A destination that cannot be created gives false.
    WriteFile(dir / "plainfile", "x");
    // The parent "plainfile" is a regular file, so the destination folder cannot be created.
    EXPECT_FALSE(WriteMhlFile((dir / "plainfile/sub").c_str(), kStart, entries.data(), 2, MHL_V1));
}

TEST_F(MhlFiles, MhlVersionOneStructure) {
    // Version 1 writes the manifest straight into dest. It is found below by its .mhl suffix.
    ASSERT_TRUE(WriteMhlFile(dest.c_str(), kStart, entries.data(), entries.size(), MHL_V1));
    std::vector<std::string> names = FilesIn(dest);
    std::string manifest;
    for (const std::string& n : names)
        if (n.size() > 4 && n.substr(n.size() - 4) == ".mhl") manifest = dest + "/" + n;
    ASSERT_FALSE(manifest.empty());
    // rfind with position 0 tests that the name starts with "Day1_".
    EXPECT_EQ(fs::path(manifest).filename().string().rfind("Day1_", 0), 0u);
    EXPECT_FALSE(fs::exists(History()));
    // Version 1 is only checked for well-formed XML; no schema is used.
    EXPECT_TRUE(WellFormed(manifest));
    EXPECT_EQ(log.Count("Created v1.0 MHL file: " + manifest), 1);

    EXPECT_EQ(XPath(manifest, "string(/hashlist/@version)"), "1.0");
    EXPECT_EQ(XPath(manifest, "string(/hashlist/creatorinfo/tool)"), "KORVANE Product Suite v9.8");
    EXPECT_EQ(XPath(manifest, "string(/hashlist/creatorinfo/startdate)"), "2024-06-05T14:03:09Z");
    // The finish date depends on the clock, so only its length is checked: "YYYY-MM-DDThh:mm:ssZ"
    // is 20 characters.
    EXPECT_EQ(XPath(manifest, "string-length(/hashlist/creatorinfo/finishdate)"), "20");
    EXPECT_EQ(XPath(manifest, "count(/hashlist/hash)"), "5");
    EXPECT_EQ(XPath(manifest, "string(/hashlist/hash[1]/file)"), "Clips/A001.mov");
    EXPECT_EQ(XPath(manifest, "string(/hashlist/hash[1]/size)"), "10");
    EXPECT_EQ(XPath(manifest, "string-length(/hashlist/hash[1]/lastmodificationdate)"), "20");
    // Version 1 keeps the MD5 text as given, in upper case.
    EXPECT_EQ(XPath(manifest, "string(/hashlist/hash[1]/md5)"), "9E107D9D372BB6826BD81D3542A419D6");
    EXPECT_EQ(XPath(manifest, "string(/hashlist/hash[1]/hashdate)"), "2024-06-05T14:03:09Z");
    EXPECT_EQ(XPath(manifest, "string(/hashlist/hash[2]/sha1)"), "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12");
    // The xxHash64 element is xxhash64be, with the text upper-case as in the entry.
    EXPECT_EQ(XPath(manifest, "string(/hashlist/hash[3]/xxhash64be)"), "0EF46DB3751D8E99");
    EXPECT_EQ(XPath(manifest, "count(/hashlist/hash[4]/lastmodificationdate)"), "0");
    // Unlike version 2, the entry without a digest is kept, marked with a null element.
    EXPECT_EQ(XPath(manifest, "count(/hashlist/hash[5]/null)"), "1");
    EXPECT_EQ(XPath(manifest, "string(/hashlist/hash[5]/file)"), "notes & more.txt");
    // Element order inside a hash.
    EXPECT_EQ(XPath(manifest, "name(/hashlist/hash[1]/*[1])"), "file");
    // md5 fourth and hashdate fifth means the digest follows the file, size and date elements and
    // precedes its hash date.
    EXPECT_EQ(XPath(manifest, "name(/hashlist/hash[1]/*[4])"), "md5");
    EXPECT_EQ(XPath(manifest, "name(/hashlist/hash[1]/*[5])"), "hashdate");
}
