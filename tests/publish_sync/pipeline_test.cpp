// The block upload pipeline: cutting files into blocks, the 16 upload threads
// against the storage emulator, and retries against the scripted server.
#include <fcntl.h>
#include <unistd.h>

#include <functional>

#include "render_sync.h"
#include "sync_fixture.h"

using namespace synctest;

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(new Environment);

struct ItemView {
    int32_t number, first, last;
    int64_t offset, size;
    int metadata;
    std::string blob;
};

// The pipeline of the process's client.  Taken before any of the pipeline's
// locks: reaching the client takes its instance lock.
UploadPipeline& client_pipeline() { return AzurePublishAPI::Instance()->Pipeline(); }

std::vector<ItemView> pending() {
    UploadPipeline& pipeline = client_pipeline();
    std::vector<ItemView> out;
    mp_get_mutex(pipeline.QueueLock());
    mp_get_mutex(pipeline.PendingLock());
    for (AzItemToUpload* it : pipeline.Pending())
        out.push_back({it->block_number, it->first_block, it->last_block, it->offset, it->block_size,
                       it->metadata.count, it->blob_name});
    mp_release_mutex(pipeline.PendingLock());
    mp_release_mutex(pipeline.QueueLock());
    return out;
}

std::vector<AzItemToUpload*> finished() {
    UploadPipeline& pipeline = client_pipeline();
    mp_get_mutex(pipeline.FinishedLock());
    std::vector<AzItemToUpload*> out(pipeline.Finished().begin(), pipeline.Finished().end());
    mp_release_mutex(pipeline.FinishedLock());
    return out;
}

// Starts the threads with the result callback already installed (as the
// synchronisation does), so that no block finishes unseen.
az_error start(AzurePublishAPI* api, unsigned char* abort_flag, az_error* record) {
    mp_get_mutex(g_callback_mutex);
    api->result_callback = OnUploadResult;
    api->result_user = record;
    mp_release_mutex(g_callback_mutex);
    return api->StartUploadThreads(abort_flag);
}

// Queues the file at `path` as the blob `blob`, starts the threads and waits
// for the uploads; `record` holds their outcome.  `after_queue` runs before
// the threads start.  The threads read the abort flag until the client is
// destroyed, so it outlives every test.
void upload_file(AzurePublishAPI* api, const std::string& path, const char* blob, az_error* record,
                 const std::function<void()>& after_queue = nullptr) {
    static unsigned char never_aborted = 0;
    VParameterList meta;
    ASSERT_FALSE(api->QueueFileUpload(path.c_str(), blob, meta).failed);
    if (after_queue) after_queue();
    ASSERT_FALSE(start(api, &never_aborted, record).failed);
    api->WaitForUploads(nullptr, record);
}

// A file of `size` bytes that takes no room on disk.
void sparse_file(const std::string& path, int64_t size) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, size), 0);
    close(fd);
}

TEST(BlockLayout, FilesAreCutIntoNumberedBlocks) {
    std::string dir = temp_dir("layout");
    AzurePublishAPI* api = AzurePublishAPI::Instance();
    struct Case {
        int64_t size;
        int64_t blocks;
        int64_t block;
        int64_t last;
    } cases[] = {
        {3145728, 3, 1048576, 1048576},
        {3145729, 4, 1048576, 1},
        {52428800000, 50000, 1048576, 1048576},  // 50,000 blocks of 1 MiB
        {52428800001, 12501, 4194304, 1},         // one byte more: 4 MiB blocks
        {209715200000, 50000, 4194304, 4194304},  // the largest file
    };
    int32_t next = api->block_counter;
    for (const auto& c : cases) {
        std::string path = dir + "/f" + std::to_string(c.size) + ".mov";
        sparse_file(path, c.size);
        VParameterList meta;
        meta.Add("pubid", "P1");
        az_error e = api->QueueFileUpload(path.c_str(), nullptr, meta);
        ASSERT_FALSE(e.failed) << c.size << " " << e.code;
        std::vector<ItemView> items = pending();
        ASSERT_EQ(static_cast<int64_t>(items.size()), c.blocks) << c.size;
        for (size_t i = 0; i < items.size(); ++i) {
            const ItemView& it = items[i];
            bool last = i + 1 == items.size();
            ASSERT_EQ(it.number, next + static_cast<int32_t>(i));
            ASSERT_EQ(it.first, next);
            ASSERT_EQ(it.last, next + static_cast<int32_t>(c.blocks - 1));
            ASSERT_EQ(it.offset, static_cast<int64_t>(i) * c.block);
            ASSERT_EQ(it.size, last ? c.last : c.block);
            ASSERT_EQ(it.metadata, last ? 1 : 0);  // metadata travels with the commit only
            ASSERT_EQ(it.blob, "f" + std::to_string(c.size) + ".mov");
        }
        next += static_cast<int32_t>(c.blocks);
        EXPECT_EQ(api->block_counter, next);
        api->Pipeline().DiscardPending();
    }

    // Nothing queued: an empty file, a file too big, a missing file.
    std::string empty = dir + "/empty.bin", big = dir + "/big.bin";
    sparse_file(empty, 0);
    sparse_file(big, 209715200001);
    VParameterList meta;
    EXPECT_FALSE(api->QueueFileUpload(empty.c_str(), "x", meta).failed);
    az_error e = api->QueueFileUpload(big.c_str(), "x", meta);
    EXPECT_EQ(e.code, "FileTooBig");
    EXPECT_EQ(e.message, "File is too big to upload (too many blob blocks): " + big);
    e = api->QueueFileUpload((dir + "/missing.bin").c_str(), "x", meta);
    EXPECT_EQ(e.code, "FileDoesntExist");
    EXPECT_EQ(e.message, "File doesn't exist");
    EXPECT_EQ(e.explanation, dir + "/missing.bin");
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(api->block_counter, next);
    AzurePublishAPI::DestroyInstance();
    fs::remove_all(dir);
}

TEST(Threads, DestroyingTheClientStopsIdleThreads) {
    AzurePublishAPI* api = AzurePublishAPI::Instance();
    unsigned char abort_flag = 0;
    ASSERT_FALSE(api->StartUploadThreads(&abort_flag).failed);
    const kr_vector<AzUploadThread*>& threads = api->Pipeline().Threads();
    ASSERT_EQ(threads.count(), 16u);
    std::vector<int> ids;
    for (AzUploadThread* s : threads) {
        ASSERT_GE(s->id, 0);
        const char* name = mp_thread_name(s->id);
        EXPECT_STREQ(name ? name : "", "Publisher Upload Thread");
        ids.push_back(s->id);
    }
    AzurePublishAPI::DestroyInstance();
    // The pipeline went with the client; none of its threads runs any more.
    for (int id : ids) EXPECT_EQ(mp_thread_name(id), nullptr) << id;
    EXPECT_EQ(UploadThreadsLeftRunning(), 0);
}

TEST_F(Emulator, FilesGoUpThroughSixteenThreadsAndReadBackIdentical) {
    struct File {
        std::string name;
        std::string data;
    } files[] = {
        {"a.mov", random_bytes(6 * 1048576 + 12345, 1)},  // 7 blocks
        {"b with blank.jpg", random_bytes(2 * 1048576, 2)},  // 2 whole blocks
        {"c.txt", random_bytes(100, 3)},
    };
    int64_t total = 0;
    for (const auto& f : files) {
        write_file(work_ + "/" + f.name, f.data);
        VParameterList meta;
        meta.Add("pubid", "pub-7");
        ASSERT_FALSE(api_->QueueFileUpload((work_ + "/" + f.name).c_str(), ("renders/" + f.name).c_str(), meta).failed);
        total += static_cast<int64_t>(f.data.size());
    }
    ASSERT_EQ(pending().size(), 10u);

    int64_t progress = 0;
    api_->progress_callback = [](int64_t bytes, void* user) { *static_cast<int64_t*>(user) = bytes; };
    api_->progress_user = &progress;
    api_->uploaded_bytes = 0;
    unsigned char abort_flag = 0;
    az_error record;
    ASSERT_FALSE(start(api_, &abort_flag, &record).failed);
    EXPECT_EQ(api_->Pipeline().Threads().count(), 16u);
    EXPECT_FALSE(api_->WaitForUploads(nullptr, &record).failed);
    EXPECT_FALSE(record.failed) << record.code << " " << record.message;
    EXPECT_EQ(api_->Pipeline().Threads().count(), 0u);
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(api_->result_callback, nullptr);  // removed when the wait ended
    EXPECT_EQ(progress, total);

    std::vector<AzItemToUpload*> done = finished();
    ASSERT_EQ(done.size(), 10u);
    int committed = 0;
    for (AzItemToUpload* it : done) {
        EXPECT_FALSE(it->last_error.failed) << it->last_error.code;
        if (it->committed) ++committed;
        EXPECT_EQ(it->committed, it->block_number == it->last_block);
    }
    EXPECT_EQ(committed, 3);
    // A file's last block goes only after all its other blocks have finished.
    for (AzItemToUpload* last : done) {
        if (last->block_number != last->last_block) continue;
        for (AzItemToUpload* it : done)
            if (it != last && it->first_block == last->first_block) {
                EXPECT_GE(last->start_time, it->end_time) << last->local_path;
            }
    }

    for (const auto& f : files) {
        json info;
        EXPECT_EQ(download("renders/" + f.name, &info), f.data) << f.name;
        EXPECT_EQ(info["metadata"]["pubid"], "pub-7");
        EXPECT_EQ(logged_after("Uploading: ").count(f.name + " (" + std::to_string(f.data.size()) + " bytes)"), 1u);
    }
    json info;
    download("renders/a.mov", &info);
    EXPECT_EQ(info["content_type"], "video/mp4");
}

// One file of one block against scripted replies: the requests the retries
// make and the outcome.
TEST_F(Scripted, RetriesOn503AndOnResets) {
    json r201 = {{"status", 201}}, r503 = {{"status", 503}}, reset = {{"action", "rst"}};
    json r403 = {{"status", 403},
                 {"headers", {{"Content-Type", "application/xml"}}},
                 {"body", "<Error><Code>AuthenticationFailed</Code><Message>bad</Message></Error>"}};
    struct Case {
        const char* what;
        json replies;
        int block_puts, commits;
        const char* code;  // "" for success
    } cases[] = {
        {"503 and a reset, then 503 on the commit", {r503, reset, r201, r503, r201}, 3, 2, ""},
        // A first 503 leaves four more attempts.
        {"503 on every attempt", json::array({r503, r503, r503, r503, r503, r201}), 5, 0, "503"},
        // The count goes on from where the first 503 left it.
        {"a reset before the 503s", json::array({reset, r503, r503, r503, r503, r503, r201}), 6, 0, "503"},
        {"a service error on every attempt", json(std::vector<json>(20, r403)), 20, 0, "AuthenticationFailed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start(c.replies);
        std::string path = dir_ + "/clip.mov";
        write_file(path, "0123456789");
        az_error record;
        ASSERT_NO_FATAL_FAILURE(upload_file(api_, path, "clip.mov", &record));
        std::vector<std::string> expected(static_cast<size_t>(c.block_puts), "PUT block");
        expected.insert(expected.end(), static_cast<size_t>(c.commits), "PUT blocklist");
        EXPECT_EQ(request_kinds(), expected);
        EXPECT_EQ(record.code, c.code);
        EXPECT_EQ(record.failed, *c.code != 0);
        std::vector<AzItemToUpload*> done = finished();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0]->last_error.code, c.code);
        EXPECT_EQ(done[0]->committed, *c.code == 0);
        if (*c.code) {
            EXPECT_TRUE(logged("Failed to upload file: " + path));
            EXPECT_EQ(logged_after("Publish error: ").size(), 1u);
        }
        Stop();
    }
}

// The first failed block stops every thread: the last block of its file,
// which waits for the others, is never taken and never committed.
TEST_F(Scripted, AFailedBlockStopsTheUploadBeforeTheCommit) {
    std::vector<json> replies = {{{"status", 201}}};
    for (int i = 0; i < 10; ++i) replies.push_back({{"status", 503}});
    Start(json(replies));
    std::string path = dir_ + "/three.mov";
    write_file(path, random_bytes(2 * 1048576 + 1, 4));  // three blocks
    az_error record;
    ASSERT_NO_FATAL_FAILURE(upload_file(api_, path, "three.mov", &record));
    EXPECT_TRUE(record.failed);
    EXPECT_EQ(record.code, "503");
    std::vector<std::string> kinds = request_kinds();
    EXPECT_EQ(kinds, std::vector<std::string>(6, "PUT block"));  // 1 + 5 attempts, no commit
    std::vector<ItemView> left = pending();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].number, left[0].last);
    EXPECT_EQ(finished().size(), 2u);
}

TEST_F(Scripted, AFileThatCannotBeOpenedIsAFailedItem) {
    Start(json::array());
    std::string path = dir_ + "/gone.mov";
    write_file(path, "x");
    az_error record;
    ASSERT_NO_FATAL_FAILURE(upload_file(api_, path, "gone.mov", &record, [&] { fs::remove(path); }));
    EXPECT_EQ(record.code, "FailedToOpen");
    EXPECT_EQ(record.message, "Failed to open file: " + path);
    EXPECT_TRUE(request_kinds().empty());
    ASSERT_EQ(finished().size(), 1u);
}

}  // namespace
