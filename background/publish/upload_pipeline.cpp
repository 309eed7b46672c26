// The block upload pipeline: queueing, the upload threads, waiting and
// stopping.
#include "upload_pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

using korvos::files::file_get_stamp;
using korvos::files::file_stamp;

namespace {

// Threads whose join timed out, of every pipeline: they keep their slots
// until they end.
std::mutex g_stray_lock;
std::vector<AzUploadThread*> g_stray_threads;

int64_t read_retry_wait_cap() {
    const char* v = std::getenv("KORV_UPLOAD_RETRY_WAIT_MAX_MS");
    if (!v || !*v) return 0;
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    if (end == v || ms <= 0) return 0;
    return static_cast<int64_t>(ms) * 1000000;
}

double clock_seconds() {
    return static_cast<double>(mp_getclock()) / static_cast<double>(mp_getclockfrequency());
}

// The name after the last '/', the platform's one separator.
std::string file_part(const std::string& path) {
    size_t cut = path.rfind('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The upload thread's own generator, never seeded: every thread draws the same
// sequence (values 0 to 32767).
int next_random() {
    thread_local uint32_t state = 1;
    state = state * 214013u + 2531011u;
    return static_cast<int>((state >> 16) & 0x7FFF);
}

}  // namespace

bool UploadPipeline::ShouldStop(const AzUploadThread* slot) const { return stop_.load() || slot->stop.load(); }

// Waits after a failed attempt.  The wait ends early when the threads are told
// to stop or the job is aborted; it then returns false and the item keeps its
// failed result.
bool UploadPipeline::RetryWait(AzItemToUpload* item, int& attempts, AzUploadThread* slot) {
    double seconds = 3.0;
    if (item->last_error.code == "503") {
        if (attempts > 4) attempts = 4;
        int r = next_random();
        seconds = std::pow(r / 163835.0 - 0.1 + 3.0, 5 - attempts);
    }
    int64_t ns = static_cast<int64_t>(seconds * 1000.0 * 1000000.0);
    int64_t cap = retry_wait_cap_ns_.load();
    if (cap > 0 && ns > cap) ns = cap;
    const int64_t slice = 50000000;  // 50 ms
    while (ns > 0) {
        if (ShouldStop(slot) || AzAbortValue(slot->abort_flag) != 0) return false;
        int64_t step = ns < slice ? ns : slice;
        mp_timedwait(step);
        ns -= step;
    }
    return !(ShouldStop(slot) || AzAbortValue(slot->abort_flag) != 0);
}

// The number of finished items with a block number from first to last.
// Called with the pending lock held.
int32_t UploadPipeline::FinishedInRange(int32_t first, int32_t last) {
    int32_t n = 0;
    mp_get_mutex(finished_mutex_);
    for (AzItemToUpload* it : finished_)
        if (it->block_number >= first && it->block_number <= last) ++n;
    mp_release_mutex(finished_mutex_);
    return n;
}

// Takes the first pending item that may go, or null.  Called with
// the queue lock held.
AzItemToUpload* UploadPipeline::TakeItem() {
    AzItemToUpload* taken = nullptr;
    mp_get_mutex(pending_mutex_);
    for (uint32_t i = 0; i < pending_.count(); ++i) {
        AzItemToUpload* it = pending_[i];
        // The last block of a file with several blocks waits for the others:
        // its commit lists them all.
        if (it->first_block != it->last_block && it->block_number >= it->last_block &&
            FinishedInRange(it->first_block, it->last_block) != it->last_block - it->first_block)
            continue;
        taken = it;
        pending_.erase(i);
        break;
    }
    mp_release_mutex(pending_mutex_);
    return taken;
}

void UploadPipeline::UploadItem(AzItemToUpload* item, AzUploadThread* slot) {
    FILE* file = kr_utf8_fopen(item->local_path.c_str(), "rb");
    if (!file) {
        item->last_error.Set("FailedToOpen", ("Failed to open file: " + item->local_path).c_str(), nullptr);
        return;
    }
    // The digests of the block's pieces, from the bytes the last attempt sent.
    PieceDigester sent;
    int attempts = AZ_BLOCK_ATTEMPTS;
    do {
        --attempts;
        if (fseeko(file, static_cast<off_t>(item->offset), SEEK_SET) != 0) {
            item->last_error.Set("FailedToOpen", ("Failed to open file: " + item->local_path).c_str(), nullptr);
            break;
        }
        sent.Start(item->offset);
        item->start_time = clock_seconds();
        item->last_error = sender_.PutBlock(file, static_cast<uint32_t>(item->block_number),
                                            static_cast<int32_t>(item->block_size), item->blob_name.c_str(),
                                            slot->abort_flag, &sent);
        item->end_time = clock_seconds();
        if (AzAbortValue(slot->abort_flag) != 0 || !item->last_error.failed) break;
        if (!RetryWait(item, attempts, slot)) break;
    } while (attempts > 0);
    std::fclose(file);
    if (!item->last_error.failed && item->sent && sent.Bytes() == item->block_size) {
        const std::vector<uint64_t> pieces = sent.Pieces();
        const size_t first = static_cast<size_t>(item->offset / kDigestPiece);
        for (size_t i = 0; i < pieces.size() && first + i < item->sent->digests.size(); ++i) {
            item->sent->digests[first + i] = pieces[i];
            item->sent->known[first + i] = 1;
        }
    }

    if (!item->last_error.failed && AzAbortValue(slot->abort_flag) == 0 && item->block_number == item->last_block) {
        // The blocks are the file as it was queued only when it has not been
        // rewritten meanwhile; a torn file is never committed.  Every block
        // was read before this: the last block is taken only once the others
        // are finished.  A changed size, time, change time or identity shows
        // most rewrites at once; one that no stamp shows (a file system that
        // keeps no true change time) is found by reading the file again and
        // comparing it with what was sent.
        file_stamp now;
        if (!file_get_stamp(item->local_path.c_str(), &now) || now != item->file_state) {
            item->last_error.Set("FileChanged", ("File changed while it was uploaded: " + item->local_path).c_str(),
                                 nullptr);
            return;
        }
        if (!item->sent || std::find(item->sent->known.begin(), item->sent->known.end(), 0) != item->sent->known.end()) {
            item->last_error.Set("BlocksMissing",
                                 ("Not every block of the file was uploaded: " + item->local_path).c_str(), nullptr);
            return;
        }
        std::vector<uint64_t> on_disk;
        if (!DigestFilePieces(item->local_path.c_str(), item->file_size, &on_disk) ||
            on_disk != item->sent->digests) {
            item->last_error.Set("FileChanged", ("File changed while it was uploaded: " + item->local_path).c_str(),
                                 nullptr);
            return;
        }
        item->content_digest = ContentDigest(on_disk);
        item->digest_known = true;
        attempts = AZ_BLOCK_ATTEMPTS;
        do {
            --attempts;
            item->last_error = sender_.PutBlockList(item->first_block, item->last_block - item->first_block + 1,
                                                    item->blob_name.c_str(), item->metadata);
            if (!item->last_error.failed) {
                item->committed = true;
                break;
            }
            if (!RetryWait(item, attempts, slot)) break;
        } while (attempts > 0);
    }
}

void UploadPipeline::ReportItem(AzItemToUpload* item) {
    if (!sink_.BlockFinished(*item)) stop_ = true;
}

void UploadPipeline::FinishItem(AzItemToUpload* item) {
    mp_get_mutex(finished_mutex_);
    bool kept = finished_.push_back(item);
    mp_release_mutex(finished_mutex_);
    if (!kept) delete item;
}

UploadPipeline::UploadPipeline(UploadBlockSender& sender, UploadResultSink& sink)
    : sender_(sender),
      sink_(sink),
      cond_(mp_new_cond_block()),
      queue_mutex_(mp_new_mutex(0, 0)),
      pending_mutex_(mp_new_mutex(0, 0)),
      finished_mutex_(mp_new_mutex(0, 0)) {}

UploadPipeline::~UploadPipeline() {
    Shutdown();
    mp_delete_cond_block(cond_);
    mp_delete_mutex(queue_mutex_);
    mp_delete_mutex(pending_mutex_);
    mp_delete_mutex(finished_mutex_);
}

int UploadPipeline::ThreadMain(void* argument) {
    auto* slot = static_cast<AzUploadThread*>(argument);
    slot->pipeline->Run(slot);
    return 0;
}

void UploadPipeline::Run(AzUploadThread* slot) {
    while (!ShouldStop(slot)) {
        AzItemToUpload* item = nullptr;
        mp_get_mutex(queue_mutex_);
        while (!ShouldStop(slot)) {
            item = TakeItem();
            if (item) break;
            slot->busy = 0;
            mp_cond_wait(cond_, queue_mutex_);
            if (ShouldStop(slot)) break;
            slot->busy = 1;
        }
        mp_release_mutex(queue_mutex_);

        if (item) {
            if (AzAbortValue(slot->abort_flag) == 0) {
                UploadItem(item, slot);
                ReportItem(item);
                FinishItem(item);
            } else {
                // Taken after the job was aborted: dropped unsent.
                delete item;
            }
        }
        if (AzAbortValue(slot->abort_flag) == 1) {
            stop_ = true;
            break;
        }
    }
    slot->busy = 0;
    slot->running = 0;
}

az_error UploadPipeline::QueueFile(const char* path, const char* blob_name, const VParameterList& metadata,
                                   int32_t& next_block) {
    az_error err;
    std::string local = path ? path : "";
    if (local.empty() || !file_exists(local.c_str())) {
        err.Set("FileDoesntExist", "File doesn't exist", local.c_str());
        return err;
    }
    std::string name = (blob_name && *blob_name) ? blob_name : file_part(local);
    file_stamp state;
    if (!file_get_stamp(local.c_str(), &state)) {
        err.Set("FileDoesntExist", "File doesn't exist", local.c_str());
        return err;
    }
    const int64_t size = state.size;
    const int64_t block = size <= AZ_MAX_BLOCKS * AZ_BLOCK_SMALL ? AZ_BLOCK_SMALL : AZ_BLOCK_LARGE;
    const int64_t n = (size + block - 1) / block;
    if (n > AZ_MAX_BLOCKS) {
        err.Set("FileTooBig", ("File is too big to upload (too many blob blocks): " + local).c_str(), nullptr);
        return err;
    }
    if (n == 0) return err;

    const int32_t c = next_block;
    auto sent = std::make_shared<FileSentPieces>();
    sent->digests.assign(DigestPieceCount(size), 0);
    sent->known.assign(DigestPieceCount(size), 0);
    std::vector<AzItemToUpload*> items;
    items.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        auto* it = new AzItemToUpload;
        it->local_path = local;
        it->blob_name = name;
        it->file_size = size;
        it->file_state = state;
        it->sent = sent;
        it->block_number = c + static_cast<int32_t>(i);
        it->first_block = c;
        it->last_block = c + static_cast<int32_t>(n - 1);
        it->offset = i * block;
        it->block_size = i == n - 1 ? size - (n - 1) * block : block;
        if (i == n - 1)
            for (int k = 0; k < metadata.count; ++k) it->metadata.Add(metadata.pairs[k].name, metadata.pairs[k].value);
        items.push_back(it);
    }

    // All blocks of the file are queued, or none: a file with a block missing
    // from the queue would be committed incomplete or never.
    mp_get_mutex(queue_mutex_);
    mp_get_mutex(pending_mutex_);
    bool room = pending_.ensure(static_cast<uint32_t>(n));
    if (room)
        for (AzItemToUpload* it : items) pending_.push_back(it);
    mp_release_mutex(pending_mutex_);
    if (room)
        for (int64_t i = 0; i < n; ++i) mp_cond_signal(cond_);
    mp_release_mutex(queue_mutex_);
    if (!room) {
        for (AzItemToUpload* it : items) delete it;
        err.Set("27", "Failed to allocate memory", nullptr);
        return err;
    }
    next_block = c + static_cast<int32_t>(n);
    return err;
}

az_error UploadPipeline::Start(volatile const unsigned char* abort_flag) {
    az_error err;
    bool rebuild = threads_.count() != AZ_UPLOAD_THREADS;
    for (AzUploadThread* s : threads_)
        if (s->abort_flag != abort_flag) rebuild = true;  // never a thread reading another job's flag
    if (rebuild) {
        Stop();
        if (!threads_.ensure(AZ_UPLOAD_THREADS)) {
            err.Set("ThreadError", "Thread error", "Failed to start upload thread.");
            return err;
        }
        for (int i = 0; i < AZ_UPLOAD_THREADS; ++i) {
            auto* s = new AzUploadThread;
            s->pipeline = this;
            s->abort_flag = abort_flag;
            threads_.push_back(s);
        }
    }
    retry_wait_cap_ns_ = read_retry_wait_cap();
    stop_ = false;
    for (AzUploadThread* s : threads_) {
        if (s->running) continue;
        // A thread that ended by itself (the job was aborted) is joined before
        // its slot is used again.
        if (s->id >= 0) mp_join_thread(s->id, 30000);
        s->stop = false;
        s->running = 1;
        s->busy = 1;
        s->id = mp_start_thread("Publisher Upload Thread", ThreadMain, s);
        if (s->id < 0) {
            s->running = 0;
            s->busy = 0;
            err.Set("ThreadError", "Thread error", "Failed to start upload thread.");
            break;
        }
    }
    return err;
}

void UploadPipeline::WaitUntilIdle() const {
    while (true) {
        mp_timedwait(100000000);
        bool busy = false;
        for (AzUploadThread* s : threads_)
            if (s->busy) busy = true;
        if (!busy) break;
    }
}

az_error UploadPipeline::Stop() {
    mp_get_mutex(queue_mutex_);
    stop_ = true;
    mp_release_mutex(queue_mutex_);
    // One signal for every thread of this pipeline that may be waiting: its
    // own and those given up by an earlier stop.  Each signal wakes one
    // waiter, and none waits again once it sees the stop.
    size_t waiters = threads_.count();
    {
        std::lock_guard<std::mutex> lock(g_stray_lock);
        for (const AzUploadThread* s : g_stray_threads) waiters += s->pipeline == this;
    }
    for (size_t i = 0; i < waiters; ++i) mp_cond_signal(cond_);
    for (AzUploadThread* s : threads_) {
        bool ended = true;
        if (s->id >= 0) ended = mp_join_thread(s->id, 30000) != MP_JOIN_TIMEOUT;
        if (ended) {
            delete s;
        } else {
            // Given up: it ends on its own stop flag and keeps its slot.
            s->stop = true;
            std::lock_guard<std::mutex> lock(g_stray_lock);
            g_stray_threads.push_back(s);
        }
    }
    threads_.clear();
    stop_ = false;
    return az_error();
}

int UploadThreadsLeftRunning() {
    std::lock_guard<std::mutex> lock(g_stray_lock);
    int n = 0;
    for (AzUploadThread* s : g_stray_threads)
        if (s->running) ++n;
    return n;
}

void UploadPipeline::Shutdown() {
    Stop();
    // Threads that were given up are waited for: they may still hold an item.
    std::vector<AzUploadThread*> strays;
    {
        std::lock_guard<std::mutex> lock(g_stray_lock);
        auto mine = std::stable_partition(g_stray_threads.begin(), g_stray_threads.end(),
                                          [this](const AzUploadThread* s) { return s->pipeline != this; });
        strays.assign(mine, g_stray_threads.end());
        g_stray_threads.erase(mine, g_stray_threads.end());
    }
    for (size_t i = 0; i < strays.size(); ++i) mp_cond_signal(cond_);
    for (AzUploadThread* s : strays) {
        mp_join_thread(s->id, -1);
        delete s;
    }
    // No thread is left to take or finish an item.
    DiscardPending();
    mp_get_mutex(finished_mutex_);
    for (AzItemToUpload* it : finished_) delete it;
    finished_.clear();
    mp_release_mutex(finished_mutex_);
}

void UploadPipeline::DiscardPending() {
    mp_get_mutex(queue_mutex_);
    mp_get_mutex(pending_mutex_);
    for (AzItemToUpload* it : pending_) delete it;
    pending_.clear();
    mp_release_mutex(pending_mutex_);
    mp_release_mutex(queue_mutex_);
}
