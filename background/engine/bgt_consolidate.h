// The consolidation and media-backup worker: copies every file of a job once
// to up to three destination folders, feeding each block to the job's digest,
// re-reads the copies when verification is asked, keeps progress and the
// resume point, writes Init XML files for the host and, at the end, one media
// hash list per destination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bgt_job_consolidate.h"
#include "korvcore/korvcore.h"

// The worker's hashing context, handed to the copy's block callbacks.  State
// 1 of each kind holds the digest of the file being copied, state 2 that of
// a whole frame sequence.
struct CopyHashContext {
    uint8_t single_pass = 0;  // feed state 1 only
    kr_md5_ctx md5_1;
    kr_md5_ctx md5_2;
    SHA1Context sha1_1;
    SHA1Context sha1_2;
    kr_XXH64_state_t* xxh64_1 = nullptr;  // made on first use, freed when the worker ends
    kr_XXH64_state_t* xxh64_2 = nullptr;
    uint64_t bytes_expected = 0;
    uint64_t bytes_done = 0;
    ConsolidateJob* job = nullptr;
};

// Block callbacks of file_copy: feed the block to state 1 of their kind and,
// unless the single-pass flag is set, to state 2; then report progress.  A
// null context, null data or an empty block does nothing.
void OnCopyBlockMd5(void* context, const void* data, size_t size);
void OnCopyBlockSha1(void* context, const void* data, size_t size);
void OnCopyBlockXxh64(void* context, const void* data, size_t size);
// Counts the block as done and reports bytes done / bytes expected to the
// job's status, at most 0.999.
void UpdateCopyProgress(void* context, const void* data, size_t size);

// Forms the destination path of a consolidation's source file: the part of
// `source` below the media root `root` (matched without regard to case and
// only on a separator boundary), or the source without its first component
// when it does not lie below the root, appended to `destination`.  Returns 0,
// KR_COPY_NO_DEST when a text is missing (out emptied), or KR_COPY_BAD_NAME
// when the result would leave the destination folder ("..") or does not fit
// in 259 characters.
int MakeDestinationPath(const char* source, const char* root, const char* destination, std::string* out);
// The destination path of a backup file: the part of `source` below the
// backup source folder `source_folder`, appended to `destination`.  Codes as
// MakeDestinationPath; a file outside the source folder is KR_COPY_BAD_NAME.
int MakeBackupDestinationPath(const char* source, const char* source_folder, const char* destination,
                              std::string* out);

// The task error for a copy result (0 for 0).
int32_t BGTCopyResultToError(int result);

// Worker results of its own, beside file_copy's codes.
enum {
    BGT_COPY_CHECKSUM_MISMATCH = -20,  // a copy read back differs from its source
    BGT_COPY_INIT_XML = -22,           // an Init XML file could not be written
    BGT_COPY_SOURCE_CHANGED = -23,     // the source changed while it was copied
};

// The body of the threads "Consolidate-Process" and "BackupMedia-Process";
// `group` is the thread record's BGTWorkerGroup.
int ConsolidateWorker(void* group);

// Where a job keeps the manifest entries of the files it finished, so that an
// interrupted and resumed job still lists every file: beside the status file.
std::string BGTKeptEntriesPath(const BGTJob& job);
// Where a job records the destination files it put in place, so that a later
// run copies its own copies again but never replaces a file another job or
// the user left: beside the status file.
std::string BGTOwnCopiesPath(const BGTJob& job);
// Where a completed job names the media hash lists it wrote (each path ended
// by a NUL), so that bgthost shows the job's own: beside the status file.
std::string BGTManifestsPath(const BGTJob& job);
// The job's tag (16 hexadecimal digits of its status file's path): the
// temporaries it writes into destination folders carry it, so that its
// clean-up after a crash removes its own and nothing else.
std::string BGTJobTag(const BGTJob& job);
