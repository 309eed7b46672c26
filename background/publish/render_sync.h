// Synchronisation of a publication's render cache folder with its blob-storage
// container: blobs whose file left the folder are deleted, new and changed
// files are uploaded through the client's upload threads, and "sync.xml" in
// the folder records every file that reached the container (name, size,
// modification time, the file's identity and status change time, and the
// digest of its content as sent) so that a later run sends only what
// changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bgt_job.h"
#include "korvcore/kr_vector.h"

// One file of the cache folder or of sync.xml.
struct ft_entry {
    char name[260];         // the file name without folder
    uint64_t modified;      // file_get_modified_ts
    int64_t size;           // bytes
    int32_t unchanged;      // recorded as it is now, and in the container
    // What tells a rewrite that kept size and modification time: the file's
    // identity and its status change time (file_stamp).  `identified` is 0
    // for a record of a file table written without them; such a record
    // never counts as the file as it is now.
    int32_t identified;
    uint64_t changed;
    uint64_t device;
    uint64_t inode;
    // The digest of the file's content (content_digest.h) as it was sent;
    // `has_digest` is 0 for a record of a file table written without it.
    // It tells whether a file whose identity or change time moved (a change
    // of permissions, another link, the volume mounted again) still holds
    // what was sent.
    int32_t has_digest;
    uint64_t digest;
};

struct UploadProgressState {
    uint64_t current = 0;   // bytes of the current transfer as last reported
    uint64_t done = 0;
    uint64_t expected = 0;
    BGTJobStatus* status = nullptr;
};

// What a synchronisation needs of the publish job and of the publication
// server's reply.
struct SyncPublicationArgs {
    std::string cache_folder;    // the publication's render cache
    std::string sas_url;         // the container's shared access signature URL
    std::string blob_prefix;     // the publication's folder in the container
    std::string publication_id;  // sent as the blobs' "pubid" metadata
    int64_t quota_mb = 0;        // megabytes the account may still upload
};

// Makes the container match the cache folder.  Returns 0, or the job error
// code (BGT_ERR_MEMORY, BGT_ERR_UPLOAD, BGT_ERR_QUOTA), which is also set on
// the status.  `abort_flag` is the job's abort byte (1: stop).
int32_t SyncPublication(const SyncPublicationArgs& args, BGTJobStatus* status,
                        volatile const unsigned char* abort_flag);

// The files of the folder to publish, "poster.jpg" first (when not empty),
// then the others by name; sync.xml, post.xml and publish.log are left out.
// False when the folder could not be listed completely (nothing is added
// without a listing).
bool ScanRenderCache(const char* folder, kr_vector<ft_entry>& list);
// The same; when a listed entry cannot be read (gone, or a link to nothing),
// its path is put in `unreadable`.
bool ScanRenderCache(const char* folder, kr_vector<ft_entry>& list, std::string* unreadable);
// The blob name of a file of the folder: `prefix` (already normalised), "/"
// and the name with every backslash as '/'.  False when a part of the name
// between separators is empty, "." or "..": such a name would reach outside
// the publication or share another file's blob.
bool PublicationBlobName(const std::string& prefix, const char* name, std::string* blob_name);
int compare_ft_entry(const ft_entry& a, const ft_entry& b);
// The records of a sync.xml; false when it does not parse.
bool ReadSyncFile(const char* path, kr_vector<ft_entry>& list);
// Adds, updates or (with `remove`) drops the record of one file, creating the
// file when it is missing.  The record holds no identity, change time or
// digest: the next run reads the file for its digest (see
// MarkUnchangedFiles).
bool UpdateSyncFile(const char* path, const char* publication_id, const char* name, uint64_t modified,
                    int64_t size, bool remove);
// One change of sync.xml: the record of `name` set to this size and time,
// identity and change time when `identified`, and the content's digest when
// `has_digest` (added when missing), or with `remove` dropped.
struct SyncFileChange {
    std::string name;
    uint64_t modified = 0;
    int64_t size = 0;
    bool remove = false;
    bool identified = false;
    uint64_t changed = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    bool has_digest = false;
    uint64_t digest = 0;
};
// Applies the changes in order with one reading and one writing of the file,
// creating it when it is missing; each change acts as UpdateSyncFile would.
bool UpdateSyncFileRecords(const char* path, const char* publication_id, const std::vector<SyncFileChange>& changes);
// Moves the records of the journal that a run cut short left beside sync.xml
// into sync.xml and removes the journal.  False when they could not be kept.
bool FoldSyncJournal(const char* folder, const char* publication_id);
// ScanRenderCache, then marks the files that sync.xml records as they are
// now: same size and modification time, and either the same identity and
// change time or, when those moved, content of the recorded digest (the file
// is read for it, and its record takes the new identity and change time).  A
// record without a digest (written by an older version) is trusted on size
// and time, and the file's digest is added to it.  Drops records of files no
// longer present and deletes a sync.xml that does not parse.  Once the abort
// flag (when given) is set no file is read: the files not read yet count as
// changed.
bool MarkUnchangedFiles(const char* folder, kr_vector<ft_entry>& list);
bool MarkUnchangedFiles(const char* folder, kr_vector<ft_entry>& list, std::string* unreadable,
                        volatile const unsigned char* abort_flag = nullptr);

// Progress callback of the blob client: `bytes` is the running total of the
// current transfer, `state` an UploadProgressState.
void OnUploadProgress(int64_t bytes, void* state);
// Result callback of the upload threads: `record` an az_error (or null) that
// receives the first failure, `item` the finished AzItemToUpload.  0 to go on,
// -1 to stop every upload thread.
int OnUploadResult(void* record, void* item);
