// Aborting an upload: the job's abort flag ends a stalled transfer and a retry
// wait, and the threads end.  (The block transfer reads the flag from its
// progress callback without a lock, so this program stays out of the thread
// sanitizer pass.)
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "render_sync.h"
#include "sync_fixture.h"

using namespace synctest;

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(new Environment);

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Sets the abort flag once the server has received `requests` requests (the
// transfer is then certainly stalled or waiting to retry), and says when.
class Aborter {
public:
    Aborter(const std::string& dir, size_t requests, unsigned char* flag)
        : thread_([this, dir, requests, flag] {
              const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
              while (Received(dir) < requests && std::chrono::steady_clock::now() < until)
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              at_ = std::chrono::steady_clock::now();
              __atomic_store_n(flag, 1, __ATOMIC_RELEASE);
          }) {}
    // Waits for the abort; when it was set.
    std::chrono::steady_clock::time_point Join() {
        thread_.join();
        return at_;
    }

private:
    // The requests the scripted server has logged in full (a line each).
    static size_t Received(const std::string& dir) {
        std::ifstream in(dir + "/requests.jsonl", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    std::chrono::steady_clock::time_point at_;
    std::thread thread_;
};

TEST_F(Scripted, AbortEndsAStalledTransferAndTheThreads) {
    struct Case {
        const char* what;
        json replies;
        bool uncapped_waits;  // the retry waits as shipped (3 s and more)
    } cases[] = {
        {"stalled transfer", json::array({{{"action", "stall"}, {"seconds", 60}}}), false},
        {"retry wait after 503", json(std::vector<json>(5, {{"status", 503}})), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string cap = std::getenv("KORV_UPLOAD_RETRY_WAIT_MAX_MS");
        if (c.uncapped_waits) unsetenv("KORV_UPLOAD_RETRY_WAIT_MAX_MS");
        Start(c.replies);
        std::string path = dir_ + "/clip.mov";
        write_file(path, random_bytes(65536, 5));
        VParameterList meta;
        ASSERT_FALSE(api_->QueueFileUpload(path.c_str(), "clip.mov", meta).failed);
        unsigned char abort_flag = 0;
        ASSERT_FALSE(api_->StartUploadThreads(&abort_flag).failed);
        setenv("KORV_UPLOAD_RETRY_WAIT_MAX_MS", cap.c_str(), 1);
        Aborter aborter(dir_, 1, &abort_flag);
        az_error record;
        api_->WaitForUploads(nullptr, &record);
        double took = seconds_since(aborter.Join());
        // Without the abort the transfer would stall for 60 s, and the retries
        // after a 503 would wait 3 s, 9 s, 27 s and more (the requests below
        // show none was made).
        EXPECT_LT(took, 30.0);
        UploadPipeline& pipeline = api_->Pipeline();
        EXPECT_EQ(pipeline.Threads().count(), 0u);
        EXPECT_EQ(request_kinds(), std::vector<std::string>{"PUT block"});
        mp_get_mutex(pipeline.FinishedLock());
        ASSERT_EQ(pipeline.Finished().count(), 1u);
        EXPECT_FALSE(pipeline.Finished()[0]->committed);  // never committed after an abort
        mp_release_mutex(pipeline.FinishedLock());
        Stop();
    }
}

TEST_F(Scripted, BlocksTakenAfterTheAbortAreNotSent) {
    Start(json::array());
    std::string path = dir_ + "/clip.mov";
    write_file(path, random_bytes(3 * 1048576, 6));
    VParameterList meta;
    ASSERT_FALSE(api_->QueueFileUpload(path.c_str(), "clip.mov", meta).failed);
    unsigned char abort_flag = 1;
    ASSERT_FALSE(api_->StartUploadThreads(&abort_flag).failed);
    az_error record;
    api_->WaitForUploads(nullptr, &record);
    EXPECT_FALSE(record.failed);
    EXPECT_TRUE(request_kinds().empty());
    UploadPipeline& pipeline = api_->Pipeline();
    mp_get_mutex(pipeline.FinishedLock());
    EXPECT_EQ(pipeline.Finished().count(), 0u);
    mp_release_mutex(pipeline.FinishedLock());
}

TEST_F(Scripted, AnAbortedSynchronisationRecordsOnlyWhatArrived) {
    Start(json::array({kEmptyListing, {{"action", "stall"}, {"seconds", 60}}}));
    std::string cache = make_cache({{"a.mov", random_bytes(1000, 9)}});
    unsigned char abort_flag = 0;
    Aborter aborter(dir_, 2, &abort_flag);  // the listing, then the stalled block
    int32_t result = sync(cache, &abort_flag);
    double took = seconds_since(aborter.Join());
    EXPECT_LT(took, 30.0);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(logged("You can resume the uploads by updating your publication from the Publish dialog, or use the "
                       "Render Queue dialog"));
    // The block never reached the container: the file is not recorded.
    kr_vector<ft_entry> list;
    ReadSyncFile((cache + "/sync.xml").c_str(), list);
    EXPECT_EQ(list.count(), 0u);
    EXPECT_EQ(request_kinds(), (std::vector<std::string>{"GET list", "PUT block"}));
}

}  // namespace
