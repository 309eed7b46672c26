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

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr char kCommit[] = "/Commit";
constexpr char kDefaultSettingsFolder[] = "/etc/korvane";

void fail(const std::string& what, const std::string& path, int error) {
    std::fprintf(stderr, "Regrights: %s %s: %s\n", what.c_str(), path.c_str(), std::strerror(error));
}

// Opens the folder `path` (absolute) one component at a time, refusing
// symbolic links, as a handle that serves only to reach what lies in it.
// -1 with errno set on failure.
int open_folder_nofollow(const std::string& path) {
    int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    size_t start = 1;
    while (fd >= 0 && start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string name = path.substr(start, end - start);
        start = end + 1;
        if (name.empty() || name == ".") continue;
        int next = openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        close(fd);
        errno = error;
        fd = next;
    }
    return fd;
}

// What an entry is, and on which mount it lies: a bind mount shares its
// device number with what it shows, so only the mount id tells it apart.
struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t mode = 0;
    nlink_t links = 0;
    uint64_t mount = 0;

    bool same_as(const Identity& other) const {
        return device == other.device && inode == other.inode && mount == other.mount;
    }
};

// The identity of `name` in `folder` (`flags` as for statx: AT_EMPTY_PATH
// with "" for the descriptor itself).  False with errno set on failure,
// including a kernel that cannot tell the mount.
bool identify(int folder, const char* name, int flags, Identity& out) {
    struct statx seen {};
    if (statx(folder, name, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_MNT_ID, &seen) != 0)
        return false;
    if (!(seen.stx_mask & STATX_MNT_ID)) {
        errno = EOPNOTSUPP;
        return false;
    }
    out.device = makedev(seen.stx_dev_major, seen.stx_dev_minor);
    out.inode = seen.stx_ino;
    out.mode = seen.stx_mode;
    out.links = seen.stx_nlink;
    out.mount = seen.stx_mnt_id;
    return true;
}

// Gives every entry of `acl` the rights `granted` (read, write and search
// for a folder); a list with named entries has its mask among them.
bool grant_everyone(acl_t acl, acl_perm_t granted = ACL_READ | ACL_WRITE | ACL_EXECUTE) {
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_permset_t permissions;
        if (acl_get_permset(entry, &permissions) != 0) return false;
        if (acl_add_perm(permissions, granted) != 0) return false;
        if (acl_set_permset(entry, permissions) != 0) return false;
    }
    return acl_valid(acl) == 0;
}

// One entry of an access list as the kernel keeps it in the extended
// attribute: tag, rights and the user or group id (for named entries).
// libacl's tag and rights values are the kernel's.
struct ListEntry {
    uint16_t tag;
    uint16_t rights;
    uint32_t id;
};
constexpr char kDefaultListAttribute[] = "system.posix_acl_default";
constexpr uint32_t kListVersion = 2;
constexpr uint32_t kNoId = 0xFFFFFFFFu;
static_assert(ACL_USER_OBJ == 0x01 && ACL_USER == 0x02 && ACL_GROUP_OBJ == 0x04 && ACL_GROUP == 0x08 &&
              ACL_MASK == 0x10 && ACL_OTHER == 0x20);
static_assert(ACL_READ == 0x04 && ACL_WRITE == 0x02 && ACL_EXECUTE == 0x01);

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
        ssize_t size = fgetxattr(folder, kDefaultListAttribute, nullptr, 0);
        if (size < 0) return errno == ENODATA;
        raw.assign(static_cast<size_t>(size), '\0');
        size = fgetxattr(folder, kDefaultListAttribute, raw.data(), raw.size());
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

// The entries of a libacl list.  False with errno set on failure.
bool list_entries(acl_t acl, std::vector<ListEntry>& entries) {
    entries.clear();
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t permissions;
        if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &permissions) != 0) return false;
        ListEntry e{static_cast<uint16_t>(tag), 0, kNoId};
        for (acl_perm_t right : {ACL_READ, ACL_WRITE, ACL_EXECUTE})
            if (acl_get_perm(permissions, right) == 1) e.rights |= static_cast<uint16_t>(right);
        if (tag == ACL_USER || tag == ACL_GROUP) {
            void* qualifier = acl_get_qualifier(entry);
            if (!qualifier) return false;
            e.id = tag == ACL_USER ? *static_cast<uid_t*>(qualifier) : *static_cast<gid_t*>(qualifier);
            acl_free(qualifier);
        }
        entries.push_back(e);
    }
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
    return fsetxattr(folder, kDefaultListAttribute, raw.data(), raw.size(), 0) == 0;
}

// Opens the folder to every user: its access list and its default list.
bool open_to_everyone(int folder, const std::string& path) {
    acl_t access = acl_get_fd(folder);
    if (!access) {
        fail("cannot read the access list of", path, errno);
        return false;
    }
    bool done = grant_everyone(access);
    if (!done) fail("cannot build the access list of", path, errno);
    if (done && acl_set_fd(folder, access) != 0) {
        fail("cannot write the access list of", path, errno);
        done = false;
    }
    if (!done) {
        acl_free(access);
        return false;
    }

    // Without a default list yet, the new one starts from the access list
    // (already widened).
    std::vector<ListEntry> inherited;
    if (!read_default_list(folder, inherited)) {
        fail("cannot read the default access list of", path, errno);
        acl_free(access);
        return false;
    }
    done = !inherited.empty() || list_entries(access, inherited);
    acl_free(access);
    if (!done) {
        fail("cannot build the default access list of", path, errno);
        return false;
    }
    for (ListEntry& e : inherited) e.rights |= ACL_READ | ACL_WRITE | ACL_EXECUTE;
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
    acl_t access = acl_get_fd(file);
    if (!access) {
        fail("cannot read the access list of", path, errno);
        return false;
    }
    bool done = grant_everyone(access, ACL_READ | ACL_WRITE);
    if (!done) fail("cannot build the access list of", path, errno);
    if (done && acl_set_fd(file, access) != 0) {
        fail("cannot write the access list of", path, errno);
        done = false;
    }
    acl_free(access);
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
    int listing_fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listing_fd < 0 ? nullptr : fdopendir(listing_fd);
    if (!listing) {
        fail("cannot list", path, errno);
        if (listing_fd >= 0) close(listing_fd);
        return;
    }
    // The names first: the folder is changed while it is read otherwise.
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = readdir(listing)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        errno = 0;
    }
    if (errno != 0) fail("cannot list", path, errno);
    closedir(listing);

    for (const std::string& name : names) {
        const std::string entry_path = path + "/" + name;
        Identity seen;
        if (!identify(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, seen)) {
            if (errno != ENOENT) fail("cannot look at", entry_path, errno);
            continue;
        }
        if (S_ISLNK(seen.mode)) continue;  // a link is never followed
        if (seen.mount != mount) {
            left_alone("something is mounted there", entry_path);
            continue;
        }
        if (S_ISDIR(seen.mode)) {
            int sub = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                fail("cannot open", entry_path, errno);
                continue;
            }
            Identity opened;
            if (identify(sub, "", AT_EMPTY_PATH, opened) && opened.same_as(seen)) {
                open_to_everyone(sub, entry_path);
                open_tree_to_everyone(sub, entry_path, mount);
            } else {
                left_alone("it changed while it was opened", entry_path);
            }
            close(sub);
        } else if (S_ISREG(seen.mode)) {
            if (seen.links > 1) {
                left_alone("it has other names", entry_path);
                continue;
            }
            int file = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (file < 0) {
                fail("cannot open", entry_path, errno);
                continue;
            }
            Identity opened;
            if (identify(file, "", AT_EMPTY_PATH, opened) && S_ISREG(opened.mode) && opened.links == 1 &&
                opened.same_as(seen))
                open_file_to_everyone(file, entry_path);
            else
                left_alone("it changed while it was opened", entry_path);
            close(file);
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
    if (mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) {
        fail("cannot create", path, errno);
        close(parent);
        return;
    }
    int folder = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = errno;
    close(parent);
    if (folder < 0) {
        fail("cannot open", path, error);
        return;
    }
    Identity self;
    if (open_to_everyone(folder, path)) {
        if (identify(folder, "", AT_EMPTY_PATH, self))
            open_tree_to_everyone(folder, path, self.mount);
        else
            fail("cannot look at", path, errno);
    }
    close(folder);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || strncasecmp(argv[1], kCommit, sizeof kCommit - 1) != 0) return 0;
    commit();
    return 0;
}
