// The block upload pipeline of the blob-storage client: files are cut into
// block items (AzurePublishAPI::QueueFileUpload), a pool of 16 threads named
// "Publisher Upload Thread" uploads them with Put Block, retrying with waits,
// and commits each file with Put Block List once its last block went up.
//
// Setting, read from the environment when the threads start:
//   KORV_UPLOAD_RETRY_WAIT_MAX_MS  upper limit in milliseconds of every wait
//                                  between two attempts of a block or of a
//                                  commit (tests use it to stay fast); unset
//                                  or not a positive number: no limit, the
//                                  waits are 3 s, or growing from about 3 s
//                                  after "503" (Service Unavailable) replies.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "az_error.h"
#include "korvcore/kr_vector.h"
#include "request_util.h"

class AzurePublishAPI;

// One block of one file.
struct AzItemToUpload {
    std::string local_path;
    std::string blob_name;
    VParameterList metadata;  // the file's metadata on its last block only
    az_error last_error;      // outcome of the item's last request
    AzurePublishAPI* client = nullptr;
    int64_t offset = 0;
    int64_t block_size = 0;
    int64_t file_size = 0;
    int32_t block_number = 0;
    int32_t first_block = 0;
    int32_t last_block = 0;
    double start_time = 0.0;  // seconds of the clock, last attempt
    double end_time = 0.0;
    // Set on the last block of a file once its block list was committed.
    bool committed = false;
};

// One thread slot.  Slots live on the heap: a thread whose join timed out
// keeps its slot (with its own stop flag set) until it has ended.
struct AzUploadThread {
    int id = -1;
    std::atomic<unsigned char> running{0};
    std::atomic<unsigned char> busy{0};  // 1 while working or looking for work
    volatile const unsigned char* abort_flag = nullptr;
    std::atomic<bool> stop{false};  // this thread alone is to end
};

constexpr int AZ_UPLOAD_THREADS = 16;
constexpr int64_t AZ_BLOCK_SMALL = 1048576;          // 1 MiB
constexpr int64_t AZ_BLOCK_LARGE = 4194304;          // 4 MiB
constexpr int64_t AZ_MAX_BLOCKS = 50000;
constexpr int AZ_BLOCK_ATTEMPTS = 20;

extern kr_vector<AzItemToUpload*> g_pending_uploads;   // under g_pending_mutex
extern kr_vector<AzItemToUpload*> g_finished_uploads;  // under g_finished_mutex
extern kr_vector<AzUploadThread*> g_upload_threads;
extern std::atomic<bool> g_upload_stop;

// Reads the abort flag byte of a job (written by another thread).
inline unsigned char AzAbortValue(volatile const unsigned char* flag) {
    return flag ? __atomic_load_n(const_cast<const unsigned char*>(flag), __ATOMIC_ACQUIRE) : 0;
}

// The thread body.
int UploadThread(void* slot);

// Destroys every pending and finished item (the client's destructor).
void DestroyUploadItems();

// Destroys the items still waiting for upload: a synchronisation queues every
// file that did not reach the container again, so blocks left over from an
// earlier run must not be sent (and committed) beside the new ones.
void DiscardPendingUploads();

// The number of upload threads that were given up by a join that timed out
// and have not ended yet.
int UploadThreadsLeftRunning();
