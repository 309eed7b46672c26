// The settings permission program on a temporary settings folder, as root:
// the access lists it leaves, what later files and folders inherit, another
// user writing there, the command line, links, and running without rights.

#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app_test_support.h"

using namespace apptest;
namespace fs = std::filesystem;

namespace {

constexpr char kEveryone[] = "user::rwx\ngroup::rwx\nother::rwx\n";

// The access list (or default list) of a path as text; "" when it has none.
std::string acl_text(const std::string& path, acl_type_t type) {
    acl_t acl = acl_get_file(path.c_str(), type);
    if (!acl) return "(unreadable)";
    std::string text;
    if (acl_entries(acl) > 0) {
        char* t = acl_to_text(acl, nullptr);
        if (t) text = t;
        acl_free(t);
    }
    acl_free(acl);
    return text;
}

struct Owner {
    uid_t uid;
    gid_t gid;
};
Owner owner_of(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return {st.st_uid, st.st_gid};
}

const std::string kNobody[] = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};

// Runs a command as the user nobody.
ProcessResult as_nobody(const std::vector<std::string>& command) {
    std::vector<std::string> argv(std::begin(kNobody), std::end(kNobody));
    argv.insert(argv.end(), command.begin(), command.end());
    return run(argv);
}

class Regrights : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        ASSERT_TRUE(exists("/usr/bin/setpriv")) << "setpriv (util-linux) is missing; scripts/setup installs it";
        // Other users must reach the settings folder.
        chmod(root.path().c_str(), 0755);
        settings = root / "Korvane Inc";
    }
    ProcessResult regrights(const std::vector<std::string>& args, const std::string& folder = "") {
        std::vector<std::string> argv{bin_dir() + "/Regrights"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, {"KORV_SETTINGS_DIR=" + (folder.empty() ? settings : folder)});
    }

    TempFolder root;
    std::string settings;
};

}  // namespace

TEST_F(Regrights, CommitOpensTheFolderToEveryUser) {
    ProcessResult r = regrights({"/Commit"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_TRUE(fs::is_directory(settings));
    EXPECT_EQ(acl_text(settings, ACL_TYPE_ACCESS), kEveryone);
    EXPECT_EQ(acl_text(settings, ACL_TYPE_DEFAULT), kEveryone);
    EXPECT_EQ(owner_of(settings).uid, 0u);

    // A folder made later, by root, inherits the lists.
    std::string later = settings + "/Later";
    ASSERT_EQ(mkdir(later.c_str(), 0755), 0);
    EXPECT_EQ(acl_text(later, ACL_TYPE_ACCESS), "user::rwx\ngroup::r-x\nother::r-x\n")
        << "the creator's mode still limits the new folder";
    EXPECT_EQ(acl_text(later, ACL_TYPE_DEFAULT), kEveryone);
    std::string opened = settings + "/Opened";
    ASSERT_EQ(mkdir(opened.c_str(), 0777), 0);
    EXPECT_EQ(acl_text(opened, ACL_TYPE_ACCESS), kEveryone) << "the umask does not apply";
    EXPECT_EQ(acl_text(opened, ACL_TYPE_DEFAULT), kEveryone);

    // Another user writes in the folder and in the folder made later, and
    // what that user makes is open to the next one.
    ProcessResult w = as_nobody({"/bin/sh", "-c",
                                 "umask 077 && mkdir \"$0/by-nobody\" && echo x > \"$0/by-nobody/setting\" && "
                                 "echo y > \"$1/setting\"",
                                 settings, opened});
    EXPECT_EQ(w.exit_code, 0) << w.err;
    EXPECT_EQ(read_file(opened + "/setting"), "y\n");
    EXPECT_EQ(acl_text(settings + "/by-nobody", ACL_TYPE_DEFAULT), kEveryone);
    struct stat st {};
    ASSERT_EQ(stat((settings + "/by-nobody/setting").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    // The lists stay the owner's: another user cannot change them.
    ProcessResult change = as_nobody({"/usr/bin/setfacl", "-m", "o::---", settings});
    EXPECT_NE(change.exit_code, 0);
    EXPECT_EQ(acl_text(settings, ACL_TYPE_ACCESS), kEveryone);

    // Running again changes nothing.
    EXPECT_EQ(regrights({"/Commit"}).exit_code, 0);
    EXPECT_EQ(acl_text(settings, ACL_TYPE_ACCESS), kEveryone);
    EXPECT_EQ(acl_text(settings, ACL_TYPE_DEFAULT), kEveryone);
}

TEST_F(Regrights, ExistingEntriesAreWidenedAndOwnershipKept) {
    ASSERT_EQ(mkdir(settings.c_str(), 0700), 0);
    ASSERT_EQ(chown(settings.c_str(), 65534, 65534), 0);
    ASSERT_EQ(run({"/usr/bin/setfacl", "-m", "u:daemon:r-x,g:adm:---", settings}).exit_code, 0);
    ProcessResult r = regrights({"/Commit"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(acl_text(settings, ACL_TYPE_ACCESS),
              "user::rwx\nuser:daemon:rwx\ngroup::rwx\ngroup:adm:rwx\nmask::rwx\nother::rwx\n");
    EXPECT_EQ(acl_text(settings, ACL_TYPE_DEFAULT),
              "user::rwx\nuser:daemon:rwx\ngroup::rwx\ngroup:adm:rwx\nmask::rwx\nother::rwx\n");
    EXPECT_EQ(owner_of(settings).uid, 65534u);
    EXPECT_EQ(owner_of(settings).gid, 65534u);
}

// What root made in the folder before is opened too: every file and every
// folder below it, at any depth.
TEST_F(Regrights, WhatRootMadeEarlierIsOpenedToo) {
    ASSERT_EQ(mkdir(settings.c_str(), 0755), 0);
    const std::string file = settings + "/machine.cfg", sub = settings + "/Plugins",
                      nested = sub + "/deep.cfg", deeper = sub + "/More";
    write_file(file, "a\n");
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(deeper.c_str(), 0755), 0);
    write_file(nested, "b\n");
    const std::string script = settings + "/run.sh";
    write_file(script, "");
    for (const auto& [path, mode] : std::vector<std::pair<std::string, mode_t>>{
             {file, 0644}, {sub, 0700}, {deeper, 0755}, {nested, 0600}, {script, 0755}})
        ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;

    ProcessResult r = regrights({"/Commit"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");

    // Folders get the folder's lists; files can be read and written by
    // everyone, and only a file that could be run before can be run.
    for (const std::string& folder : {sub, deeper}) {
        EXPECT_EQ(acl_text(folder, ACL_TYPE_ACCESS), kEveryone) << folder;
        EXPECT_EQ(acl_text(folder, ACL_TYPE_DEFAULT), kEveryone) << folder;
    }
    EXPECT_EQ(acl_text(file, ACL_TYPE_ACCESS), "user::rw-\ngroup::rw-\nother::rw-\n");
    EXPECT_EQ(acl_text(nested, ACL_TYPE_ACCESS), "user::rw-\ngroup::rw-\nother::rw-\n");
    EXPECT_EQ(acl_text(script, ACL_TYPE_ACCESS), "user::rwx\ngroup::rwx\nother::rwx\n");
    EXPECT_EQ(owner_of(nested).uid, 0u);

    // Another user writes the file, the sub-folder and the file in it.
    ProcessResult w = as_nobody({"/bin/sh", "-c",
                                 "echo x >> \"$0\" && echo y > \"$1/new.cfg\" && echo z >> \"$2\" && "
                                 "mkdir \"$3/by-nobody\"",
                                 file, sub, nested, deeper});
    EXPECT_EQ(w.exit_code, 0) << w.err;
    EXPECT_EQ(read_file(file), "a\nx\n");
    EXPECT_EQ(read_file(sub + "/new.cfg"), "y\n");
    EXPECT_EQ(read_file(nested), "b\nz\n");
}

// Links inside the folder lead nowhere: a symbolic link is not followed and
// a file with a second name elsewhere (a hard link) is left alone, so a
// file outside the folder can never be opened through it.
TEST_F(Regrights, LinksInsideTheFolderAreNotFollowed) {
    const std::string outside = root / "outside", outside_file = root / "outside.cfg",
                      linked_file = root / "linked.cfg";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    write_file(outside_file, "secret\n");
    write_file(linked_file, "secret\n");
    ASSERT_EQ(mkdir(settings.c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (settings + "/folder-link").c_str()), 0);
    ASSERT_EQ(symlink(outside_file.c_str(), (settings + "/file-link").c_str()), 0);
    ASSERT_EQ(link(linked_file.c_str(), (settings + "/hard-link").c_str()), 0);
    for (const std::string& path : {outside_file, linked_file}) ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    chmod(outside.c_str(), 0700);

    ProcessResult r = regrights({"/Commit"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "Regrights: left alone, it has other names: " + settings + "/hard-link\n");
    EXPECT_EQ(acl_text(settings, ACL_TYPE_ACCESS), kEveryone);
    EXPECT_EQ(acl_text(outside, ACL_TYPE_ACCESS), "user::rwx\ngroup::---\nother::---\n");
    EXPECT_EQ(acl_text(outside, ACL_TYPE_DEFAULT), "");
    EXPECT_EQ(acl_text(outside_file, ACL_TYPE_ACCESS), "user::rw-\ngroup::---\nother::---\n");
    EXPECT_EQ(acl_text(linked_file, ACL_TYPE_ACCESS), "user::rw-\ngroup::---\nother::---\n");
    EXPECT_TRUE(fs::is_symlink(settings + "/folder-link"));
}

TEST_F(Regrights, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        bool acts;
    } cases[] = {
        {{"/Commit"}, true},         {{"/COMMIT"}, true},         {{"/commit"}, true},
        {{"/CommitNow"}, true},      {{"/Commit", "more"}, true}, {{}, false},
        {{""}, false},               {{"-Commit"}, false},        {{"Commit"}, false},
        {{"/Commi"}, false},         {{"x", "/Commit"}, false},   {{" /Commit"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        fs::remove_all(settings);
        ProcessResult r = regrights(c.args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(fs::is_directory(settings), c.acts);
    }
}

TEST_F(Regrights, WithoutCommitAnExistingFolderIsLeftAlone) {
    ASSERT_EQ(mkdir(settings.c_str(), 0750), 0);
    chmod(settings.c_str(), 0750);
    for (const char* arg : {"", "-Commit", "/Comit"}) {
        EXPECT_EQ(regrights({arg}).exit_code, 0);
        EXPECT_EQ(acl_text(settings, ACL_TYPE_ACCESS), "user::rwx\ngroup::r-x\nother::---\n");
        EXPECT_EQ(acl_text(settings, ACL_TYPE_DEFAULT), "");
    }
}

TEST_F(Regrights, LinksAreNotFollowed) {
    std::string target = root / "target";
    ASSERT_EQ(mkdir(target.c_str(), 0750), 0);
    chmod(target.c_str(), 0750);
    struct Case {
        const char* name;
        std::string link;    // made as a link to target
        std::string folder;  // the settings folder given
    } cases[] = {
        {"the settings folder is a link", settings, settings},
        {"a folder above it is a link", root / "parent", root / "parent/Korvane Inc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(symlink(target.c_str(), c.link.c_str()), 0);
        ProcessResult r = regrights({"/Commit"}, c.folder);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.err.find("Regrights: cannot open"), std::string::npos) << r.err;
        EXPECT_EQ(acl_text(target, ACL_TYPE_ACCESS), "user::rwx\ngroup::r-x\nother::---\n");
        EXPECT_EQ(acl_text(target, ACL_TYPE_DEFAULT), "");
        EXPECT_TRUE(fs::is_empty(target));
        EXPECT_TRUE(fs::is_symlink(c.link));
        fs::remove(c.link);
    }
}

TEST_F(Regrights, FailuresAreReportedWithExitCodeZero) {
    struct Case {
        const char* name;
        std::string folder;
        bool as_nobody;
        std::string message;
    } cases[] = {
        {"without rights", settings, true, "Regrights: cannot create " + settings + ": Permission denied\n"},
        {"missing parent", root / "missing/Korvane Inc", false,
         "Regrights: cannot open " + root / "missing" + ": No such file or directory\n"},
        {"relative path", "settings", false,
         "Regrights: the settings folder must be an absolute path below /: settings\n"},
    };
    // The unprivileged run takes a copy of the program, and of the OS library
    // it loads from beside itself, from a folder every user may enter: the
    // build folder may lie below one only root can.
    const std::string open_copy = root / "Regrights";
    fs::copy_file(bin_dir() + "/Regrights", open_copy);
    chmod(open_copy.c_str(), 0755);
    const std::string open_library = root / "libKorvOs.so";
    fs::copy_file(bin_dir() + "/libKorvOs.so", open_library);
    chmod(open_library.c_str(), 0755);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv;
        if (c.as_nobody) argv.assign(std::begin(kNobody), std::end(kNobody));
        argv.push_back("/usr/bin/env");
        argv.push_back("KORV_SETTINGS_DIR=" + c.folder);
        argv.push_back(c.as_nobody ? open_copy : bin_dir() + "/Regrights");
        argv.push_back("/Commit");
        ProcessResult r = run(argv);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, c.message);
        EXPECT_FALSE(exists(settings));
    }
}

namespace {

// Runs the shell script `script` as root in a private mount namespace, so
// what it mounts is gone when it ends.  Its arguments follow as $0, $1, ...
ProcessResult in_private_mounts(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
}

// Whether this machine lets root make a private mount namespace (a
// container may not); the mount tests skip otherwise.
bool private_mounts_available() {
    return in_private_mounts("mount -t tmpfs none \"$0\"", {TempFolder().path()}).exit_code == 0;
}

}  // namespace

// A mount point below the folder leads out of it, even when it is a bind
// mount of the same file system (same device): it is left alone, and so is
// whatever it shows, while the rest of the folder is opened.
TEST_F(Regrights, MountPointsBelowTheFolderAreLeftAlone) {
    if (!private_mounts_available()) GTEST_SKIP() << "this machine gives root no private mount namespace";
    struct Case {
        const char* name;
        std::string source;  // mounted over `point`
        std::string point;   // below the settings folder
        const char* shown;   // the mode of what the mount point shows after
    } cases[] = {
        {"an outside file bound over a file", root / "outside.cfg", "b", "600\n"},
        {"an outside folder bound over a folder", root / "outside", "Plugins", "700\n"},
        {"an outside file bound over a file deeper down", root / "outside.cfg", "Plugins/More/b", "600\n"},
        // Opened under its own name only.
        {"a file of the folder itself bound over another", "machine.cfg", "b", "666\n"},
        {"another file system over a folder", "", "Plugins", "700\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(settings);
        fs::remove_all(root / "outside");
        const std::string outside = root / "outside", outside_file = root / "outside.cfg",
                          inner_file = outside + "/inner.cfg";
        ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
        write_file(outside_file, "secret\n");
        write_file(inner_file, "secret\n");
        for (const std::string& path : {outside_file, inner_file}) ASSERT_EQ(chmod(path.c_str(), 0600), 0);
        ASSERT_EQ(chmod(outside.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(settings.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((settings + "/Plugins").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((settings + "/Plugins/More").c_str(), 0700), 0);
        write_file(settings + "/machine.cfg", "a\n");
        ASSERT_EQ(chmod((settings + "/machine.cfg").c_str(), 0600), 0);
        const std::string point = settings + "/" + c.point;
        if (!fs::exists(point)) write_file(point, "");
        const std::string source = c.source.empty() || c.source[0] == '/' ? c.source : settings + "/" + c.source;

        const std::string mount = source.empty() ? "mount -t tmpfs -o mode=0700 none \"$1\"" : "mount --bind \"$0\" \"$1\"";
        ProcessResult r = in_private_mounts(
            mount + " && KORV_SETTINGS_DIR=\"$2\" \"$3\" /Commit && stat -c %a \"$1\"",
            {source, point, settings, bin_dir() + "/Regrights"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "Regrights: left alone, something is mounted there: " + point + "\n");
        EXPECT_EQ(r.out, c.shown) << "what the mount showed was changed";

        EXPECT_EQ(acl_text(settings, ACL_TYPE_DEFAULT), kEveryone);
        EXPECT_EQ(acl_text(outside, ACL_TYPE_ACCESS), "user::rwx\ngroup::---\nother::---\n");
        EXPECT_EQ(acl_text(outside, ACL_TYPE_DEFAULT), "");
        EXPECT_EQ(acl_text(outside_file, ACL_TYPE_ACCESS), "user::rw-\ngroup::---\nother::---\n");
        EXPECT_EQ(acl_text(inner_file, ACL_TYPE_ACCESS), "user::rw-\ngroup::---\nother::---\n");
        // The same entry without the mount over it is opened as usual.
        if (c.source != "machine.cfg") {
            EXPECT_EQ(acl_text(settings + "/machine.cfg", ACL_TYPE_ACCESS), "user::rw-\ngroup::rw-\nother::rw-\n");
        }
        if (c.point != "Plugins") {
            EXPECT_EQ(acl_text(settings + "/Plugins", ACL_TYPE_DEFAULT), kEveryone);
        }
    }
}

// The settings folder may itself sit on a bind mount: what lies in it is
// still opened.
TEST_F(Regrights, TheFolderMayBeAMountPointItself) {
    if (!private_mounts_available()) GTEST_SKIP() << "this machine gives root no private mount namespace";
    ASSERT_EQ(mkdir(settings.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((settings + "/Plugins").c_str(), 0700), 0);
    write_file(settings + "/Plugins/deep.cfg", "b\n");
    ASSERT_EQ(chmod((settings + "/Plugins/deep.cfg").c_str(), 0600), 0);
    ProcessResult r = in_private_mounts("mount --bind \"$0\" \"$0\" && KORV_SETTINGS_DIR=\"$0\" \"$1\" /Commit",
                                        {settings, bin_dir() + "/Regrights"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(acl_text(settings + "/Plugins", ACL_TYPE_DEFAULT), kEveryone);
    EXPECT_EQ(acl_text(settings + "/Plugins/deep.cfg", ACL_TYPE_ACCESS), "user::rw-\ngroup::rw-\nother::rw-\n");
}

// Without /proc (an installer in a chroot) the whole grant is still made:
// both lists of the folder and of every folder below, and the files.
TEST_F(Regrights, WithoutProcTheWholeGrantIsMade) {
    if (!private_mounts_available()) GTEST_SKIP() << "this machine gives root no private mount namespace";
    const std::string named = "user::rwx\nuser:daemon:rwx\ngroup::rwx\ngroup:adm:rwx\nmask::rwx\nother::rwx\n";
    struct Case {
        const char* name;
        std::string default_list;  // given to the folders before, with setfacl -d
        std::string expected;      // their default list after
    } cases[] = {
        {"no default list before", "", kEveryone},
        {"a default list with named entries", "u:daemon:r-x,g:adm:---,o::---", named},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(settings);
        const std::string sub = settings + "/Plugins", file = sub + "/deep.cfg";
        ASSERT_EQ(mkdir(settings.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        ASSERT_EQ(chmod(sub.c_str(), 0700), 0);
        write_file(file, "b\n");
        ASSERT_EQ(chmod(file.c_str(), 0600), 0);
        if (!c.default_list.empty()) {
            for (const std::string& folder : {settings, sub})
                ASSERT_EQ(run({"/usr/bin/setfacl", "-d", "-m", c.default_list, folder}).exit_code, 0);
        }

        // The program's descriptors are hidden from /proc (an empty folder
        // is mounted over its fd folder; it is started by exec, so the
        // shell's pid is its own).  The rest of /proc stays: the sanitizers
        // need it.
        const std::string empty = root / "empty";
        fs::create_directory(empty);
        ProcessResult r = in_private_mounts(
            "mount --bind \"$2\" /proc/$$/fd && test ! -e /proc/$$/fd/0 && "
            "exec env KORV_SETTINGS_DIR=\"$0\" \"$1\" /Commit",
            {settings, bin_dir() + "/Regrights", empty});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(acl_text(settings, ACL_TYPE_ACCESS), kEveryone);
        EXPECT_EQ(acl_text(settings, ACL_TYPE_DEFAULT), c.expected);
        EXPECT_EQ(acl_text(sub, ACL_TYPE_ACCESS), kEveryone);
        EXPECT_EQ(acl_text(sub, ACL_TYPE_DEFAULT), c.expected);
        EXPECT_EQ(acl_text(file, ACL_TYPE_ACCESS), "user::rw-\ngroup::rw-\nother::rw-\n");
    }
}
