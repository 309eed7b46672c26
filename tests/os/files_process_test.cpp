// The file and process facilities of KorvOs, checked against what the system
// itself says of the files, descriptors and processes they touch.

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "korvos/korv_files.h"
#include "korvos/korv_process.h"

namespace {

namespace files = korvos::files;
namespace process = korvos::process;
namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the six X's in place, so the pattern must be a writable array, not a
        // string literal; dir_ then takes the created name.
        char pattern[] = "/tmp/korvos_files_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload reports failures instead of throwing, so a directory that cannot
        // be removed never fails the test from teardown.
        fs::remove_all(dir_, ignored);
    }
    // The name may itself hold slashes, as "missing/below" does, which gives a path under a name
    // inside the directory.
    std::string Path(const char* name) const { return dir_ + "/" + name; }
    void Put(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    static std::string Get(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        // Reads the whole file, bytes unchanged; a file that cannot be opened gives an empty
        // string.
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string dir_;
};

TEST_F(FilesTest, OpenFlagsMapToTheSystemsAndEveryDescriptorIsCloseOnExec) {
    Put(Path("file"), "content");
    fs::create_directory(Path("folder"));
    fs::create_symlink(Path("file"), Path("link"));
    // A row with error 0 must open, and then its access mode and append bit are compared with what
    // fcntl reports; any other row must fail with exactly that errno.
    struct Case {
        const char* name;
        unsigned flags;
        int error;        // 0: opens
        int access_mode;  // O_RDONLY, O_WRONLY or O_RDWR when it opens
        bool append;
    };
    // "link" points at "file", so kCreateNew on it still finds an existing name (EEXIST), and
    // kNoFollow refuses it with ELOOP while allowing the plain file; "file/below" treats a regular
    // file as a directory (ENOTDIR); "new" is opened only once, so its create succeeds.
    const Case cases[] = {
        {"file", files::kRead, 0, O_RDONLY, false},
        {"file", files::kWrite, 0, O_WRONLY, false},
        {"file", files::kReadWrite, 0, O_RDWR, false},
        {"file", files::kWrite | files::kAppend, 0, O_WRONLY, true},
        {"missing", files::kRead, ENOENT, 0, false},
        {"missing/below", files::kRead, ENOENT, 0, false},
        {"file/below", files::kRead, ENOTDIR, 0, false},
        {"file", files::kWrite | files::kCreateNew, EEXIST, 0, false},
        {"link", files::kWrite | files::kCreateNew, EEXIST, 0, false},
        {"new", files::kWrite | files::kCreateNew, 0, O_WRONLY, false},
        {"link", files::kRead, 0, O_RDONLY, false},
        {"link", files::kRead | files::kNoFollow, ELOOP, 0, false},
        {"file", files::kReadWrite | files::kNoFollow, 0, O_RDWR, false},
        {"file", files::kRead | files::kDirectory, ENOTDIR, 0, false},
        {"folder", files::kRead | files::kDirectory, 0, O_RDONLY, false},
        {"folder", files::kReadWrite, EISDIR, 0, false},
    };
    for (const Case& c : cases) {
        // Tags every failure inside the loop with the row's name and flags, since the table itself
        // has no row labels.
        SCOPED_TRACE(std::string(c.name) + " flags " + std::to_string(c.flags));
        // Cleared so an errno left over from an earlier row cannot pass as this row's expected
        // error.
        errno = 0;
        int fd = files::open_file(Path(c.name).c_str(), c.flags);
        if (c.error != 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, c.error);
            continue;
        }
        ASSERT_GE(fd, 0) << strerror(errno);
        // O_RDONLY is 0 and cannot be tested as a bit, so the access mode is compared after
        // masking with O_ACCMODE.
        int fl = fcntl(fd, F_GETFL);
        EXPECT_EQ(fl & O_ACCMODE, c.access_mode);
        EXPECT_EQ((fl & O_APPEND) != 0, c.append);
        // F_GETFD gives the descriptor flags, separate from the open-file flags read above.
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        EXPECT_TRUE(files::close_file(fd));
    }
}

TEST_F(FilesTest, CreateNewGivesTheModeLessTheUmask) {
    // A known umask makes the resulting mode predictable: 0666 & ~022 is 0644, while 0600 and 0644
    // stay as they are.
    mode_t old = umask(022);
    for (unsigned mode : {0644u, 0600u, 0666u}) {
        // The file is named after the mode in decimal, so 0644 gives "m420".
        std::string path = Path(("m" + std::to_string(mode)).c_str());
        int fd = files::open_file(path.c_str(), files::kWrite | files::kCreateNew, mode);
        ASSERT_GE(fd, 0);
        files::close_file(fd);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, mode & ~022u);
    }
    umask(old);
}

TEST_F(FilesTest, WritesReadsSeeksAndTruncatesLikeTheSystem) {
    // A fixed seed gives the same chunk sizes and bytes on every run.
    std::mt19937 random(20261214);
    for (int round = 0; round < 20; ++round) {
        std::string path = Path(("r" + std::to_string(round)).c_str());
        int fd = files::open_file(path.c_str(), files::kReadWrite | files::kCreateNew);
        ASSERT_GE(fd, 0);
        std::string expected;
        // One to five chunks of 0 to 99999 bytes each; an empty chunk skips the write loop and
        // adds nothing.
        int chunks = 1 + static_cast<int>(random() % 5);
        for (int k = 0; k < chunks; ++k) {
            std::string chunk(random() % 100000, '\0');
            for (char& ch : chunk) ch = static_cast<char>(random());
            size_t done = 0;
            // write_file may write less than asked, so the loop continues from where the last call
            // stopped and requires progress each time.
            while (done < chunk.size()) {
                int64_t n = files::write_file(fd, chunk.data() + done, chunk.size() - done);
                ASSERT_GT(n, 0);
                done += static_cast<size_t>(n);
            }
            expected += chunk;
        }
        // The position is put back to 0 first, so seek_to_end has to move to the end itself and
        // return the full size.
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
        EXPECT_EQ(files::seek_to_end(fd), static_cast<int64_t>(expected.size()));
        // The cut lies in [0, size); an empty file keeps cut at 0 and avoids a remainder by zero.
        size_t cut = expected.empty() ? 0 : random() % expected.size();
        ASSERT_TRUE(files::truncate_file(fd, static_cast<int64_t>(cut)));
        expected.resize(cut);
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
        std::string back;
        char buffer[4096];
        // Reads 4096 bytes at a time until read_file returns 0 at end of file.
        for (;;) {
            int64_t n = files::read_file(fd, buffer, sizeof buffer);
            ASSERT_GE(n, 0);
            if (n == 0) break;
            back.append(buffer, static_cast<size_t>(n));
        }
        EXPECT_EQ(back, expected);
        EXPECT_TRUE(files::close_file(fd));
    }
}

TEST_F(FilesTest, AppendWritesAtTheEndWhereverThePositionIs) {
    Put(Path("a"), "head");
    int fd = files::open_file(Path("a").c_str(), files::kWrite | files::kAppend);
    ASSERT_GE(fd, 0);
    // The position is moved to the start before writing, yet the bytes must still land after
    // "head".
    ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(files::write_file(fd, "tail", 4), 4);
    files::close_file(fd);
    EXPECT_EQ(Get(Path("a")), "headtail");
}

TEST_F(FilesTest, BadDescriptorsFailWithEbadf) {
    Put(Path("f"), "x");
    int fd = files::open_file(Path("f").c_str(), files::kRead);
    ASSERT_GE(fd, 0);
    files::close_file(fd);  // now a closed descriptor
    char c;
    struct Check {
        const char* name;
        bool ok;
    };
    // The table's initializers run in order on the closed descriptor; each call is checked only
    // for failure, not for its errno.
    errno = 0;
    const Check checks[] = {
        {"read", files::read_file(fd, &c, 1) >= 0},
        {"write", files::write_file(fd, "x", 1) >= 0},
        {"seek", files::seek_to_end(fd) >= 0},
        {"truncate", files::truncate_file(fd, 0)},
        {"duplicate", files::duplicate_file(fd) >= 0},
        {"sync", files::sync_file(fd)},
        {"sync data", files::sync_file_data(fd)},
        {"sync file system", files::sync_file_system(fd)},
        {"start writeback", files::start_writeback(fd, 0, 0)},
        {"wait writeback", files::wait_writeback(fd)},
        {"close", files::close_file(fd)},
    };
    for (const Check& k : checks) EXPECT_FALSE(k.ok) << k.name;
    errno = 0;
    // drop_cached_pages is checked apart from the table because its errno is also compared.
    EXPECT_FALSE(files::drop_cached_pages(fd));
    EXPECT_EQ(errno, EBADF);  // posix_fadvise's own return code, put in errno
    EXPECT_FALSE(files::is_regular_file(fd));
}

TEST_F(FilesTest, FlushesAndRegularFileCheckOnRealDescriptors) {
    Put(Path("f"), std::string(100000, 'x'));
    fs::create_directory(Path("d"));
    int fd = files::open_file(Path("f").c_str(), files::kReadWrite);
    int dir = files::open_file(Path("d").c_str(), files::kRead | files::kDirectory);
    ASSERT_GE(fd, 0);
    ASSERT_GE(dir, 0);
    EXPECT_TRUE(files::is_regular_file(fd));
    EXPECT_FALSE(files::is_regular_file(dir));
    // Asks for writeback of 1000 bytes from offset 10 of the 100000-byte file.
    EXPECT_TRUE(files::start_writeback(fd, 10, 1000));
    EXPECT_TRUE(files::wait_writeback(fd));
    EXPECT_TRUE(files::sync_file(fd));
    EXPECT_TRUE(files::sync_file_data(fd));
    EXPECT_TRUE(files::drop_cached_pages(fd));
    // A directory descriptor opened with kDirectory can be synced too, both on its own and for its
    // whole file system.
    EXPECT_TRUE(files::sync_file(dir));
    EXPECT_TRUE(files::sync_file_system(dir));
    EXPECT_FALSE(files::start_writeback(fd, -1, 0));  // EINVAL
    EXPECT_EQ(errno, EINVAL);

    // A duplicate is a descriptor of its own of the same open file.
    int dup = files::duplicate_file(fd);
    ASSERT_GE(dup, 0);
    EXPECT_NE(dup, fd);
    EXPECT_TRUE(fcntl(dup, F_GETFD) & FD_CLOEXEC);
    // The original is closed first, so the seek through the duplicate shows it stays valid and
    // still sees the 100000-byte file.
    files::close_file(fd);
    EXPECT_EQ(files::seek_to_end(dup), 100000);
    EXPECT_TRUE(files::close_file(dup));
    files::close_file(dir);
}

TEST_F(FilesTest, PathStatusGivesSizeAndNanosecondModificationTime) {
    std::mt19937_64 random(7);
    for (int k = 0; k < 10; ++k) {
        std::string path = Path(("s" + std::to_string(k)).c_str());
        size_t size = random() % 50000;
        Put(path, std::string(size, 'a'));
        struct timespec times[2];
        // times[0] is the access time and times[1] the modification time; seconds stay below
        // 4000000000, and only the modification time gets nanoseconds, below 1000000000.
        times[0] = {static_cast<time_t>(random() % 4000000000LL), 0};
        times[1] = {static_cast<time_t>(random() % 4000000000LL), static_cast<long>(random() % 1000000000)};
        // Flags 0 make utimensat follow symbolic links.
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        files::PathStatus st;
        ASSERT_TRUE(files::path_status(path.c_str(), &st));
        EXPECT_EQ(st.size, static_cast<int64_t>(size));
        EXPECT_EQ(st.modified_seconds, static_cast<int64_t>(times[1].tv_sec));
        EXPECT_EQ(st.modified_nanoseconds, static_cast<int64_t>(times[1].tv_nsec));
    }
    // A symbolic link is followed.
    fs::create_symlink(Path("s0"), Path("link"));
    files::PathStatus direct, through;
    ASSERT_TRUE(files::path_status(Path("s0").c_str(), &direct));
    ASSERT_TRUE(files::path_status(Path("link").c_str(), &through));
    EXPECT_EQ(direct.size, through.size);
    EXPECT_EQ(direct.modified_nanoseconds, through.modified_nanoseconds);
    errno = 0;
    EXPECT_FALSE(files::path_status(Path("missing").c_str(), &direct));
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(FilesTest, LinkAndNoReplaceRenameNeverReplaceAName) {
    Put(Path("temp"), "new");
    Put(Path("taken"), "old");
    errno = 0;
    // Both calls must refuse the existing name with EEXIST and leave both files' contents as they
    // were.
    EXPECT_FALSE(files::link_file(Path("temp").c_str(), Path("taken").c_str()));
    EXPECT_EQ(errno, EEXIST);
    errno = 0;
    EXPECT_FALSE(files::rename_no_replace(Path("temp").c_str(), Path("taken").c_str()));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(Get(Path("taken")), "old");
    EXPECT_EQ(Get(Path("temp")), "new");

    ASSERT_TRUE(files::link_file(Path("temp").c_str(), Path("linked").c_str()));
    // Equivalent paths name the same file, so "linked" is a second hard link to "temp".
    EXPECT_TRUE(fs::equivalent(Path("temp"), Path("linked")));
    // "linked" keeps the file after "temp" is renamed away, and "moved" now holds its contents.
    ASSERT_TRUE(files::rename_no_replace(Path("temp").c_str(), Path("moved").c_str()));
    EXPECT_FALSE(fs::exists(Path("temp")));
    EXPECT_EQ(Get(Path("moved")), "new");
    errno = 0;
    EXPECT_FALSE(files::link_file(Path("missing").c_str(), Path("other").c_str()));
    EXPECT_EQ(errno, ENOENT);
}

TEST(ProcessTest, IdAndWhetherAProcessIsGone) {
    EXPECT_EQ(process::id(), static_cast<long>(getpid()));
    EXPECT_FALSE(process::is_gone(process::id()));
    EXPECT_FALSE(process::is_gone(1));  // runs, whoever owns it
    EXPECT_FALSE(process::is_gone(0));
    EXPECT_FALSE(process::is_gone(-1));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child exits at once, and waitpid reaps it, so its pid no longer names any process when
    // is_gone is asked.
    if (child == 0) _exit(0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(process::is_gone(child));
}

// Writes past a file-size limit of 1000 bytes in a child: 0 when the write
// was cut at the limit and the next one failed with EFBIG.
int WritePastLimit(const std::string& path, bool ignore_signal) {
    pid_t child = fork();
    if (child == 0) {
        // Set up before the limit, so the first write past the limit already finds SIGXFSZ
        // ignored.
        if (ignore_signal) process::ignore_file_size_limit_signal();
        struct rlimit limit = {1000, 1000};
        // Exit codes 10 to 13 tell which step in the child failed.
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) _exit(11);
        std::vector<char> data(2000, 'x');
        // Asks for 2000 bytes at offset 0, and only the 1000 within the limit may be written.
        if (write(fd, data.data(), data.size()) != 1000) _exit(12);
        // At the limit the next write must fail with EFBIG, which the child only sees when SIGXFSZ
        // does not end it.
        if (write(fd, data.data(), 1) != -1 || errno != EFBIG) _exit(13);
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    // A death by signal comes back as 128 plus the signal number, so the two cases never share a
    // value.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(FilesTest, IgnoredFileSizeSignalTurnsIntoAFailedWrite) {
    // Without the call, the child dies of SIGXFSZ at the first write past the limit; with it,
    // every step passes and it exits 0.
    EXPECT_EQ(WritePastLimit(Path("limited"), false), 128 + SIGXFSZ);
    EXPECT_EQ(WritePastLimit(Path("limited"), true), 0);
}

std::vector<long> Fields(const struct tm& t) {
    // tm_gmtoff is included so that any difference in the zone offset also shows in the compare.
    return {t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_wday, t.tm_yday, t.tm_isdst, t.tm_gmtoff};
}

TEST(ProcessTest, CalendarTimeMatchesTheSystemsInEveryZone) {
    const char* old_tz = std::getenv("TZ");
    // Copied, because setenv may invalidate the pointer getenv returned.
    std::string saved = old_tz ? old_tz : "";
    std::mt19937_64 random(42);
    // Inline POSIX TZ rules: plain UTC, daylight time in the northern and southern hemispheres
    // (the latter ending at 3:00), and a half-hour offset with no daylight time.
    for (const char* zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "NZST-12NZDT,M9.5.0,M4.1.0/3", "IST-5:30"}) {
        setenv("TZ", zone, 1);
        // tzset makes localtime_r read the TZ just set.
        tzset();
        for (int k = 0; k < 200; ++k) {
            // t lies in [-2000000000, 6000000000), before 1970 as well as beyond the 32-bit range
            // of seconds.
            time_t t = static_cast<time_t>(random() % 8000000000LL) - 2000000000LL;
            struct tm mine {}, theirs {};
            ASSERT_TRUE(process::utc_time(t, &mine));
            ASSERT_NE(gmtime_r(&t, &theirs), nullptr);
            // The UTC result is checked by turning it back into t with timegm, plus the day of the
            // year.
            EXPECT_EQ(timegm(&mine), t);
            EXPECT_EQ(mine.tm_yday, theirs.tm_yday);
            ASSERT_TRUE(process::local_time(t, &mine));
            ASSERT_NE(localtime_r(&t, &theirs), nullptr);
            EXPECT_EQ(Fields(mine), Fields(theirs)) << zone << " " << t;
        }
    }
    // A time whose year does not fit is refused.
    struct tm out {};
    // The year of the largest time_t does not fit the int in tm_year, so both calls must report
    // failure.
    EXPECT_FALSE(process::utc_time(std::numeric_limits<time_t>::max(), &out));
    EXPECT_FALSE(process::local_time(std::numeric_limits<time_t>::max(), &out));
    // The caller's TZ is put back, or removed when there was none, and tzset applies that.
    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

}  // namespace
