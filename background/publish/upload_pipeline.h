// The block upload pipeline of the blob-storage client: files are cut into
// block items (UploadPipeline::QueueFile), a pool of 16 threads named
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
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "az_error.h"
#include "content_digest.h"
#include "korvcore/korvcore.h"
#include "korvcore/kr_vector.h"
#include "korvos/korv_files.h"
#include "request_util.h"

class UploadPipeline;

// What the upload threads read of one file for sending, shared by the items
// of the file: the digest of every piece (content_digest.h) of each block
// that went up.  Each block writes its own pieces; the file's last block
// reads them all once the others are finished.
struct FileSentPieces {
    std::vector<uint64_t> digests;
    std::vector<unsigned char> known;
};

// One block of one file.
struct AzItemToUpload {
    std::string local_path;
    std::string blob_name;
    VParameterList metadata;  // the file's metadata on its last block only
    az_error last_error;      // outcome of the item's last request
    int64_t offset = 0;
    int64_t block_size = 0;
    int64_t file_size = 0;
    korvos::files::file_stamp file_state;       // the file when it was queued
    int32_t block_number = 0;
    int32_t first_block = 0;
    int32_t last_block = 0;
    double start_time = 0.0;  // seconds of the clock, last attempt
    double end_time = 0.0;
    std::shared_ptr<FileSentPieces> sent;  // the file's, shared by its items
    // Set on the last block of a file once its block list was committed.
    bool committed = false;
    // Set on the last block of a file before the commit: the digest of the
    // file's content as it was sent, which the file still held when its
    // blocks had all gone up.
    bool digest_known = false;
    uint64_t content_digest = 0;
};

// One thread slot.  Slots live on the heap: a thread whose join timed out
// keeps its slot (with its own stop flag set) until it has ended.
struct AzUploadThread {
    int id = -1;
    UploadPipeline* pipeline = nullptr;  // the pipeline the thread serves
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

// Reads the abort flag byte of a job (written by another thread).
inline unsigned char AzAbortValue(volatile const unsigned char* flag) {
    return flag ? __atomic_load_n(const_cast<const unsigned char*>(flag), __ATOMIC_ACQUIRE) : 0;
}

// What sends the pipeline's requests: one block of a file, and the commit of
// a file's blocks.
class UploadBlockSender {
public:
    // Sends `block_size` bytes of `file` from its current position as block
    // `block_number` of the blob; the transfer ends early once the abort flag
    // is 1.  Every byte read for sending is handed to `sent`.
    virtual az_error PutBlock(FILE* file, uint32_t block_number, int32_t block_size, const char* blob_name,
                              volatile const unsigned char* abort_flag, PieceDigester* sent) = 0;
    // Commits blocks first_block .. first_block + block_count - 1 as the blob,
    // with the file's metadata.
    virtual az_error PutBlockList(int32_t first_block, int32_t block_count, const char* blob_name,
                                  const VParameterList& metadata) = 0;

protected:
    ~UploadBlockSender() = default;
};

// What learns the outcome of every block the threads finished.
class UploadResultSink {
public:
    // Called on an upload thread once the item's requests are over (the last
    // block of a file after its commit); false stops every upload thread.
    virtual bool BlockFinished(AzItemToUpload& item) = 0;

protected:
    ~UploadResultSink() = default;
};

// The queue of blocks, the upload threads that send them, and the blocks
// they finished.
class UploadPipeline {
public:
    // The sender and the sink must outlive the pipeline's threads (Shutdown).
    UploadPipeline(UploadBlockSender& sender, UploadResultSink& sink);
    UploadPipeline(const UploadPipeline&) = delete;
    UploadPipeline& operator=(const UploadPipeline&) = delete;
    ~UploadPipeline();

    // Cuts a file into blocks of 1 MiB (4 MiB above 50,000 MiB) numbered from
    // `next_block` and queues them all, or none; on success `next_block`
    // follows the file's last block.
    az_error QueueFile(const char* path, const char* blob_name, const VParameterList& metadata,
                       int32_t& next_block);
    // Starts the 16 upload threads with the job's abort flag (threads of
    // another flag are stopped first).
    az_error Start(volatile const unsigned char* abort_flag);
    // Returns once no thread has work, looking every 100 ms.
    void WaitUntilIdle() const;
    // Ends the threads; a thread whose join times out is given up and left
    // to end on its own.
    az_error Stop();
    // Destroys the items still waiting for upload: a synchronisation queues
    // every file that did not reach the container again, so blocks left over
    // from an earlier run must not be sent (and committed) beside the new ones.
    void DiscardPending();
    // Stops the threads, waits for those that were given up (they may still
    // hold an item) and destroys every pending and finished item.
    void Shutdown();

    // The locks, in the order they are taken.
    mp_mutex QueueLock() const { return queue_mutex_; }
    mp_mutex PendingLock() const { return pending_mutex_; }
    mp_mutex FinishedLock() const { return finished_mutex_; }
    const kr_vector<AzItemToUpload*>& Pending() const { return pending_; }    // under PendingLock
    const kr_vector<AzItemToUpload*>& Finished() const { return finished_; }  // under FinishedLock
    // The slots of the threads started last; only the thread that starts and
    // stops them changes the list.
    const kr_vector<AzUploadThread*>& Threads() const { return threads_; }

private:
    static int ThreadMain(void* slot);
    void Run(AzUploadThread* slot);
    bool ShouldStop(const AzUploadThread* slot) const;
    bool RetryWait(AzItemToUpload* item, int& attempts, AzUploadThread* slot);
    int32_t FinishedInRange(int32_t first, int32_t last);
    AzItemToUpload* TakeItem();
    void UploadItem(AzItemToUpload* item, AzUploadThread* slot);
    void ReportItem(AzItemToUpload* item);
    void FinishItem(AzItemToUpload* item);

    UploadBlockSender& sender_;
    UploadResultSink& sink_;
    kr_vector<AzItemToUpload*> pending_;
    kr_vector<AzItemToUpload*> finished_;
    kr_vector<AzUploadThread*> threads_;
    std::atomic<bool> stop_{false};
    // Upper limit of a retry wait in nanoseconds (0: none); set when the
    // threads start.
    std::atomic<int64_t> retry_wait_cap_ns_{0};
    mp_cond cond_;           // signalled, under the queue lock, for every block queued
    mp_mutex queue_mutex_;   // held while a thread looks for work or waits for it
    mp_mutex pending_mutex_;
    mp_mutex finished_mutex_;
};

// The number of upload threads that were given up by a join that timed out
// and have not ended yet.
int UploadThreadsLeftRunning();
