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
// the folder is passed over.
//
// Any other first argument does nothing.  The exit code is 0 in every case;
// what failed is written to standard error.

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

// Opens the folder to every user: its access list and its default list.
bool open_to_everyone(int folder, const std::string& path) {
    // The default list can only be reached through a path; the descriptor's
    // own entry in /proc names exactly the folder opened, never a link.
    std::string self = "/proc/self/fd/" + std::to_string(folder);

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

    // Without a default list yet, the new one starts from the access list.
    acl_t inherited = acl_get_file(self.c_str(), ACL_TYPE_DEFAULT);
    if (inherited && acl_entries(inherited) <= 0) {
        acl_free(inherited);
        inherited = acl_dup(access);
    }
    acl_free(access);
    if (!inherited) {
        fail("cannot read the default access list of", path, errno);
        return false;
    }
    done = grant_everyone(inherited);
    if (!done) fail("cannot build the default access list of", path, errno);
    if (done && acl_set_file(self.c_str(), ACL_TYPE_DEFAULT, inherited) != 0) {
        fail("cannot write the default access list of", path, errno);
        done = false;
    }
    acl_free(inherited);
    return done;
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
// left alone, since one of them may lie outside the folder; nothing on
// another file system is entered.
void open_tree_to_everyone(int folder, const std::string& path, dev_t device) {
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
        struct stat seen {};
        if (fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) fail("cannot look at", entry_path, errno);
            continue;
        }
        if (S_ISLNK(seen.st_mode)) continue;  // a link is never followed
        if (seen.st_dev != device) {
            left_alone("another file system is mounted there", entry_path);
            continue;
        }
        if (S_ISDIR(seen.st_mode)) {
            int sub = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                fail("cannot open", entry_path, errno);
                continue;
            }
            struct stat opened {};
            if (fstat(sub, &opened) == 0 && opened.st_dev == seen.st_dev && opened.st_ino == seen.st_ino) {
                open_to_everyone(sub, entry_path);
                open_tree_to_everyone(sub, entry_path, device);
            } else {
                left_alone("it changed while it was opened", entry_path);
            }
            close(sub);
        } else if (S_ISREG(seen.st_mode)) {
            if (seen.st_nlink > 1) {
                left_alone("it has other names", entry_path);
                continue;
            }
            int file = openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (file < 0) {
                fail("cannot open", entry_path, errno);
                continue;
            }
            struct stat opened {};
            if (fstat(file, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_nlink == 1 &&
                opened.st_dev == seen.st_dev && opened.st_ino == seen.st_ino)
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
    struct stat st {};
    if (open_to_everyone(folder, path)) {
        if (fstat(folder, &st) == 0)
            open_tree_to_everyone(folder, path, st.st_dev);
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
