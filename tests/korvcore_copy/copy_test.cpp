// file_copy: one read pass to up to three destinations, the block callback,
// and every failure code from a real failure with nothing left behind.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <cstring>

#include "korvcore/korvcore.h"
#include "korvos/korv_copy.h"
#include "test_util.h"

using namespace copytest;
using korvos::file_copy_error_text;

namespace {

// 8 MiB (8 << 20 = 8388608 bytes). The test sizes sit on either side of it, and the expected
// number of callback calls is worked out from it.
constexpr size_t kBlock = size_t(8) << 20;  // file_copy's read block

// Collects what the callback sees: the bytes' XXH64, their count, the calls.
struct CallbackLog {
    // The state is created here, seeded with 0 in the constructor and freed in the destructor.
    kr_XXH64_state_t* xxh = kr_XXH64_createState();
    int64_t bytes = 0;
    int calls = 0;
    CallbackLog() { kr_XXH64_reset(xxh, 0); }
    ~CallbackLog() { kr_XXH64_freeState(xxh); }
    // This has the block callback's shape: the user pointer is the log. The running XXH64 equals
    // the one-shot digest of the source only if every block arrives once and in order.
    static void feed(void* user, const void* data, size_t size) {
        auto* self = static_cast<CallbackLog*>(user);
        kr_XXH64_update(self->xxh, data, size);
        self->bytes += int64_t(size);
        ++self->calls;
    }
};

// This is a one-shot XXH64 with seed 0, the same seed CallbackLog uses, so the two digests can be
// compared.
uint64_t xxh64_of(const std::vector<unsigned char>& bytes) {
    kr_XXH64_state_t* s = kr_XXH64_createState();
    kr_XXH64_reset(s, 0);
    kr_XXH64_update(s, bytes.data(), bytes.size());
    uint64_t v = kr_XXH64_digest(s);
    kr_XXH64_freeState(s);
    return v;
}

bool same_bytes(const std::string& a, const std::string& b) {
    // The status starts at -1, so the files count as different unless `run` reports cmp's exit
    // status 0.
    int status = -1;
    run("cmp -s " + quote(a) + " " + quote(b), &status);
    return status == 0;
}

// How the destinations are handed over.
enum class Handover { Single, ListOnly, SingleAndList };

struct CopyCase {
    size_t size;
    int destinations;
    Handover handover;
};

class CopyToDestinations : public ::testing::TestWithParam<CopyCase> {};

TEST_P(CopyToDestinations, IdenticalFilesAndEveryByteToTheCallback) {
    const CopyCase c = GetParam();
    ScratchDir dir;
    std::string source = dir / "source.bin";
    // The second argument changes with the size, so each case copies different bytes.
    auto bytes = pattern_bytes(c.size, c.size ^ 0x5A);
    write_file(source, bytes.data(), bytes.size());

    // Destinations in different folders, some missing (created by the copy),
    // one replacing an older file.
    std::vector<std::string> dests = {dir / "a/clip.bin", dir / "b/deep/er/clip.bin", dir / "c/clip.bin"};
    // This keeps only the first `destinations` paths; with 0, the copy only reads the source and
    // feeds the callback.
    dests.resize(size_t(c.destinations));
    // c/clip.bin is always made. With fewer than 3 destinations it must survive untouched; with 3
    // it is the file the copy replaces.
    ASSERT_EQ(mkdir((dir / "c").c_str(), 0755), 0);
    write_file(dir / "c/clip.bin", "an older file");

    const char* single = nullptr;
    std::vector<const char*> list;
    size_t first_in_list = 0;
    // For Single and SingleAndList, the first destination goes to the single argument and the list
    // starts at the second. For ListOnly, every destination is in the list.
    if (c.handover != Handover::ListOnly) {
        single = dests[0].c_str();
        first_in_list = 1;
    }
    for (size_t i = first_in_list; i < dests.size(); ++i) list.push_back(dests[i].c_str());
    // The list ends with a null entry. With no list entries it is just {nullptr}.
    list.push_back(nullptr);

    CallbackLog log;
    int64_t bytes_out = -1;
    // `bytes_out` receives the total copied, and each read block goes to CallbackLog::feed with
    // `&log`. For Single the list is built but passed as null.
    ASSERT_EQ(file_copy(source.c_str(), single, c.handover == Handover::Single ? nullptr : list.data(), false,
                        &bytes_out, nullptr, nullptr, CallbackLog::feed, &log, false),
              0);
    EXPECT_EQ(bytes_out, int64_t(c.size));
    EXPECT_EQ(log.bytes, int64_t(c.size));
    EXPECT_EQ(kr_XXH64_digest(log.xxh), xxh64_of(bytes)) << "callback bytes out of order or missing";
    // One call per started block, that is ceil(size / kBlock): 0 bytes gives 0 calls, kBlock + 1
    // gives 2, and 3 * kBlock gives 3.
    EXPECT_EQ(log.calls, int((c.size + kBlock - 1) / kBlock));

    // umask can only be read by setting it, so it is set to 0 and then restored at once.
    mode_t mask = umask(0);
    umask(mask);
    for (const std::string& d : dests) {
        EXPECT_TRUE(same_bytes(source, d)) << d;
        struct stat st;
        ASSERT_EQ(stat(d.c_str(), &st), 0);
        // The copy has 0666 less the umask. For example, a umask of 022 gives 0644.
        EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask) << "a normal file's permissions";
    }
    // Nothing but the destinations (and the untouched older file's folder).
    std::set<std::string> expected = {"source.bin", "a/", "b/", "b/deep/", "b/deep/er/", "c/", "c/clip.bin"};
    if (c.destinations >= 1) expected.insert("a/clip.bin");
    if (c.destinations >= 2) expected.insert("b/deep/er/clip.bin");
    // The comma operator erases all three of b's folders: with fewer than 2 destinations the deep
    // path is never made.
    if (c.destinations < 2) expected.erase("b/"), expected.erase("b/deep/"), expected.erase("b/deep/er/");
    if (c.destinations < 1) expected.erase("a/");
    EXPECT_EQ(tree(dir.path()), expected);
    if (c.destinations < 3) {
        EXPECT_EQ(read_text(dir / "c/clip.bin"), "an older file");
    }
}

// The cases cover an empty file, one byte, just under, just over and exact multiples of a block,
// and 0 to 3 destinations under each way of handing them over.
INSTANTIATE_TEST_SUITE_P(
    Cases, CopyToDestinations,
    ::testing::Values(CopyCase{0, 1, Handover::Single}, CopyCase{1, 1, Handover::ListOnly},
                      CopyCase{kBlock - 1, 1, Handover::Single}, CopyCase{kBlock + 1, 2, Handover::ListOnly},
                      CopyCase{0, 3, Handover::SingleAndList}, CopyCase{70000, 2, Handover::SingleAndList},
                      CopyCase{5 * kBlock + 12345, 3, Handover::SingleAndList},
                      CopyCase{3 * kBlock, 3, Handover::ListOnly}, CopyCase{kBlock * 2 + 3, 0, Handover::ListOnly}));

// ---------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------

// A failure case: prepares the scratch folder, names the source and the
// destinations, and says which code the copy must give.
struct FailureCase {
    const char* name;
    int expected;
    // This runs before the call; a fatal ASSERT inside it ends only the lambda, so the test checks
    // for that afterwards.
    std::function<void(const ScratchDir&)> prepare;
    std::function<std::string(const ScratchDir&)> source;
    // An empty name stays empty and is not joined to the scratch folder.
    std::function<std::vector<std::string>(const ScratchDir&)> dests;  // all go to the list
    bool use_single = false;  // the first destination goes to `destination`
    // Run in a child with a resource limit: 0 none, else the limit's setter.
    std::function<void()> limit;
};

std::string source_file(const ScratchDir& d) { return d / "src/source.bin"; }

// The source is kBlock + 100 bytes, so reading it takes two blocks. out/old.bin is an existing
// file whose contents every failure must leave alone.
void make_source(const ScratchDir& d) {
    ASSERT_EQ(mkdir((d / "src").c_str(), 0755), 0);
    auto bytes = pattern_bytes(kBlock + 100, 3);
    write_file(source_file(d), bytes.data(), bytes.size());
    ASSERT_EQ(mkdir((d / "out").c_str(), 0755), 0);
    write_file(d / "out/old.bin", "older contents");
}

// Leaves exactly `free_fds` descriptors free below a low limit.
void leave_free_descriptors(int free_fds) {
    // The limit is 64 for both soft and hard. Opening /dev/null until open fails then takes every
    // descriptor below it.
    struct rlimit rl = {64, 64};
    setrlimit(RLIMIT_NOFILE, &rl);
    std::vector<int> fds;
    for (;;) {
        int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        fds.push_back(fd);
    }
    // Closing the newest ones frees exactly `free_fds` of them, or fewer if fewer were taken.
    for (int i = 0; i < free_fds && !fds.empty(); ++i) {
        close(fds.back());
        fds.pop_back();
    }
}

std::vector<FailureCase> failure_cases() {
    auto src = [](const ScratchDir& d) { return source_file(d); };
    // This returns a maker that joins each name to the scratch folder. It captures the names by
    // value because the maker outlives this call.
    auto out = [](std::vector<std::string> names) {
        return [names](const ScratchDir& d) {
            std::vector<std::string> v;
            for (const auto& n : names) v.push_back(n.empty() ? n : d / n);
            return v;
        };
    };
    // The code each failure must give is stated beside its setup. Cases with `true` after the
    // destinations hand the first one over as the single destination.
    return {
        {"no source", KR_COPY_NO_SOURCE, make_source, [](const ScratchDir&) { return std::string(); },
         out({"out/a.bin"})},
        {"missing source", KR_COPY_OPEN_SOURCE, make_source, [](const ScratchDir& d) { return d / "src/none.bin"; },
         out({"out/a.bin", "out/b.bin"})},
        {"source is a FIFO", KR_COPY_SOURCE_TYPE,
         [](const ScratchDir& d) {
             make_source(d);
             ASSERT_EQ(mkfifo((d / "src/pipe").c_str(), 0644), 0);
         },
         [](const ScratchDir& d) { return d / "src/pipe"; }, out({"out/a.bin"})},
        {"source is a folder", KR_COPY_SOURCE_TYPE, make_source, [](const ScratchDir& d) { return d / "src"; },
         out({"out/a.bin"})},
        {"source read fails (EIO)", KR_COPY_READ, make_source,
         [](const ScratchDir&) { return std::string("/proc/self/mem"); }, out({"out/a.bin", "out/b.bin"})},
        {"destination is a folder (EISDIR)", KR_COPY_BAD_NAME,
         [](const ScratchDir& d) {
             make_source(d);
             ASSERT_EQ(mkdir((d / "out/taken").c_str(), 0755), 0);
         },
         src, out({"out/a.bin", "out/taken"})},
        {"destination names no file", KR_COPY_BAD_NAME, make_source, src, out({"out/a.bin", "out/"}), true},
        {"a file where a folder is expected (ENOTDIR)", KR_COPY_CREATE_DIR, make_source, src,
         out({"out/a.bin", "out/old.bin/sub/b.bin"}), true},
        {"destination is the source", KR_COPY_SAME_FILE, make_source, src, out({"out/a.bin", "src/source.bin"})},
        {"destination is a hard link to the source", KR_COPY_SAME_FILE,
         [](const ScratchDir& d) {
             make_source(d);
             ASSERT_EQ(link(source_file(d).c_str(), (d / "out/link.bin").c_str()), 0);
         },
         src, out({"out/link.bin"})},
        {"empty destination entry", KR_COPY_NO_DEST, make_source, src, out({"out/a.bin", ""})},
        {"four destinations", KR_COPY_TOO_MANY, make_source, src,
         out({"out/a.bin", "out/b.bin", "out/c.bin", "out/d.bin"}), true},
        {"four destinations in the list", KR_COPY_TOO_MANY, make_source, src,
         out({"out/a.bin", "out/b.bin", "out/c.bin", "out/d.bin"})},
        {"file size limit while writing (EFBIG)", KR_COPY_WRITE, make_source, src,
         out({"out/a.bin", "out/old.bin", "out/c.bin"}), true,
         [] {
             // SIGXFSZ is ignored, so a write beyond the limit fails with EFBIG instead of ending
             // the child.
             signal(SIGXFSZ, SIG_IGN);
             // With a source of kBlock + 100 bytes and a limit of kBlock + 50, the first 8 MiB
             // block fits and the second write passes the limit.
             struct rlimit rl = {kBlock + 50, kBlock + 50};  // fails in the second block
             setrlimit(RLIMIT_FSIZE, &rl);
         }},
        {"no descriptor for the second destination (EMFILE)", KR_COPY_CREATE_DEST, make_source, src,
         out({"out/a.bin", "out/b.bin"}), false, [] { leave_free_descriptors(2); }},
    };
}

class CopyFailures : public ::testing::TestWithParam<size_t> {};

TEST_P(CopyFailures, GiveTheirCodeAndLeaveNothing) {
    // The case list is rebuilt and copied for each test, and the index comes from the Range below.
    const FailureCase c = failure_cases()[GetParam()];
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    c.prepare(dir);
    // This stops here if an ASSERT inside `prepare` failed.
    if (HasFatalFailure()) return;
    const std::string source = c.source(dir);
    const std::vector<std::string> dests = c.dests(dir);
    // This snapshot is compared after the call: a failure must leave the tree exactly as it was.
    const auto before = tree(dir.path());
    const std::string old_contents = read_text(dir / "out/old.bin");
    std::vector<bool> existed;
    for (const auto& d : dests) existed.push_back(exists(d));

    auto call = [&]() {
        std::vector<const char*> list;
        // When use_single is set, dests[0] travels as the single destination and the list starts
        // at the second.
        for (size_t i = c.use_single ? 1 : 0; i < dests.size(); ++i) list.push_back(dests[i].c_str());
        list.push_back(nullptr);
        // An empty source string becomes a null pointer for the "no source" case.
        return file_copy(source.empty() ? nullptr : source.c_str(), c.use_single ? dests[0].c_str() : nullptr,
                         list.data(), false, nullptr, nullptr, nullptr, nullptr, nullptr, false);
    };
    int code;
    if (c.limit) {
        int status = in_child([&] {
            c.limit();
            // The failure codes are zero or negative, so their negation fits an exit status.
            return -call();
        });
        // A negative status from in_child becomes 999, which matches no expected code.
        code = status < 0 ? 999 : -status;
    } else {
        code = call();
    }
    EXPECT_EQ(code, c.expected) << file_copy_error_text(code);
    // Each code must have a text of its own, distinct from the one an unknown code like 12345
    // gets.
    EXPECT_STRNE(file_copy_error_text(code), file_copy_error_text(12345));

    // Nothing new anywhere: no destination under its final name, no
    // temporary, no folder; what existed is unchanged.
    EXPECT_EQ(tree(dir.path()), before);
    for (size_t i = 0; i < dests.size(); ++i) {
        // An empty entry names no file, so there is nothing to check for it.
        if (!dests[i].empty()) {
            EXPECT_EQ(exists(dests[i]), existed[i]) << dests[i];
        }
    }
    EXPECT_EQ(read_text(dir / "out/old.bin"), old_contents);
    // This uses the same size and seed as make_source, so the source can be checked byte for byte.
    auto bytes = pattern_bytes(kBlock + 100, 3);
    std::string expect_source(bytes.begin(), bytes.end());
    EXPECT_TRUE(read_text(source_file(dir)) == expect_source) << "the source changed";
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyFailures, ::testing::Range(size_t(0), failure_cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                             std::string name;
                             // Test names may hold only letters, digits and '_', so every other
                             // character becomes '_'.
                             for (char ch : std::string(failure_cases()[info.param].name))
                                 name += isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             return name;
                         });

TEST(FileCopy, ErrorTextsAreDistinct) {
    std::set<std::string> texts;
    // The codes 0 down to -21 are 22 codes; 22 distinct texts means no two share one.
    for (int code = 0; code >= -21; --code) texts.insert(file_copy_error_text(code));
    EXPECT_EQ(texts.size(), 22u);
}

}  // namespace
