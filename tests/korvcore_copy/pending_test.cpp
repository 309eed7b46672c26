// A copy split at its flush (file_copy_into_start, then file_copy_finish or
// file_copy_discard): nothing lies under a final name before the finish,
// copies overlap, and every way out leaves no temporary behind.
#include <stdio.h>
#include <sys/stat.h>

#include <random>

#include "korvcore/korvcore.h"
#include "korvos/korv_copy.h"
#include "test_util.h"

using namespace copytest;
using korvos::file_copy_discard;
using korvos::file_copy_finish;
using korvos::file_copy_finish_new;
using korvos::file_copy_into_start;
using korvos::file_copy_pending;
using korvos::file_copy_root;
using korvos::file_copy_root_identify;

namespace {

constexpr size_t kBlock = size_t(8) << 20;  // the copy's read block

bool same_bytes(const std::string& a, const std::string& b) {
    int status = -1;
    run("cmp -s " + quote(a) + " " + quote(b), &status);
    return status == 0;
}

// The entries of `tree` that are copy temporaries.
size_t temporaries(const std::set<std::string>& entries) {
    size_t n = 0;
    for (const std::string& e : entries) {
        size_t slash = e.rfind('/', e.size() - 2);
        std::string name = slash == std::string::npos ? e : e.substr(slash + 1);
        if (name.rfind(".kr-", 0) == 0) ++n;
    }
    return n;
}

void sum_bytes(void* user, const void*, size_t size) { *static_cast<int64_t*>(user) += int64_t(size); }

// One copy to `count` destination folders below `dir`, each its own root;
// the roots handed over live only in this call's frame.
struct Pending {
    std::vector<std::string> roots, dests;
    file_copy_pending* pending = nullptr;
    int64_t seen = 0, bytes = 0;

    int Start(const ScratchDir& dir, const std::string& name, const std::string& source, int count) {
        std::vector<file_copy_root> list(static_cast<size_t>(count));
        std::vector<const char*> paths;
        for (int k = 0; k < count; ++k) {
            roots.push_back(dir / ("d" + std::to_string(k)));
            mkdir(roots.back().c_str(), 0755);
            dests.push_back(roots.back() + "/sub/" + name);
            if (file_copy_root_identify(roots.back().c_str(), &list[size_t(k)]) != 0) return -100;
        }
        for (const std::string& d : dests) paths.push_back(d.c_str());
        paths.push_back(nullptr);
        int code = file_copy_into_start(source.c_str(), paths.data(), list.data(), &bytes, sum_bytes, &seen, &pending);
        // The caller's roots may be gone before the finish.
        for (file_copy_root& r : list) r = file_copy_root{"/nowhere", 1, 1};
        return code;
    }
};

// Random sizes around the ways a copy goes: empty, within one block (written
// by the caller), several blocks (writer threads).
TEST(FileCopyPending, NothingInPlaceBeforeTheFinishAndCopiesOverlap) {
    unsigned seed = unsigned(time(nullptr));
    if (const char* s = getenv("KORV_TEST_SEED")) seed = unsigned(std::stoul(s));
    SCOPED_TRACE("seed " + std::to_string(seed) + " (KORV_TEST_SEED repeats it)");
    std::mt19937 rng(seed);
    std::vector<size_t> sizes = {0, 1 + rng() % 4096, 4096 + rng() % (kBlock - 4096), kBlock + rng() % (2 * kBlock)};
    std::shuffle(sizes.begin(), sizes.end(), rng);

    ScratchDir dir;
    // Each copy is started before the one before it is finished.
    std::vector<std::unique_ptr<Pending>> copies;
    std::vector<std::string> sources;
    for (size_t i = 0; i < sizes.size(); ++i) {
        sources.push_back(dir / ("source" + std::to_string(i)));
        auto bytes = pattern_bytes(sizes[i], rng());
        write_file(sources.back(), bytes.data(), bytes.size());
    }
    auto finish = [&](Pending& p, const std::string& source, size_t size) {
        for (const std::string& d : p.dests) EXPECT_FALSE(exists(d)) << d << " in place before the finish";
        EXPECT_EQ(file_copy_finish(p.pending), 0);
        EXPECT_EQ(p.bytes, int64_t(size));
        EXPECT_EQ(p.seen, int64_t(size));
        for (const std::string& d : p.dests) EXPECT_TRUE(same_bytes(source, d)) << d;
    };
    for (size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE("size " + std::to_string(sizes[i]));
        copies.emplace_back(new Pending);
        Pending& p = *copies.back();
        ASSERT_EQ(p.Start(dir, "f" + std::to_string(i), sources[i], 1 + int(rng() % 3)), 0);
        ASSERT_NE(p.pending, nullptr);
        if (i > 0) finish(*copies[i - 1], sources[i - 1], sizes[i - 1]);
    }
    finish(*copies.back(), sources.back(), sizes.back());
    EXPECT_EQ(temporaries(tree(dir.path())), 0u);
}

// A discarded copy leaves the destinations as they were: an older file
// stays, a new name is not made, no temporary is left.
TEST(FileCopyPending, DiscardLeavesTheDestinationsAsTheyWere) {
    for (size_t size : {size_t(70000), kBlock + 4097}) {
        SCOPED_TRACE("size " + std::to_string(size));
        ScratchDir dir;
        std::string source = dir / "source";
        auto bytes = pattern_bytes(size, size);
        write_file(source, bytes.data(), bytes.size());
        mkdir((dir / "d0").c_str(), 0755);
        mkdir((dir / "d0/sub").c_str(), 0755);
        write_file(dir / "d0/sub/clip", "an older file");
        Pending p;
        ASSERT_EQ(p.Start(dir, "clip", source, 2), 0);
        EXPECT_EQ(temporaries(tree(dir.path())), 2u);
        file_copy_discard(p.pending);
        EXPECT_EQ(read_text(dir / "d0/sub/clip"), "an older file");
        EXPECT_FALSE(exists(dir / "d1/sub/clip"));
        EXPECT_EQ(temporaries(tree(dir.path())), 0u);
    }
}

// A destination folder replaced between the start and the finish (a volume
// unmounted and another in its place): the finish fails and puts nothing in
// place, neither in the new folder nor in the old one.
TEST(FileCopyPending, RootReplacedBeforeTheFinishFailsAndLeavesNothing) {
    ScratchDir dir;
    std::string source = dir / "source";
    auto bytes = pattern_bytes(123457, 7);
    write_file(source, bytes.data(), bytes.size());
    Pending p;
    ASSERT_EQ(p.Start(dir, "clip", source, 2), 0);
    ASSERT_EQ(rename((dir / "d1").c_str(), (dir / "gone").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "d1").c_str(), 0755), 0);
    EXPECT_EQ(file_copy_finish(p.pending), KR_COPY_WRITE);
    EXPECT_FALSE(exists(dir / "d0/sub/clip"));
    EXPECT_FALSE(exists(dir / "d1/sub/clip"));
    EXPECT_FALSE(exists(dir / "gone/sub/clip"));
    EXPECT_EQ(temporaries(tree(dir.path())), 0u);
}

// A start that fails leaves nothing to finish and nothing on disk.
TEST(FileCopyPending, FailedStartLeavesNothing) {
    ScratchDir dir;
    Pending p;
    p.pending = reinterpret_cast<file_copy_pending*>(&p);  // must be cleared
    EXPECT_EQ(p.Start(dir, "clip", dir / "missing", 1), KR_COPY_OPEN_SOURCE);
    EXPECT_EQ(p.pending, nullptr);
    EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"d0/"}));
}

}  // namespace

// A finish that may replace only some destinations: a file put at the name
// of another after the start (a second writer) is never replaced; the finish
// fails with KR_COPY_DEST_EXISTS and leaves no copy in place, not even where
// the name was free.  Where replacing is allowed, an older file is replaced.
// A file put there with the copy's very bytes is taken as the copy when the
// caller asks for that (its bit is set, the copy's own temporary goes), and
// fails the finish like any other file when it does not.
TEST(FileCopyPending, FinishNewNeverReplacesWhereItMayNot) {
    struct Case {
        const char* name;
        unsigned may_replace;
        const char* taken;  // per destination: '-' free, 'o' another file put there after the start, 's' the same bytes
        bool ask;           // the caller takes a file of the same bytes as the copy
        int code;
        unsigned found;
    } cases[] = {
        {"all free", 0u, "---", true, 0, 0u},
        {"second taken", 0u, "-o-", true, KR_COPY_DEST_EXISTS, 0u},
        {"last taken", 1u, "--o", false, KR_COPY_DEST_EXISTS, 0u},
        {"taken where replacing is allowed", 2u, "-o-", false, 0, 0u},
        {"all taken, all replaced", 7u, "ooo", true, 0, 0u},
        {"the same bytes put there", 0u, "s-s", true, 0, 5u},
        {"the same bytes, not asked for", 0u, "-s-", false, KR_COPY_DEST_EXISTS, 0u},
        {"the same bytes, then another file", 0u, "so-", true, KR_COPY_DEST_EXISTS, 0u},
        {"the same bytes where replacing is allowed", 1u, "ss-", true, 0, 2u},
    };
    for (size_t size : {size_t(70000), kBlock + 4097}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", size " + std::to_string(size));
            ScratchDir dir;
            std::string source = dir / "source";
            auto bytes = pattern_bytes(size, size + c.may_replace);
            write_file(source, bytes.data(), bytes.size());
            Pending p;
            ASSERT_EQ(p.Start(dir, "clip", source, 3), 0);
            for (int k = 0; k < 3; ++k) {
                if (c.taken[k] == 'o') write_file(p.dests[size_t(k)], "someone else's file");
                if (c.taken[k] == 's') write_file(p.dests[size_t(k)], bytes.data(), bytes.size());
            }
            unsigned found = 99;
            EXPECT_EQ(file_copy_finish_new(p.pending, c.may_replace, c.ask ? &found : nullptr), c.code);
            if (c.ask) {
                EXPECT_EQ(found, c.found);
            }
            for (int k = 0; k < 3; ++k) {
                const std::string& d = p.dests[size_t(k)];
                if (c.code == 0 || c.taken[k] == 's') EXPECT_TRUE(same_bytes(source, d)) << d;
                else if (c.taken[k] == 'o') EXPECT_EQ(read_text(d), "someone else's file") << d;
                else EXPECT_FALSE(exists(d)) << d;
            }
            EXPECT_EQ(temporaries(tree(dir.path())), 0u);
        }
    }
}
