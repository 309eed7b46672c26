// Descriptors, identities, listings, access lists and extended attributes
// over openat(), statx(), readdir(), libacl and the *xattr() calls.

#include "korvos/korv_rights.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvos {

// libacl's tag and rights values are the kernel's.
static_assert(ACL_USER_OBJ == kAclUserObj && ACL_USER == kAclUser && ACL_GROUP_OBJ == kAclGroupObj &&
              ACL_GROUP == kAclGroup && ACL_MASK == kAclMask && ACL_OTHER == kAclOther);
// Because of these checks, rights and tags pass between the korvos constants and libacl without
// translation; search is the execute bit.
static_assert(ACL_READ == kAclRead && ACL_WRITE == kAclWrite && ACL_EXECUTE == kAclSearch);

// An O_PATH handle serves as an openat() base and for statx, but cannot be read.
int open_root_handle() { return open("/", O_PATH | O_DIRECTORY | O_CLOEXEC); }

// With O_NOFOLLOW a symbolic link opens as the link itself, which O_DIRECTORY then rejects, so a
// link never leads into another folder.
int open_folder_handle_at(int folder, const char* name) {
    return openat(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int open_folder_at(int folder, const char* name) {
    return openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// O_NONBLOCK keeps the open of a FIFO from waiting, and the flag stays on the returned descriptor.
// A final symbolic link fails with ELOOP.
int open_file_at(int folder, const char* name) {
    return openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

void close_descriptor(int fd) { close(fd); }

bool make_folder_at(int folder, const char* name, unsigned mode) {
    return mkdirat(folder, name, static_cast<mode_t>(mode)) == 0;
}

// Returns false only when the listing cannot be opened. An error part-way through is put in
// read_error, while the names read up to then are kept and true is returned.
bool list_folder(int folder, std::vector<std::string>& names, int& read_error) {
    names.clear();
    read_error = 0;
    // Reopening "." gives a readable descriptor even when `folder` is an O_PATH handle, and
    // closedir closes this copy instead of the caller's descriptor.
    int listing_fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listing_fd < 0 ? nullptr : fdopendir(listing_fd);
    if (!listing) {
        const int error = errno;
        if (listing_fd >= 0) close(listing_fd);
        errno = error;
        return false;
    }
    // readdir returns null both at the end and on error; clearing errno before each call is what
    // tells the two apart.
    errno = 0;
    while (dirent* e = readdir(listing)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        errno = 0;
    }
    read_error = errno;
    closedir(listing);
    return true;
}

namespace {

// A kernel that fills in no mount id is reported as EOPNOTSUPP, so callers can count on `mount`
// being set.
bool identify(int folder, const char* name, int flags, FileIdentity& out) {
    struct statx seen {};
    if (statx(folder, name, flags | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS | STATX_MNT_ID, &seen) != 0)
        return false;
    if (!(seen.stx_mask & STATX_MNT_ID)) {
        errno = EOPNOTSUPP;
        return false;
    }
    out.device = makedev(seen.stx_dev_major, seen.stx_dev_minor);
    out.inode = seen.stx_ino;
    // The link test comes first; a link can only be seen when AT_SYMLINK_NOFOLLOW is passed.
    out.kind = S_ISLNK(seen.stx_mode)   ? EntryKind::kLink
               : S_ISDIR(seen.stx_mode) ? EntryKind::kFolder
               : S_ISREG(seen.stx_mode) ? EntryKind::kFile
                                        : EntryKind::kOther;
    out.links = seen.stx_nlink;
    out.mount = seen.stx_mnt_id;
    return true;
}

}  // namespace

bool identify_entry(int folder, const char* name, FileIdentity& out) {
    return identify(folder, name, AT_SYMLINK_NOFOLLOW, out);
}

// AT_EMPTY_PATH with "" describes the descriptor itself, which works for O_PATH handles too.
bool identify_descriptor(int fd, FileIdentity& out) { return identify(fd, "", AT_EMPTY_PATH, out); }

AccessList::~AccessList() {
    if (acl_) acl_free(acl_);
}

// On failure the list held before is kept unchanged.
bool AccessList::read(int fd) {
    acl_t acl = acl_get_fd(fd);
    if (!acl) return false;
    if (acl_) acl_free(acl_);
    acl_ = acl;
    return true;
}

// Adds `granted` to every entry, mask and other included, and changes only the list in memory
// until write() is called.
bool AccessList::grant_everyone(uint16_t granted) {
    acl_t acl = static_cast<acl_t>(acl_);
    if (!acl) {
        errno = EINVAL;
        return false;
    }
    acl_entry_t entry;
    // acl_get_entry returns 1 for as long as it hands back an entry.
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_permset_t permissions;
        if (acl_get_permset(entry, &permissions) != 0) return false;
        if (acl_add_perm(permissions, granted) != 0) return false;
        if (acl_set_permset(entry, permissions) != 0) return false;
    }
    return acl_valid(acl) == 0;
}

bool AccessList::write(int fd) const {
    if (!acl_) {
        errno = EINVAL;
        return false;
    }
    return acl_set_fd(fd, static_cast<acl_t>(acl_)) == 0;
}

bool AccessList::entries(std::vector<AclEntry>& out) const {
    out.clear();
    acl_t acl = static_cast<acl_t>(acl_);
    if (!acl) {
        errno = EINVAL;
        return false;
    }
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_permset_t permissions;
        if (acl_get_tag_type(entry, &tag) != 0 || acl_get_permset(entry, &permissions) != 0) return false;
        // Rights start empty, and the id stays kAclNoId unless the tag names a particular user or
        // group.
        AclEntry e{static_cast<uint16_t>(tag), 0, kAclNoId};
        for (acl_perm_t right : {ACL_READ, ACL_WRITE, ACL_EXECUTE})
            if (acl_get_perm(permissions, right) == 1) e.rights |= static_cast<uint16_t>(right);
        if (tag == ACL_USER || tag == ACL_GROUP) {
            // libacl returns the qualifier in a fresh allocation, so it is freed once its id has
            // been copied.
            void* qualifier = acl_get_qualifier(entry);
            if (!qualifier) return false;
            e.id = tag == ACL_USER ? *static_cast<uid_t*>(qualifier) : *static_cast<gid_t*>(qualifier);
            acl_free(qualifier);
        }
        out.push_back(e);
    }
    return true;
}

// With size 0 the call returns the length of the value; a buffer that is too small gives -1 with
// ERANGE.
long get_attribute(int fd, const char* name, void* buffer, size_t size) {
    return static_cast<long>(fgetxattr(fd, name, buffer, size));
}

// Flags 0 create the attribute or replace an existing value.
bool set_attribute(int fd, const char* name, const void* data, size_t size) {
    return fsetxattr(fd, name, data, size, 0) == 0;
}

}  // namespace korvos
