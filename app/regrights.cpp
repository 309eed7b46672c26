// Regrights: run by the installer, as root, with the argument "/Commit", it
// opens the suite's machine-wide settings folder to every user, so that the
// application can keep machine-wide settings there when an ordinary user
// runs it.
//
// The folder is KORV_SETTINGS_DIR (default /etc/korvane); its parent must
// exist.  The folder is created when missing, then every entry of its access
// list and of its default access list (the one that files and folders made
// in it later inherit) is given read, write and search rights.  What lies in
// the folder already is opened the same way: every folder below it gets the
// same rights in both lists, every file read and write rights.  Ownership is
// left alone, so only the owner can change the lists.  No symbolic link is
// followed: a link anywhere in the path stops the program, and a link inside
// the folder is passed over.  Nothing mounted below the folder is entered or
// changed, a bind mount of the same file system included.  Everything is
// done through descriptors, so the program needs no /proc (an installer may
// run it in a chroot).
//
// Any other first argument does nothing.  The exit code is 0 in every case;
// what failed is written to standard error.

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "korvos/korv_rights.h"

namespace {

using korvos::AccessList;
using korvos::EntryKind;
using Identity = korvos::FileIdentity;
using ListEntry = korvos::AclEntry;

constexpr uint16_t kAllRights = korvos::kAclRead | korvos::kAclWrite | korvos::kAclSearch;

constexpr char kCommit[] = "/Commit";
constexpr char kDefaultSettingsFolder[] = "/etc/korvane";

void fail(const std::string& what, const std::string& path, int error) {
    std::fprintf(stderr, "Regrights: %s %s: %s\n", what.c_str(), path.c_str(), std::strerror(error));
}

// Opens the folder `path` (absolute) one component at a time, refusing
// symbolic links, as a handle that serves only to reach what lies in it.
// -1 with errno set on failure.
int open_folder_nofollow(const std::string& path) {
    int fd = korvos::open_root_handle();
    size_t start = 1;
    while (fd >= 0 && start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string name = path.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        int next = korvos::open_folder_handle_at(fd, name.c_str());
        int error = errno;
        korvos::close_descriptor(fd);
        errno = error;
        fd = next;
    }
    return fd;
}

// The default list as the kernel keeps it in the extended attribute: a
// version, then per entry its tag, rights and the user or group id (for
// named entries), little-endian.
constexpr char kDefaultListAttribute[] = "system.posix_acl_default";
constexpr uint32_t kListVersion = 2;

uint32_t little_endian(const unsigned char* p, int bytes) {
    uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
    return value;
}
void put_little_endian(std::string& out, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
}

// The default list of the open folder; empty when it has none.  The
// attribute is read through the descriptor: libacl reaches a default list
// only through a path.  False with errno set on failure.
bool read_default_list(int folder, std::vector<ListEntry>& entries) {
    entries.clear();
    std::string raw;
    for (;;) {
        long size = korvos::get_attribute(folder, kDefaultListAttribute, nullptr, 0);
        if (size < 0) return errno == ENODATA;
        raw.assign(static_cast<size_t>(size), '\0');
        size = korvos::get_attribute(folder, kDefaultListAttribute, raw.data(), raw.size());
        if (size >= 0) {
            raw.resize(static_cast<size_t>(size));
            break;
        }
        if (errno != ERANGE) return false;  // grown meanwhile: read again
    }
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    if (raw.size() < 4 || (raw.size() - 4) % 8 != 0 || little_endian(p, 4) != kListVersion) {
        errno = EINVAL;
        return false;
    }
    for (size_t at = 4; at < raw.size(); at += 8)
        entries.push_back({static_cast<uint16_t>(little_endian(p + at, 2)),
                           static_cast<uint16_t>(little_endian(p + at + 2, 2)), little_endian(p + at + 4, 4)});
    return true;
}

// Writes `entries` as the open folder's default list, in the kernel's order
// (by tag, then id); the kernel refuses a list that is not valid.
bool write_default_list(int folder, std::vector<ListEntry> entries) {
    std::sort(entries.begin(), entries.end(),
              [](const ListEntry& a, const ListEntry& b) { return a.tag != b.tag ? a.tag < b.tag : a.id < b.id; });
    std::string raw;
    put_little_endian(raw, kListVersion, 4);
    for (const ListEntry& e : entries) {
        put_little_endian(raw, e.tag, 2);
        put_little_endian(raw, e.rights, 2);
        put_little_endian(raw, e.id, 4);
    }
    return korvos::set_attribute(folder, kDefaultListAttribute, raw.data(), raw.size());
}

// Opens the folder to every user: its access list and its default list.
bool open_to_everyone(int folder, const std::string& path) {
    AccessList access;
    if (!access.read(folder)) {
        fail("cannot read the access list of", path, errno);
        return false;
    }
    bool done = access.grant_everyone(kAllRights);
    if (!done) fail("cannot build the access list of", path, errno);
    if (done && !access.write(folder)) {
        fail("cannot write the access list of", path, errno);
        done = false;
    }
    if (!done) return false;

    // Without a default list yet, the new one starts from the access list
    // (already widened).
    std::vector<ListEntry> inherited;
    if (!read_default_list(folder, inherited)) {
        fail("cannot read the default access list of", path, errno);
        return false;
    }
    done = !inherited.empty() || access.entries(inherited);
    if (!done) {
        fail("cannot build the default access list of", path, errno);
        return false;
    }
    for (ListEntry& e : inherited) e.rights |= kAllRights;
    if (!write_default_list(folder, inherited)) {
        fail("cannot write the default access list of", path, errno);
        return false;
    }
    return true;
}

// Opens a file to every user: read and write rights for every entry of its
// access list.  Run rights are left as they are (a file made in the folder
// later gets no more than that from the default list either).
bool open_file_to_everyone(int file, const std::string& path) {
    AccessList access;
    if (!access.read(file)) {
        fail("cannot read the access list of", path, errno);
        return false;
    }
    bool done = access.grant_everyone(korvos::kAclRead | korvos::kAclWrite);
    if (!done) fail("cannot build the access list of", path, errno);
    if (done && !access.write(file)) {
        fail("cannot write the access list of", path, errno);
        done = false;
    }
    return done;
}

void left_alone(const char* why, const std::string& path) {
    std::fprintf(stderr, "Regrights: left alone, %s: %s\n", why, path.c_str());
}

// Opens everything below the open folder `folder` (at `path`) to every
// user, as its own lists are: every folder gets the folder's lists, every
// file read and write rights.  Each entry is opened with O_NOFOLLOW from its
// folder's descriptor and changed through its own descriptor, so no
// symbolic link is ever followed; a file with other names (a hard link) is
// left alone, since one of them may lie outside the folder; nothing mounted
// there (on another mount than the folder's, `mount`) is entered or changed.
void open_tree_to_everyone(int folder, const std::string& path, uint64_t mount) {
    // The names first: the folder is changed while it is read otherwise.
    std::vector<std::string> names;
    int read_error = 0;
    if (!korvos::list_folder(folder, names, read_error)) {
        fail("cannot list", path, errno);
        return;
    }
    if (read_error != 0) fail("cannot list", path, read_error);

    for (const std::string& name : names) {
        const std::string entry_path = path + "/" + name;
        Identity seen;
        if (!korvos::identify_entry(folder, name.c_str(), seen)) {
            if (errno != ENOENT) fail("cannot look at", entry_path, errno);
            continue;
        }
        if (seen.kind == EntryKind::kLink) continue;  // a link is never followed
        if (seen.mount != mount) {
            left_alone("something is mounted there", entry_path);
            continue;
        }
        if (seen.kind == EntryKind::kFolder) {
            int sub = korvos::open_folder_at(folder, name.c_str());
            if (sub < 0) {
                fail("cannot open", entry_path, errno);
                continue;
            }
            Identity opened;
            if (korvos::identify_descriptor(sub, opened) && opened.same_as(seen)) {
                open_to_everyone(sub, entry_path);
                open_tree_to_everyone(sub, entry_path, mount);
            } else {
                left_alone("it changed while it was opened", entry_path);
            }
            korvos::close_descriptor(sub);
        } else if (seen.kind == EntryKind::kFile) {
            if (seen.links > 1) {
                left_alone("it has other names", entry_path);
                continue;
            }
            int file = korvos::open_file_at(folder, name.c_str());
            if (file < 0) {
                fail("cannot open", entry_path, errno);
                continue;
            }
            Identity opened;
            if (korvos::identify_descriptor(file, opened) && opened.kind == EntryKind::kFile && opened.links == 1 &&
                opened.same_as(seen))
                open_file_to_everyone(file, entry_path);
            else
                left_alone("it changed while it was opened", entry_path);
            korvos::close_descriptor(file);
        } else {
            left_alone("not a file or a folder", entry_path);
        }
    }
}

void commit() {
    const char* setting = std::getenv("KORV_SETTINGS_DIR");
    std::string path = setting && *setting ? setting : kDefaultSettingsFolder;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty() || path[0] != '/' || path == "/") {
        std::fprintf(stderr, "Regrights: the settings folder must be an absolute path below /: %s\n", path.c_str());
        return;
    }
    size_t slash = path.rfind('/');
    std::string parent_path = slash == 0 ? "/" : path.substr(0, slash);
    std::string name = path.substr(slash + 1);
    if (name == "." || name == "..") {
        std::fprintf(stderr, "Regrights: the settings folder must end in a folder name: %s\n", path.c_str());
        return;
    }

    int parent = open_folder_nofollow(parent_path);
    if (parent < 0) {
        fail("cannot open", parent_path, errno);
        return;
    }
    if (!korvos::make_folder_at(parent, name.c_str(), 0755) && errno != EEXIST) {
        fail("cannot create", path, errno);
        korvos::close_descriptor(parent);
        return;
    }
    int folder = korvos::open_folder_at(parent, name.c_str());
    int error = errno;
    korvos::close_descriptor(parent);
    if (folder < 0) {
        fail("cannot open", path, error);
        return;
    }
    Identity self;
    if (open_to_everyone(folder, path)) {
        if (korvos::identify_descriptor(folder, self))
            open_tree_to_everyone(folder, path, self.mount);
        else
            fail("cannot look at", path, errno);
    }
    korvos::close_descriptor(folder);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || strncasecmp(argv[1], kCommit, sizeof kCommit - 1) != 0) return 0;
    commit();
    return 0;
}
