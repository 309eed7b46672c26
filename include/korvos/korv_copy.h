// The copy machinery beneath KorvCore's file_copy, with what the background
// process uses of it directly: copies into destination folders that must
// stay the ones the job found, a copy split in two so that the next file is
// read while the device takes this one, finished files put in place without
// replacing another, and the temporaries of one owner.  Results are
// KorvCore's KR_COPY_* codes and blocks go to a file_copy_callback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvcore/korvcore.h"
#include "korvos/korv_os.h"

namespace korvos {

// Where the copy machinery's diagnostics go (the cause of each failure, one
// line of text each): KorvCore hands them to its debug messages when it is
// loaded.  Null, the default, drops them.
KORVOS_API void set_copy_diagnostics(void (*sink)(const char* text));

// What KorvCore's file_copy does, with the same arguments and results.
KORVOS_API int file_copy(const char* source, const char* destination, const char* const* destinations,
                         bool reserved1, int64_t* bytes_out, void* reserved2, void* reserved3,
                         file_copy_callback callback, void* user, bool reserved4);
// A destination folder that a copy must find unchanged: the folder at `path`
// with the device and inode it had when the caller identified it.
struct file_copy_root {
    const char* path;
    uint64_t device;
    uint64_t inode;
};
// Identifies the existing folder `path` for file_copy_into: 0, or
// KR_COPY_WRITE (errno set) when it is missing or no folder.
KORVOS_API int file_copy_root_identify(const char* path, file_copy_root* root);
// True when `root` still names the folder it was identified as.
KORVOS_API bool file_copy_root_intact(const file_copy_root* root);
// As file_copy with a destination list, except that destinations[i] lies
// below roots[i] (its path begins with roots[i].path): only folders below
// the root are created, and the copy fails with KR_COPY_WRITE, leaving no
// file under its final name, when the root is missing or has been replaced
// (another folder, another device: a volume unmounted) at the start, before
// the rename or after it.  Every created name is made through the folder the
// root was opened as, so nothing is written beside a vanished volume.
// Unlike file_copy it does not flush the folders' entries after the renames:
// the caller flushes them (fsync of each folder) when it records the copy,
// so that the flush can ride on the caller's own.
KORVOS_API int file_copy_into(const char* source, const char* const* destinations, const file_copy_root* roots,
                                int64_t* bytes_out, file_copy_callback callback, void* user);
// A copy of file_copy_into split in two, so that the caller can go on
// (read the next file) while the device takes this one.
struct file_copy_pending;
// Does what file_copy_into does up to the flush: reads the source (calling
// `callback` on this thread) and writes every byte into the temporaries,
// then starts their flush to the device in the background and returns 0
// with `*pending` set; nothing is under its final name yet.  On failure
// nothing is left (no temporary, `*pending` null) and the code is that of
// file_copy_into.  Every pending copy must be handed to file_copy_finish or
// file_copy_discard, from any one thread.
KORVOS_API int file_copy_into_start(const char* source, const char* const* destinations,
                                      const file_copy_root* roots, int64_t* bytes_out, file_copy_callback callback,
                                      void* user, file_copy_pending** pending);
// Waits for the flush of a pending copy and renames its temporaries into
// place, with the checks of file_copy_into: its result.  Frees `pending`.
KORVOS_API int file_copy_finish(file_copy_pending* pending);
// As file_copy_finish, except that destination i (in the order of the list)
// takes the place of a file already at its name only when bit i of
// `may_replace` is set; any other is put in place only under a name that is
// free at that moment (never replacing a file another writer put there
// meanwhile), and a taken name gives KR_COPY_DEST_EXISTS with nothing left
// in place.  With `found_there` given, a taken name whose file holds exactly
// the copy's bytes (another writer put the same file there meanwhile) is no
// failure: that file stays as the copy, the copy's own temporary goes, and
// bit i of *found_there is set (all bits clear when the finish fails).
// Frees `pending`.
KORVOS_API int file_copy_finish_new(file_copy_pending* pending, unsigned may_replace,
                                    unsigned* found_there = nullptr);
// Waits for the flush of a pending copy and removes its temporaries: no
// destination is touched.  Frees `pending`.
KORVOS_API void file_copy_discard(file_copy_pending* pending);
// Who a copy (or another writer of finished files) works for: the tag its
// temporaries carry, and how it records the final names it reserves.
//
// A temporary of a tagged owner is named ".kr-<tag>-<16 hex digits>.tmp",
// so that the owner's clean-up (file_copy_remove_stale_temporaries) finds
// its own and nothing else.  A tag is 1 to 32 characters of 0-9 and a-z; any
// other tag is not used (untagged names, ".kr-<16 hex digits>.tmp").
//
// A file system that can neither rename without replacing nor link (exFAT,
// FAT, some SMB, NFS and FUSE mounts) gets a finished file in place through
// a reservation: the final name is created empty and exclusively, and the
// flushed temporary is renamed over that empty file of the writer's own.
// `record`, when given, is called with `reserved` true before the name is
// reserved, and must keep `path` where a later run of the owner finds it
// (false fails the placement: nothing is reserved); it is called with false
// when that reservation was not made or was given up without the file
// taking its place.  A run that finds such a name still empty after a crash
// knows it for its own.
struct file_copy_owner {
    const char* tag;
    bool (*record)(void* user, const char* path, bool reserved);
    void* user;
};
// As file_copy_into_start, for `owner` (null: untagged, nothing recorded).
KORVOS_API int file_copy_into_start_for(const file_copy_owner* owner, const char* source,
                                          const char* const* destinations, const file_copy_root* roots,
                                          int64_t* bytes_out, file_copy_callback callback, void* user,
                                          file_copy_pending** pending);
// A fresh name for a temporary of `owner` (null or an unusable tag:
// untagged) into `out` (`size` bytes, 64 are enough): false when it does
// not fit.
KORVOS_API bool file_copy_temporary_name(const file_copy_owner* owner, char* out, size_t size);
// Gives the finished (flushed, closed) file `temp_path` the name `path` in
// the same folder when that name is free, never replacing a file there, by
// the no-replace rename, a link, or a reservation for `owner` (see
// file_copy_owner).  0; KR_COPY_DEST_EXISTS when the name is taken (the
// temporary stays); KR_COPY_RENAME with errno set on another failure.
KORVOS_API int file_place_new(const char* temp_path, const char* path, const file_copy_owner* owner);
// Removes the temporaries of the owner tagged `tag` (".kr-<tag>-*.tmp") in
// `folder` whose writer no longer holds their lock: left by a copy or a
// write of that owner that was killed.  Nothing else is touched (a file of
// another name, an untagged or another owner's temporary, a file someone
// copied there under such a name).  Gives how many were removed; none when
// the tag is not usable.
KORVOS_API int file_copy_remove_stale_temporaries(const char* folder, const char* tag);
// The English meaning of a file_copy result.
KORVOS_API const char* file_copy_error_text(int code);

}  // namespace korvos
