// Files and folders, file lists, the argument vector, start-up and running a
// library's entry, and messages.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "korvcore/korvcore.h"
#include "korvos/korv_files.h"

using korvos::files::file_get_stamp;
using korvos::files::file_stamp;

namespace {

// Fixture that gives each test its own new folder under /tmp. Afterwards it deletes the folder
// with everything in it.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/korvcore-files-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir_ = pattern;
    }
    void TearDown() override {
        // The path is quoted for the shell, and the removal must succeed.
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(0, std::system(cmd.c_str()));
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete when write returns.
    static void write(const std::string& p, const std::string& text) {
        std::ofstream(p, std::ios::binary) << text;
    }
    // The whole file, byte for byte.
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir_;
};

// Catches the messages sent while it lives. The constructor installs sink and keeps the previous
// sink and its user pointer, and the destructor puts them back. Each message is stored as its
// level and text.
struct Captured {
    std::vector<std::pair<int, std::string>> lines;
    kr_msg_sink previous = nullptr;
    void* previous_user = nullptr;
    Captured() { previous = kr_set_message_sink(sink, this, &previous_user); }
    ~Captured() { kr_set_message_sink(previous, previous_user); }
    static void sink(int level, const char* text, void* user) {
        static_cast<Captured*>(user)->lines.emplace_back(level, text);
    }
};

// ---------------------------------------------------------------------------

using Files = TempDir;

// After each round the newest older copy is .1. So after twelve rounds generation g sits at .(13 -
// g): generation 12 at .1 and generation 3 at .10.
TEST_F(Files, BackupKeepsTenOlderCopiesAndDropsTheOldest) {
    std::string log = path("bgprocess.log");
    for (int generation = 1; generation <= 12; ++generation) {
        write(log, "generation " + std::to_string(generation));
        // The file is moved away rather than copied: it no longer exists afterwards.
        ASSERT_EQ(0, file_backup(log.c_str(), 10));
        EXPECT_FALSE(file_exists(log.c_str()));
    }
    // .1 is the newest older copy, .10 the oldest; generations 1 and 2 are gone.
    for (int i = 1; i <= 10; ++i)
        EXPECT_EQ("generation " + std::to_string(13 - i), read(log + "." + std::to_string(i))) << i;
    EXPECT_FALSE(file_exists((log + ".11").c_str()));
    EXPECT_FALSE(file_exists((log + ".0").c_str()));

    // No file: nothing to do, nothing changed.
    EXPECT_EQ(0, file_backup(log.c_str(), 10));
    EXPECT_EQ("generation 12", read(log + ".1"));
}

// Before the backup only .3 exists, and three copies are kept.
TEST_F(Files, BackupFillsGapsWithoutLosingCopies) {
    std::string f = path("a.txt");
    write(f + ".3", "three");
    write(f, "current");
    ASSERT_EQ(0, file_backup(f.c_str(), 3));
    EXPECT_EQ("current", read(f + ".1"));
    // Nothing was at .1, so nothing moves on to .2.
    EXPECT_FALSE(file_exists((f + ".2").c_str()));
    EXPECT_FALSE(file_exists((f + ".4").c_str()));  // the old .3 was the oldest: dropped
}

TEST_F(Files, ExistsSizeDeleteMove) {
    std::string a = path("a"), b = path("b");
    EXPECT_FALSE(file_exists(a.c_str()));
    // A missing file has size -1, and deleting it fails.
    EXPECT_EQ(-1, file_size(a.c_str()));
    EXPECT_NE(0, file_delete(a.c_str()));
    write(a, "12345");
    write(b, "other");
    EXPECT_TRUE(file_exists(a.c_str()));
    EXPECT_EQ(5, file_size(a.c_str()));

    // Without overwrite an existing destination stays, and so does the source.
    EXPECT_NE(0, file_move(a.c_str(), b.c_str(), false));
    EXPECT_EQ("12345", read(a));
    EXPECT_EQ("other", read(b));
    // With overwrite the destination is replaced and the source removed.
    EXPECT_EQ(0, file_move(a.c_str(), b.c_str(), true));
    EXPECT_FALSE(file_exists(a.c_str()));
    EXPECT_EQ("12345", read(b));
    // Without overwrite the move works when the destination does not exist.
    EXPECT_EQ(0, file_move(b.c_str(), a.c_str(), false));
    EXPECT_EQ("12345", read(a));
    EXPECT_NE(0, file_move(b.c_str(), a.c_str(), true));  // source gone

    EXPECT_EQ(0, file_delete(a.c_str()));
    EXPECT_FALSE(file_exists(a.c_str()));
}

TEST_F(Files, MoveAcrossFileSystems) {
    // /dev/shm is a separate tmpfs on most machines; skip where it is not.
    struct stat here, shm;
    // Equal st_dev means both folders lie on one file system, where the move would not cross
    // devices.
    if (stat("/dev/shm", &shm) != 0 || stat(dir_.c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no second file system";
    std::string remote = "/dev/shm/korvcore-move-" + std::to_string(getpid());
    // A 3 MiB file (3 << 20 = 3145728 bytes) of 'q'.
    write(remote, std::string(3 << 20, 'q'));
    std::string local = path("moved");
    write(local, "existing");
    // Across file systems too, an existing destination stays when overwrite is off.
    EXPECT_NE(0, file_move(remote.c_str(), local.c_str(), false));
    EXPECT_EQ("existing", read(local));
    // The system rename refuses to cross file systems, yet this move must succeed and remove the
    // source.
    ASSERT_EQ(0, file_move(remote.c_str(), local.c_str(), true));
    EXPECT_FALSE(file_exists(remote.c_str()));
    EXPECT_EQ(std::string(3 << 20, 'q'), read(local));
    // No temporary file is left beside it.
    dir_list* list = flist_findfiles(dir_.c_str(), "*", false, 0);
    ASSERT_NE(nullptr, list);
    EXPECT_EQ(1, list->count);
    flist_delete(list);
}

TEST_F(Files, EnsureDirectoryCreatesTheChain) {
    std::string deep = path("x/y/z/");
    // Every missing folder of the chain is made, and the call hands back the very pointer it was
    // given.
    EXPECT_EQ(deep.c_str(), file_ensure_directory(deep.c_str(), nullptr, nullptr));
    struct stat st;
    ASSERT_EQ(0, stat(path("x/y/z").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_NE(nullptr, file_ensure_directory(deep.c_str()));  // exists already
    write(path("file"), "x");
    // A path naming a file, a path under a file and an empty path all give nullptr.
    EXPECT_EQ(nullptr, file_ensure_directory(path("file").c_str()));
    EXPECT_EQ(nullptr, file_ensure_directory(path("file/sub").c_str()));
    EXPECT_EQ(nullptr, file_ensure_directory(""));
}

TEST_F(Files, ModificationDateFormats) {
    std::string f = path("dated");
    write(f, "x");
    // Access time first, then modification time. The modification time carries a nanosecond part
    // that the timestamp check at the end needs.
    timespec times[2] = {{1700000000, 0}, {1700000000, 123456789}};  // 2023-11-14 22:13:20 UTC
    ASSERT_EQ(0, utimensat(AT_FDCWD, f.c_str(), times, 0));
    struct Case {
        int format;
        const char* text;
    } cases[] = {
        {0, "2023-11-14 22:13:20"},
        {1, "2023-11-14T22:13:20Z"},
        {2, "2023-11-14T22:13:20+00:00"},
    };
    for (const Case& c : cases) {
        char out[64];
        // Format 0 is date and time with a space, 1 is ISO 8601 in UTC with Z, and 2 carries an
        // explicit +00:00 offset.
        ASSERT_TRUE(file_get_mod_date_str(f.c_str(), out, sizeof out, c.format));
        EXPECT_STREQ(c.text, out);
        // One byte short of the text and its NUL: refused.
        EXPECT_FALSE(file_get_mod_date_str(f.c_str(), out, static_cast<int>(std::strlen(c.text)), c.format));
    }
    char out[64];
    // Format 3 is not known. A missing file fails too.
    EXPECT_FALSE(file_get_mod_date_str(f.c_str(), out, sizeof out, 3));
    EXPECT_FALSE(file_get_mod_date_str(path("missing").c_str(), out, sizeof out, 0));
    // Modification time in nanoseconds since the epoch: 1700000000 * 10^9 + 123456789. A missing
    // file gives 0.
    EXPECT_EQ(1700000000ULL * 1000000000ULL + 123456789ULL, file_get_modified_ts(f.c_str()));
    EXPECT_EQ(0u, file_get_modified_ts(path("missing").c_str()));
}

// A file's stamp: what stat gives, and a rewrite that keeps size and times
// still changes it (its change time, or the file itself when it was
// replaced under its name).
TEST_F(TempDir, StampTellsEveryRewrite) {
    const std::string f = path("a.mov");
    write(f, "first version");
    struct stat st {};
    ASSERT_EQ(0, stat(f.c_str(), &st));
    file_stamp stamp;
    ASSERT_TRUE(file_get_stamp(f.c_str(), &stamp));
    EXPECT_EQ(uint64_t(st.st_dev), stamp.device);
    EXPECT_EQ(uint64_t(st.st_ino), stamp.inode);
    // 13 is the length of "first version". The rewrite uses "other version", also 13 bytes, so the
    // size does not change.
    EXPECT_EQ(13, stamp.size);
    EXPECT_EQ(file_get_modified_ts(f.c_str()), stamp.modified);
    // changed is the stat change time in nanoseconds, built the same way as modified.
    EXPECT_EQ(uint64_t(st.st_ctim.tv_sec) * 1000000000ULL + uint64_t(st.st_ctim.tv_nsec), stamp.changed);
    file_stamp missing;
    EXPECT_FALSE(file_get_stamp(path("missing").c_str(), &missing));
    EXPECT_FALSE(file_get_stamp(nullptr, &missing));

    // The original access and modification times are put back after each write. Only the change
    // time and, when the file is replaced, the inode can then differ.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    struct Case {
        const char* what;
        bool replace;
    } cases[] = {{"written again in place", false}, {"replaced by a renamed copy", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        file_stamp before;
        ASSERT_TRUE(file_get_stamp(f.c_str(), &before));
        // The replace case writes a.new and renames it over a.mov, giving the name a new inode.
        const std::string target = c.replace ? path("a.new") : f;
        file_stamp after;
        // Written until the change time moves: a coarse clock may give the
        // same time to two changes close together.
        do {
            write(target, "other version");
            ASSERT_EQ(0, utimensat(AT_FDCWD, target.c_str(), times, 0));
            if (c.replace) {
                ASSERT_EQ(0, rename(target.c_str(), f.c_str()));
            }
            ASSERT_TRUE(file_get_stamp(f.c_str(), &after));
        } while (after.changed == before.changed && after.inode == before.inode);
        EXPECT_EQ(before.size, after.size);
        EXPECT_EQ(before.modified, after.modified);
        // The stamps differ although size and modified time match.
        EXPECT_NE(before, after);
        // The inode changes exactly when the file was replaced.
        EXPECT_EQ(c.replace, before.inode != after.inode);
    }
}

// The one-argument form returns the text after the last dot of the last path part. It returns an
// empty string when there is no dot, when the only dot starts the name as in .profile, or when the
// dot is last.
TEST(FileExtension, Table) {
    struct Case {
        const char* path;
        const char* extension;
    } cases[] = {
        {"clip.mov", "mov"},           {"/a/b/clip.MOV", "MOV"},     {"/a/b.d/clip", ""},
        {"archive.tar.gz", "gz"},      {"/home/u/.profile", ""},     {"name.", ""},
        {"", ""},                      {"dir/", ""},                 {"/a.b/c.d", "d"},
    };
    for (const Case& c : cases) EXPECT_STREQ(c.extension, file_extension(c.path)) << c.path;

    const char* script = "/show/run.RVSX";
    // With a wanted extension, case and a leading dot in it are ignored, and the result points at
    // the dot itself. script + 9 is the '.' of "/show/run.RVSX".
    EXPECT_EQ(script + 9, file_extension(script, ".rvsx"));
    EXPECT_EQ(script + 9, file_extension(script, "rvsx"));
    // Only the last extension counts. A name with no dot, or one made of only the dot and the
    // extension, gives nullptr.
    EXPECT_EQ(nullptr, file_extension("/show/run.rvsx.mov", ".rvsx"));
    EXPECT_EQ(nullptr, file_extension("/show/rvsx", ".rvsx"));
    EXPECT_EQ(nullptr, file_extension("/show/.rvsx", ".rvsx"));
}

using FileList = TempDir;

TEST_F(FileList, MatchesWithoutRegardToCaseAndSorts) {
    for (const char* name : {"b.TXT", "a.txt", "C.txt", "d.dat", "ab.txt", "[x].txt", "a.txt.bak"}) write(path(name), "x");
    mkdir(path("sub").c_str(), 0755);
    mkdir(path("folder.txt").c_str(), 0755);  // a folder is not listed
    write(path("sub/e.txt"), "x");

    // Results are full paths in the order of comparing with letters folded to lower case: '['
    // comes after 'C' in ASCII but before 'a'. A recursive listing adds sub/e.txt. A pattern that
    // matches nothing gives an empty list, not nullptr.
    struct Case {
        const char* pattern;
        bool recursive;
        std::vector<std::string> names;
    } cases[] = {
        {"*.txt", false, {"[x].txt", "a.txt", "ab.txt", "b.TXT", "C.txt"}},
        {"?.TXT", false, {"a.txt", "b.TXT", "C.txt"}},
        {"[x].*", false, {"[x].txt"}},  // brackets are plain characters
        {"*.txt", true, {"[x].txt", "a.txt", "ab.txt", "b.TXT", "C.txt", "sub/e.txt"}},
        {"*", false, {"[x].txt", "a.txt", "a.txt.bak", "ab.txt", "b.TXT", "C.txt", "d.dat"}},
        {"*.none", false, {}},
    };
    for (const Case& c : cases) {
        dir_list* list = flist_findfiles(dir_.c_str(), c.pattern, c.recursive, 0);
        ASSERT_NE(nullptr, list) << c.pattern;
        std::vector<std::string> got;
        for (int i = 0; i < list->count; ++i) got.push_back(list->files[i]);
        std::vector<std::string> want;
        for (const std::string& n : c.names) want.push_back(path(n));
        EXPECT_EQ(want, got) << c.pattern;
        flist_delete(list);
    }
    // A missing folder, and a file given as the folder, both give nullptr.
    EXPECT_EQ(nullptr, flist_findfiles(path("missing").c_str(), "*", false, 0));
    EXPECT_EQ(nullptr, flist_findfiles(path("a.txt").c_str(), "*", false, 0));
}

// An entry that is there but cannot be examined (here a link to nothing) is
// passed over by a plain listing and fails one that must be complete.
TEST_F(FileList, ACompleteListingFailsOnAnEntryItCannotExamine) {
    write(path("a.txt"), "x");
    // A link to a path that does not exist. It shows up in the folder, but stat on it fails.
    ASSERT_EQ(0, symlink(path("nowhere").c_str(), path("b.txt").c_str()));
    dir_list* plain = flist_findfiles(dir_.c_str(), "*", false, 0);
    ASSERT_NE(nullptr, plain);
    ASSERT_EQ(1, plain->count);
    EXPECT_EQ(path("a.txt"), plain->files[0]);
    flist_delete(plain);
    // KR_FLIST_COMPLETE makes the whole listing fail instead of skipping the entry.
    EXPECT_EQ(nullptr, flist_findfiles(dir_.c_str(), "*", false, KR_FLIST_COMPLETE));
    // Asked for, such an entry is listed (when its name matches) so that the
    // caller can name it.
    for (int flags : {KR_FLIST_UNEXAMINED, KR_FLIST_COMPLETE | KR_FLIST_UNEXAMINED}) {
        dir_list* all = flist_findfiles(dir_.c_str(), "*", false, flags);
        ASSERT_NE(nullptr, all) << flags;
        ASSERT_EQ(2, all->count) << flags;
        EXPECT_EQ(path("a.txt"), all->files[0]);
        EXPECT_EQ(path("b.txt"), all->files[1]);
        flist_delete(all);
        // The entry is listed only when its name matches: "c*" finds nothing and still succeeds.
        dir_list* none = flist_findfiles(dir_.c_str(), "c*", false, flags);
        ASSERT_NE(nullptr, none) << flags;
        EXPECT_EQ(0, none->count) << flags;
        flist_delete(none);
    }
    unlink(path("b.txt").c_str());
    // Once the broken link is gone, the complete listing succeeds.
    dir_list* complete = flist_findfiles(dir_.c_str(), "*", false, KR_FLIST_COMPLETE);
    ASSERT_NE(nullptr, complete);
    EXPECT_EQ(1, complete->count);
    flist_delete(complete);
}

TEST_F(Files, Utf8FopenIsCloseOnExec) {
    // A name with non-ASCII letters and a space.
    std::string f = path("ünïcode file.txt");
    FILE* out = kr_utf8_fopen(f.c_str(), "wb");
    ASSERT_NE(nullptr, out);
    // FD_CLOEXEC keeps the descriptor from passing to programs started with exec.
    EXPECT_TRUE(fcntl(fileno(out), F_GETFD) & FD_CLOEXEC);
    fputs("text", out);
    fclose(out);
    EXPECT_EQ("text", read(f));
    EXPECT_EQ(nullptr, kr_utf8_fopen(path("missing/x").c_str(), "rb"));
}

TEST(Machine, ComputerNameAndProgramFolder) {
    char name[256];
    // kr_computername gives the same name as gethostname. It fails when the buffer, here one byte,
    // cannot hold the name.
    ASSERT_TRUE(kr_computername(name, sizeof name));
    char host[256];
    gethostname(host, sizeof host);
    EXPECT_STREQ(host, name);
    char tiny[1];
    EXPECT_FALSE(kr_computername(tiny, sizeof tiny));

    const char* bin = std::getenv("KORV_BIN_DIR");
    ASSERT_NE(nullptr, bin);
    char want[PATH_MAX], got[PATH_MAX];
    ASSERT_NE(nullptr, realpath(bin, want));
    // file_get_code is the program folder with a trailing slash, and it resolves to the same real
    // path as KORV_BIN_DIR.
    std::string code = file_get_code();
    ASSERT_FALSE(code.empty());
    EXPECT_EQ('/', code.back());
    ASSERT_NE(nullptr, realpath(code.c_str(), got));
    EXPECT_STREQ(want, got);
}

// ---------------------------------------------------------------------------

TEST(SetArgv, SplitsTheCommandLine) {
    struct Case {
        const char* line;
        std::vector<std::string> args;  // after argument 0
    } cases[] = {
        {nullptr, {}},
        {"", {}},
        {"   \t ", {}},
        {"a b c", {"a", "b", "c"}},
        {"  a \t b  ", {"a", "b"}},
        {"\"a b\" c", {"a b", "c"}},
        {"x\"y z\"w", {"xy zw"}},
        {"a\\\"b", {"a\"b"}},                      // a\"b -> a"b
        {"\"say \\\"hi\\\"\" next", {"say \"hi\"", "next"}},
        {"C:\\path\\file.txt", {"C:\\path\\file.txt"}},  // lone backslashes stay
        {"a\\\\\"b c\"", {"a\\b c"}},              // 2n backslashes + quote: n backslashes, quote groups
        {"a\\\\\\\"b", {"a\\\"b"}},                // 2n+1: n backslashes and a quote
        {"\"\" x", {"", "x"}},                     // empty quoted argument
        {"-cmd \"my script.rvsx\" -perf", {"-cmd", "my script.rvsx", "-perf"}},
        {"\"unterminated quote", {"unterminated quote"}},
    };
    for (const Case& c : cases) {
        // Starting values that setargv must overwrite.
        int argc = -5;
        char** argv = nullptr;
        ASSERT_EQ(static_cast<int>(c.args.size()) + 1, setargv("/opt/korvane/Korvaner", c.line, &argc, &argv))
            << (c.line ? c.line : "(null)");
        ASSERT_EQ(static_cast<int>(c.args.size()) + 1, argc);
        EXPECT_STREQ("/opt/korvane/Korvaner", argv[0]);
        for (size_t i = 0; i < c.args.size(); ++i) EXPECT_EQ(c.args[i], argv[i + 1]) << c.line;
        // The vector ends with a null pointer after the last argument, and argument 0 is the
        // program path as given.
        EXPECT_EQ(nullptr, argv[argc]);
        free(argv);  // one block
    }
    int argc;
    // A null place for argv is refused with -1.
    EXPECT_EQ(-1, setargv("p", "x", &argc, nullptr));
}

// ---------------------------------------------------------------------------

TEST(RunDll, FindsLibrariesInTheProgramFolderOnly) {
    char* argv[] = {const_cast<char*>("prog"), const_cast<char*>("abc"), nullptr};
    // lib<name>.so, then <name>.so.
    EXPECT_EQ(1000 + 4 + 3, kr_rundll("korvcore_rundll_probe", "ProbeMain", 2, argv));
    // The plain library is found under <name>.so without the lib prefix.
    EXPECT_EQ(1000 + 4, kr_rundll("korvcore_rundll_plain", "ProbeMain", 1, argv));

    // Capturing starts here, so only the failures below are counted: an entry that is not there,
    // and a library that is not there.
    Captured captured;
    EXPECT_EQ(-1, kr_rundll("korvcore_rundll_probe", "NoSuchEntry", 2, argv));
    EXPECT_EQ(-1, kr_rundll("korvcore_rundll_missing", "ProbeMain", 2, argv));

    // A copy in the current folder is not found, nor is a path accepted.
    char dir[] = "/tmp/korvcore-rundll-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string source = std::string(file_get_code()) + "libkorvcore_rundll_probe.so";
    std::string copy = std::string(dir) + "/libkorvcore_rundll_elsewhere.so";
    // A copy of the probe library under a new name, in a folder that then becomes the current one.
    ASSERT_EQ(0, std::system(("cp '" + source + "' '" + copy + "'").c_str()));
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(dir));
    // Neither the bare name, a ./ path nor an absolute path finds the copy: only the program
    // folder is searched.
    EXPECT_EQ(-1, kr_rundll("korvcore_rundll_elsewhere", "ProbeMain", 2, argv));
    EXPECT_EQ(-1, kr_rundll("./libkorvcore_rundll_elsewhere", "ProbeMain", 2, argv));
    EXPECT_EQ(-1, kr_rundll((std::string(dir) + "/korvcore_rundll_elsewhere").c_str(), "ProbeMain", 2, argv));
    // The previous current folder is restored before the copy is removed.
    ASSERT_EQ(0, chdir(cwd));
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());

    // Every failure above was reported at error level.
    ASSERT_GE(captured.lines.size(), 2u);
    for (const auto& line : captured.lines) EXPECT_EQ(KR_MSG_ERROR, line.first);
    // The direct library calls work too.
    void* lib = kr_open_library(source.c_str(), 1);
    ASSERT_NE(nullptr, lib);
    EXPECT_NE(nullptr, kr_resolve_symbol(lib, "ProbeMain"));
    EXPECT_EQ(nullptr, kr_resolve_symbol(lib, "Absent"));
    // A failed lookup leaves an error text.
    EXPECT_NE(std::string(), kr_library_error());
    kr_close_library(lib);
    EXPECT_EQ(nullptr, kr_open_library("/nonexistent/lib.so", 1));
    EXPECT_NE(std::string(), kr_library_error());
}

TEST(StartUp, HomeFromTheVariableOrTheProgramFolder) {
    Captured captured;
    unsetenv("KORV_TEST_HOME");
    ASSERT_TRUE(kr_initialize("Korvaner", "KORV_TEST_HOME", 0, nullptr));
    // Without the variable, home is the program folder, the same string file_get_code gives.
    EXPECT_STREQ(file_get_code(), kr_home());

    setenv("KORV_TEST_HOME", "/tmp", 1);
    ASSERT_TRUE(kr_initialize("Korvaner", "KORV_TEST_HOME", 0, nullptr));
    EXPECT_STREQ("/tmp", kr_home());

    setenv("KORV_TEST_HOME", "/nonexistent/korv/home", 1);
    // A home folder that does not exist makes start-up fail with one error that names it.
    EXPECT_FALSE(kr_initialize("Korvaner", "KORV_TEST_HOME", 0, nullptr));
    ASSERT_EQ(1u, captured.lines.size());
    EXPECT_EQ(KR_MSG_ERROR, captured.lines[0].first);
    EXPECT_NE(std::string::npos, captured.lines[0].second.find("/nonexistent/korv/home"));
    unsetenv("KORV_TEST_HOME");
    // Closing down twice in a row is harmless, and fast start-up still works afterwards.
    kr_closedown();
    kr_closedown();
    EXPECT_TRUE(kr_fast_initialize("tool", false));
    kr_closedown();
}

TEST(StartUp, FaultFilterTakesFatalSignalsOnly) {
    Captured captured;
    // SIGSEGV and SIGFPE are handled, while SIGUSR1 is passed on. The three calls leave two
    // messages.
    EXPECT_EQ(KR_EXCEPTION_EXECUTE_HANDLER, korvExceptionFilter(SIGSEGV, nullptr));
    EXPECT_EQ(KR_EXCEPTION_EXECUTE_HANDLER, korvExceptionFilter(SIGFPE, nullptr));
    EXPECT_EQ(KR_EXCEPTION_CONTINUE_SEARCH, korvExceptionFilter(SIGUSR1, nullptr));
    EXPECT_EQ(2u, captured.lines.size());
}

// ---------------------------------------------------------------------------

TEST(Messages, SinkReceivesEveryLevelFormatted) {
    Captured captured;
    msgerror("error %d", 1);
    msgwarn("warn %s", "two");
    msginfo("info");
    msgcont("cont");
    msgdebug("debug");
    msg_trace("trace");
    std::string long_text(3000, 'L');
    msginfo("%s!", long_text.c_str());
    ASSERT_EQ(7u, captured.lines.size());
    // Indexing lines by level needs KR_MSG_ERROR to be 0, with the six levels following it in
    // order.
    int level = KR_MSG_ERROR;
    for (const char* text : {"error 1", "warn two", "info", "cont", "debug", "trace"}) {
        EXPECT_EQ(level, captured.lines[level].first);
        EXPECT_EQ(text, captured.lines[level].second);
        ++level;
    }
    // The 3001-character message arrives whole, not cut short.
    EXPECT_EQ(long_text + "!", captured.lines[6].second);
    // With no context, the text comes back unchanged.
    EXPECT_STREQ("Fit to window", kr_pgettext(nullptr, "Fit to window"));
}

}  // namespace
