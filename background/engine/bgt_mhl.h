// Media hash lists: the manifest a completed consolidation or backup job
// leaves in each destination folder (ASC MHL v2.0 inside an "ascmhl" history
// folder, or the older MHL v1.0 form), and the checksum texts shared with the
// Init XML files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "korvcore/korvcore.h"
#include "korvos/korv_copy.h"

enum ChecksumType : int32_t {
    CHECKSUM_NONE = 0,
    CHECKSUM_MD5 = 1,
    CHECKSUM_SHA1 = 2,
    CHECKSUM_XXH64 = 3,
};
// "None", "MD5", "SHA1", "xxHash64" ("None" for an unknown value).
const char* ChecksumTypeName(int32_t type);

enum MhlVersion : int32_t {
    MHL_NONE = 0,
    MHL_V1 = 1,
    MHL_V2 = 2,
};
// "None", "v1.0", "v2.0".
const char* MhlVersionName(int32_t version);

// The digest of one file (or one frame sequence) of a job.
struct BGTChecksumRecord {
    int32_t type = CHECKSUM_NONE;
    uint32_t md5[4] = {0, 0, 0, 0};  // the 16 MD5 digest bytes, in digest order
    uint32_t sha1[5] = {0, 0, 0, 0, 0};
    uint64_t xxh64 = 0;
};

// The checksum text of a record: MD5 as 32 upper-case hex digits (one pair per
// digest byte, in order), SHA-1 as the five words in lower-case hex, XXH64 as
// 16 lower-case hex digits; empty for CHECKSUM_NONE or an unknown type.
std::string BGTChecksumText(const BGTChecksumRecord& record);

// One file of a media hash list.
struct BGTMhlEntry {
    std::string relative_path;  // relative to the destination folder, '/' separated
    uint64_t size = 0;
    int32_t checksum_type = CHECKSUM_NONE;
    std::string checksum;  // BGTChecksumText of the file's record
};

// Manifest paths are at most 259 bytes.
constexpr size_t BGT_MHL_PATH_MAX = 260;

// Forms the manifest's path into `out` (`size` bytes): version 2 gives
// "<folder>/ascmhl/<generation as %04d>_<name>_<date>_<hhmmss>.mhl", version 1
// "<folder>/<name>_<date>_<hhmmss>.mhl", where <name> is the text after the
// folder's last '/', and date and time are `time` (seconds since 1970)
// in UTC.  False when the result does not fit or the version is unknown.
bool MakeMhlFileName(char* out, size_t size, const char* folder, int64_t time, int version, int generation = 1);

// Writes the media hash list of `count` entries into `folder`.  `start_time`
// (seconds since 1970; 0 means now) is the hash date.  Version 2 adds a new
// manifest generation to the folder's ASC MHL history and records it with its
// C4 id in the history's chain file.  Version 1 never replaces a list: when
// its name is taken (a list of the same second), "_2", "_3", ... goes before
// ".mhl".  False when nothing was written.  `owner`, when given, names the
// temporaries and records reservations of the names (see file_copy_owner).
// `written`, when given, receives the path of the list written.
bool WriteMhlFile(const char* folder, int64_t start_time, const BGTMhlEntry* entries, size_t count, int version,
                  const korvos::file_copy_owner* owner = nullptr, std::string* written = nullptr);

// SHA-512 of a byte string.
void BGTSha512(const void* data, size_t size, unsigned char digest[64]);
// The C4 id of a SHA-512 digest: "c4" and the digest as a base-58 number,
// padded with the alphabet's zero digit '1' to 88 digits (90 characters).
std::string BGTC4IdFromDigest(const unsigned char digest[64]);
// The C4 id of a byte string.
std::string BGTC4Id(const void* data, size_t size);
