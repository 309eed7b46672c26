// Operating-system facilities of the settings-folder permission program:
// descriptors that never follow a symbolic link, what an entry is and on
// which mount it lies, folder listings, access lists and extended
// attributes.  Every call that can fail returns false (or -1) with errno set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "korvos/korv_os.h"

namespace korvos {

// ---------------------------------------------------------------------------
// Descriptors (all close-on-exec)
// ---------------------------------------------------------------------------
// "/" as a handle that serves only to reach what lies in it.
KORVOS_API int open_root_handle();
// The folder `name` in `folder` as such a handle; a symbolic link is refused.
KORVOS_API int open_folder_handle_at(int folder, const char* name);
// The folder `name` in `folder`, open for reading; a symbolic link is refused.
KORVOS_API int open_folder_at(int folder, const char* name);
// The file `name` in `folder`, open for reading without waiting and without
// becoming the controlling terminal; a symbolic link is refused.
KORVOS_API int open_file_at(int folder, const char* name);
KORVOS_API void close_descriptor(int fd);
// Creates the folder `name` in `folder` with the permission bits `mode`.
KORVOS_API bool make_folder_at(int folder, const char* name, unsigned mode);

// The names in the open folder `folder`, "." and ".." left out.  False when
// the folder cannot be listed; otherwise true, with `read_error` the errno
// of a read that failed part way (the names read before it are given) or 0.
KORVOS_API bool list_folder(int folder, std::vector<std::string>& names, int& read_error);

// ---------------------------------------------------------------------------
// What an entry is, and on which mount it lies: a bind mount shares its
// device number with what it shows, so only the mount id tells it apart.
// ---------------------------------------------------------------------------
enum class EntryKind { kLink, kFolder, kFile, kOther };

struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    EntryKind kind = EntryKind::kOther;
    uint64_t links = 0;
    uint64_t mount = 0;

    bool same_as(const FileIdentity& other) const {
        return device == other.device && inode == other.inode && mount == other.mount;
    }
};

// The identity of `name` in `folder`, a symbolic link itself and not what it
// points to.  Fails (EOPNOTSUPP) also on a kernel that cannot tell the mount.
KORVOS_API bool identify_entry(int folder, const char* name, FileIdentity& out);
// The identity of what the descriptor `fd` stands for.
KORVOS_API bool identify_descriptor(int fd, FileIdentity& out);

// ---------------------------------------------------------------------------
// Access lists
// ---------------------------------------------------------------------------
// Rights and tags of an access-list entry, as the kernel keeps them.
inline constexpr uint16_t kAclSearch = 0x01;
inline constexpr uint16_t kAclWrite = 0x02;
inline constexpr uint16_t kAclRead = 0x04;
inline constexpr uint16_t kAclUserObj = 0x01;
inline constexpr uint16_t kAclUser = 0x02;
inline constexpr uint16_t kAclGroupObj = 0x04;
inline constexpr uint16_t kAclGroup = 0x08;
inline constexpr uint16_t kAclMask = 0x10;
inline constexpr uint16_t kAclOther = 0x20;
// The id of an entry that names no user or group.
inline constexpr uint32_t kAclNoId = 0xFFFFFFFFu;

struct AclEntry {
    uint16_t tag;
    uint16_t rights;
    uint32_t id;
};

// The access list of an open file or folder.
class KORVOS_API AccessList {
public:
    AccessList() = default;
    ~AccessList();
    AccessList(const AccessList&) = delete;
    AccessList& operator=(const AccessList&) = delete;

    // Reads the access list of `fd` (a list without extended entries is
    // made from the permission bits).
    bool read(int fd);
    // Gives every entry the rights `granted` (kAcl* rights); a list with
    // named entries has its mask among them.  False also when the list is
    // not valid afterwards.
    bool grant_everyone(uint16_t granted);
    // Writes the list as the access list of `fd`.
    bool write(int fd) const;
    // The entries, in the list's order.
    bool entries(std::vector<AclEntry>& out) const;

private:
    void* acl_ = nullptr;
};

// ---------------------------------------------------------------------------
// Extended attributes of an open file or folder
// ---------------------------------------------------------------------------
// The size of the attribute `name` (with `size` 0), or its value read into
// `buffer`: the number of bytes, or -1 (ENODATA when it is missing, ERANGE
// when `buffer` is too small).
KORVOS_API long get_attribute(int fd, const char* name, void* buffer, size_t size);
// Sets the attribute `name` to `size` bytes at `data`.
KORVOS_API bool set_attribute(int fd, const char* name, const void* data, size_t size);

}  // namespace korvos
