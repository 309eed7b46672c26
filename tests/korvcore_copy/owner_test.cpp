// A copy for an owner: its temporaries carry the owner's tag, the owner's
// clean-up removes only those (unlocked) and nothing else of their form, and
// a finished file is put in place only under a free name.
#include <sys/file.h>

#include "korvcore/korvcore.h"
#include "korvos/korv_copy.h"
#include "test_util.h"

using namespace copytest;
using korvos::file_copy_finish_new;
using korvos::file_copy_into_start_for;
using korvos::file_copy_owner;
using korvos::file_copy_pending;
using korvos::file_copy_remove_stale_temporaries;
using korvos::file_copy_root;
using korvos::file_copy_root_identify;
using korvos::file_copy_temporary_name;
using korvos::file_place_new;

namespace {

// Names in a folder of the form of temporaries: only the unlocked ones with
// the owner's tag go.
TEST(FileCopyOwner, ACleanUpRemovesOnlyItsOwnersUnlockedTemporaries) {
    ScratchDir dir;
    const std::string tag = "0123456789abcdef";
    struct Entry {
        const char* what;
        std::string name;
        bool removed;
    };
    const Entry entries[] = {
        {"the owner's, writer gone", ".kr-" + tag + "-00000000000000aa.tmp", true},
        {"the owner's, writer alive", ".kr-" + tag + "-00000000000000bb.tmp", false},
        {"untagged", ".kr-00000000000000cc.tmp", false},
        {"another owner's", ".kr-fedcba9876543210-00000000000000dd.tmp", false},
        {"the tag as a prefix of another", ".kr-" + tag + "0-00000000000000ee.tmp", false},
        {"the owner's form, other end", ".kr-" + tag + "-ff.tmpx", false},
        {"a card file of any such name", ".kr-anything at all.tmp", false},
    };
    for (const Entry& e : entries) write_file(dir / e.name, e.what);
    int held = open((dir / entries[1].name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // A folder of the owner's form is no temporary.
    const std::string folder = dir / (".kr-" + tag + "-0000000000000011.tmp");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);

    EXPECT_EQ(file_copy_remove_stale_temporaries(dir.path().c_str(), tag.c_str()), 1);
    for (const Entry& e : entries) EXPECT_EQ(!exists(dir / e.name), e.removed) << e.what;
    EXPECT_TRUE(exists(folder));
    close(held);

    // Without a usable tag nothing goes.
    for (const char* bad : {"", "UPPER", "has-dash", "0123456789abcdef0123456789abcdef0"})
        EXPECT_EQ(file_copy_remove_stale_temporaries(dir.path().c_str(), bad), 0) << bad;
    EXPECT_EQ(file_copy_remove_stale_temporaries(dir.path().c_str(), nullptr), 0);
}

// The temporaries of a copy for an owner carry its tag; an untagged copy's
// do not; an unusable tag gives untagged names.
TEST(FileCopyOwner, TemporariesCarryTheOwnersTag) {
    ScratchDir dir;
    const std::string source = dir / "source";
    write_file(source, "bytes of the source");
    const std::string root = dir / "dest";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    struct Case {
        const char* tag;
        std::string prefix;
    };
    const Case cases[] = {{"a1b2c3", ".kr-a1b2c3-"}, {nullptr, ".kr-"}, {"Not-Usable", ".kr-"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag ? c.tag : "no owner");
        file_copy_owner owner{c.tag, nullptr, nullptr};
        file_copy_root r;
        ASSERT_EQ(file_copy_root_identify(root.c_str(), &r), 0);
        const std::string dest = root + "/copy";
        const char* list[] = {dest.c_str(), nullptr};
        file_copy_pending* pending = nullptr;
        ASSERT_EQ(file_copy_into_start_for(c.tag ? &owner : nullptr, source.c_str(), list, &r, nullptr, nullptr,
                                           nullptr, &pending),
                  0);
        std::set<std::string> names = tree(root);
        ASSERT_EQ(names.size(), 1u);
        const std::string name = *names.begin();
        EXPECT_EQ(name.rfind(c.prefix, 0), 0u) << name;
        // Untagged: the 16 digits follow ".kr-" at once.
        if (c.prefix == ".kr-") {
            EXPECT_EQ(name.size(), std::string(".kr-0123456789abcdef.tmp").size()) << name;
        }
        EXPECT_EQ(file_copy_finish_new(pending, 0), 0);
        EXPECT_EQ(read_text(dest), "bytes of the source");
        unlink(dest.c_str());
    }
    char name[64];
    file_copy_owner owner{"feed", nullptr, nullptr};
    ASSERT_TRUE(file_copy_temporary_name(&owner, name, sizeof name));
    EXPECT_EQ(std::string(name).rfind(".kr-feed-", 0), 0u) << name;
    EXPECT_FALSE(file_copy_temporary_name(&owner, name, 10));
}

// A finished file takes a free name; a taken one (a file, a folder, a link)
// stays as it was, and so does the temporary, for the caller to remove.
TEST(FileCopyOwner, AFileIsPutInPlaceOnlyUnderAFreeName) {
    ScratchDir dir;
    const std::string temp = dir / ".kr-feed-0000000000000001.tmp";
    write_file(temp, "finished");
    EXPECT_EQ(file_place_new(temp.c_str(), (dir / "free").c_str(), nullptr), KR_COPY_OK);
    EXPECT_EQ(read_text(dir / "free"), "finished");
    EXPECT_FALSE(exists(temp));

    write_file(dir / "taken", "someone else's");
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink("nowhere", (dir / "link").c_str()), 0);
    for (const char* name : {"taken", "folder", "link"}) {
        write_file(temp, "finished");
        EXPECT_EQ(file_place_new(temp.c_str(), (dir / name).c_str(), nullptr), KR_COPY_DEST_EXISTS) << name;
        EXPECT_EQ(read_text(temp), "finished") << name;
    }
    EXPECT_EQ(read_text(dir / "taken"), "someone else's");
    // The temporary must lie in the folder of the name.
    ASSERT_EQ(mkdir((dir / "other").c_str(), 0755), 0);
    EXPECT_EQ(file_place_new(temp.c_str(), (dir / "other/name").c_str(), nullptr), KR_COPY_RENAME);
    EXPECT_FALSE(exists(dir / "other/name"));
}

}  // namespace
