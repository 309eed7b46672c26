// The shared record between the host and LumethBGT: one 1744-byte block in
// the host's named shared memory, the request half (bytes 0..883, written by
// the host) followed by the reply half (bytes 884..1743, written by the
// background process).  Little-endian, no padding: some 8-byte fields of the
// reply are not 8-byte aligned, hence the packed layout.
//
// Protocol of one host request:
//   1. write the request fields (command, job_id, extra, job_index, message,
//      value), then `flags` last (with BGT_FLAG_FROM_HOST), so that the
//      background process never sees the host bit on a half-written request;
//   2. set the Start event;
//   3. wait for the Done event; the reply half and the request's `message`
//      and `value` then hold the answer and the request is cleared.
// Text fields are NUL-terminated within their width when written by the
// background process; texts written by the host are read within their width
// even without a terminator.
#pragma once

#include <cstddef>
#include <cstdint>

// Command codes (`command`).
enum BGTCommand : uint32_t {
    BGT_CMD_NONE = 0,
    BGT_CMD_HOST_QUIT = 1,
    BGT_CMD_INIT = 2,
    BGT_CMD_LOG_ERROR = 3,
    BGT_CMD_SET_FLAGS = 4,
    BGT_CMD_ADD_JOB = 5,
    BGT_CMD_ABORT_JOB = 6,
    BGT_CMD_RESUME_JOB = 7,
    BGT_CMD_REMOVE_JOB = 8,
    BGT_CMD_JOB_ENDED = 9,
    BGT_CMD_SHUTDOWN = 10,
    BGT_CMD_CANCEL_SHUTDOWN = 11,
    BGT_CMD_THREAD_COUNT = 12,
    BGT_CMD_QUERY_JOB = 13,
};

// Flag bits (`flags`).
enum : uint32_t {
    BGT_FLAG_FROM_WORKER = 0x4000,
    BGT_FLAG_FROM_HOST = 0x8000,
};

// Widths of the text fields.
enum : size_t {
    BGT_SHM_JOB_ID_LEN = 260,
    BGT_SHM_EXTRA_LEN = 64,
    BGT_SHM_MESSAGE_LEN = 520,
    BGT_SHM_NAME_LEN = 260,
    BGT_SHM_UUID_LEN = 40,
    BGT_SHM_DESTINATION_LEN = 260,
};

#pragma pack(push, 1)
struct BGTRequestBlock {
    uint32_t command;                 // 0: BGTCommand, 0 when idle
    uint32_t flags;                   // 4: BGT_FLAG_*
    char job_id[BGT_SHM_JOB_ID_LEN];      // 8: job id, job file path (5), base folder (2)
    char extra[BGT_SHM_EXTRA_LEN];        // 268: suite version (2), "new" (5)
    int32_t job_index;                // 332: list index (13, when job_id is empty)
    char message[BGT_SHM_MESSAGE_LEN];    // 336: text to log (3); out: failure (5), status message (13)
    int32_t value;                    // 856: flags to set (4); out: status flags (13)
    uint64_t reserved[3];             // 860: cleared when the process closes the link
};

struct BGTReplyBlock {
    char name[BGT_SHM_NAME_LEN];                // 884: construct name or publication title
    char construct_uuid[BGT_SHM_UUID_LEN];      // 1144
    char destination[BGT_SHM_DESTINATION_LEN];  // 1184: first destination or publication cache
    uint32_t pending_jobs;                  // 1444: jobs waiting or processing
    uint32_t thread_records;                // 1448: jobs held by the type managers
    char job_id[BGT_SHM_JOB_ID_LEN];            // 1452: added (5) or queried (13) job id
    uint32_t state;                         // 1712: job state, 1 when there is none
    double progress;                        // 1716: 0.0 to 1.0
    uint64_t timestamp;                     // 1724: status time stamp
    uint32_t job_type;                      // 1732: job type, 0 when there is none
    uint64_t bytes_to_copy;                 // 1736
};

struct BGTSharedRecord {
    BGTRequestBlock request;
    BGTReplyBlock reply;
};
#pragma pack(pop)

// Offsets within the whole record; the reply half's fields are given from
// the start of the record.
#define BGT_REPLY_AT(field) (sizeof(BGTRequestBlock) + offsetof(BGTReplyBlock, field))

static_assert(offsetof(BGTRequestBlock, command) == 0);
static_assert(offsetof(BGTRequestBlock, flags) == 4);
static_assert(offsetof(BGTRequestBlock, job_id) == 8);
static_assert(offsetof(BGTRequestBlock, extra) == 268);
static_assert(offsetof(BGTRequestBlock, job_index) == 332);
static_assert(offsetof(BGTRequestBlock, message) == 336);
static_assert(offsetof(BGTRequestBlock, value) == 856);
static_assert(offsetof(BGTRequestBlock, reserved) == 860);
static_assert(sizeof(BGTRequestBlock) == 884);
static_assert(BGT_REPLY_AT(name) == 884);
static_assert(BGT_REPLY_AT(construct_uuid) == 1144);
static_assert(BGT_REPLY_AT(destination) == 1184);
static_assert(BGT_REPLY_AT(pending_jobs) == 1444);
static_assert(BGT_REPLY_AT(thread_records) == 1448);
static_assert(BGT_REPLY_AT(job_id) == 1452);
static_assert(BGT_REPLY_AT(state) == 1712);
static_assert(BGT_REPLY_AT(progress) == 1716);
static_assert(BGT_REPLY_AT(timestamp) == 1724);
static_assert(BGT_REPLY_AT(job_type) == 1732);
static_assert(BGT_REPLY_AT(bytes_to_copy) == 1736);
static_assert(sizeof(BGTReplyBlock) == 860);
static_assert(offsetof(BGTSharedRecord, reply) == 884);
static_assert(sizeof(BGTSharedRecord) == 1744);

inline constexpr size_t BGT_RECORD_SIZE = sizeof(BGTSharedRecord);
inline constexpr size_t BGT_REQUEST_SIZE = sizeof(BGTRequestBlock);

// Default names of the link and of the single-instance guard.  The link name
// forms the mapping "Local\ShMem_<link>" and the events "ShMem_<link>_Start"
// and "ShMem_<link>_Done".
inline constexpr const char* BGT_LINK_NAME = "BGTMemShare";
inline constexpr const char* BGT_GUARD_NAME = "6A81FE31-2D8E-4EEA-BC50-9816E8523FA9";
// Settings that replace those names (parallel test runs, several suites on
// one machine): environment variables holding the name to use instead.
inline constexpr const char* BGT_LINK_NAME_SETTING = "KORV_BGT_LINK_NAME";
inline constexpr const char* BGT_GUARD_NAME_SETTING = "KORV_BGT_GUARD_NAME";

// How long a worker's job-ended notice waits for the command loop (ms).
inline constexpr int64_t BGT_NOTICE_WAIT_MS = 60000;
