// The USB video library loaded as the host loads it (dlopen, local binding),
// over the fake Video4Linux2 kernel driver of fake_v4l2.cpp: listing,
// capture with exact pixel bytes, reference-counted frames, cameras plugged
// in and out through the host's device-change messages, stop and release.
#include <dlfcn.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_v4l2.h"
#include "korvcore/korvcore.h"
#include "kpx/korvservices.h"
#include "kpx/kpx.h"
#include "kpx/videoio.h"

// ---------------------------------------------------------------------------
// Freed pixel buffers: the program's own mem_free_locked_buffer, which the
// library binds to before KorvCore's, records each buffer and passes it on.
// ---------------------------------------------------------------------------

namespace {
// A multiset, so a buffer freed twice counts 2, and freed_count can tell exactly one free from
// more.
std::mutex g_freed_lock;
std::multiset<void*> g_freed;
}  // namespace

void mem_free_locked_buffer(void* buffer) {
    // The mangled name of this same function. RTLD_NEXT finds the definition this one shadows,
    // once, on the first call.
    static auto real_free =
        reinterpret_cast<void (*)(void*)>(dlsym(RTLD_NEXT, "_Z22mem_free_locked_bufferPv"));
    {
        std::lock_guard<std::mutex> hold(g_freed_lock);
        // A null buffer is passed on but not recorded.
        if (buffer) g_freed.insert(buffer);
    }
    real_free(buffer);
}

namespace {

// Earlier frames may have had the same addresses.
void forget_freed() {
    std::lock_guard<std::mutex> hold(g_freed_lock);
    // Frees from earlier frames are forgotten, so an address reused by a later frame starts at
    // zero.
    g_freed.clear();
}

size_t freed_count(void* buffer) {
    std::lock_guard<std::mutex> hold(g_freed_lock);
    return g_freed.count(buffer);
}

// ---------------------------------------------------------------------------
// The library, loaded once
// ---------------------------------------------------------------------------

struct Library {
    // All four are null when the library did not load, and SetUp then fails the test.
    void* handle = nullptr;
    KpxInformation* info = nullptr;
    GetKorvVideoIoDeviceIteratorFn get = nullptr;
    ReleaseKorvVideoIoDeviceIteratorFn release = nullptr;
};

Library& library() {
    // Loaded on first use and kept for the whole process, so every test shares one loaded library
    // and its state.
    static Library lib = [] {
        Library l;
        const char* bin = std::getenv("KORV_BIN_DIR");
        // KORV_BIN_DIR names the folder of the built library; without it, the current directory is
        // used.
        std::string path = std::string(bin ? bin : ".") + "/Uvcgrab.so";
        // RTLD_LOCAL as the host loads it; RTLD_NOW resolves every symbol at load time.
        l.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!l.handle) return l;
        // KPX_Info is a data record, not a function: the tests read its fields and set its
        // get_suite.
        l.info = static_cast<KpxInformation*>(dlsym(l.handle, "KPX_Info"));
        l.get = reinterpret_cast<GetKorvVideoIoDeviceIteratorFn>(dlsym(l.handle, "GetKorvVideoIoDeviceIterator"));
        l.release =
            reinterpret_cast<ReleaseKorvVideoIoDeviceIteratorFn>(dlsym(l.handle, "ReleaseKorvVideoIoDeviceIterator"));
        return l;
    }();
    return lib;
}

// ---------------------------------------------------------------------------
// Host objects
// ---------------------------------------------------------------------------

struct Messages {
    // The capture thread logs too, so every access takes the lock.
    std::mutex lock;
    std::vector<std::pair<int, std::string>> lines;

    // The callback given to kr_set_message_sink. user is the Messages passed with it, and a null
    // text is stored as empty.
    static void Sink(int level, const char* text, void* user) {
        auto* self = static_cast<Messages*>(user);
        std::lock_guard<std::mutex> hold(self->lock);
        self->lines.emplace_back(level, text ? text : "");
    }
    // An exact match on both level and whole text.
    bool Has(int level, const std::string& text) {
        std::lock_guard<std::mutex> hold(lock);
        for (auto& [l, t] : lines)
            if (l == level && t == text) return true;
        return false;
    }
    // A match at any level, on text that contains part.
    bool HasText(const std::string& part) {
        std::lock_guard<std::mutex> hold(lock);
        for (auto& [l, t] : lines)
            if (t.find(part) != std::string::npos) return true;
        return false;
    }
    int Count(int level) {
        std::lock_guard<std::mutex> hold(lock);
        int n = 0;
        for (auto& [l, t] : lines)
            if (l == level) ++n;
        return n;
    }
    // Every line as "level: text", used for failure output.
    std::string All() {
        std::lock_guard<std::mutex> hold(lock);
        std::string s;
        for (auto& [l, t] : lines) s += std::to_string(l) + ": " + t + "\n";
        return s;
    }
};

// Frames are kept as handed over. This sink never releases them, so each test gives them back with
// ReleaseFrame.
struct Sink final : KorvVideoIoFrameSink {
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<KorvVideoIoFrame*> frames;

    void OnFrame(KorvVideoIoFrame* frame) override {
        std::lock_guard<std::mutex> hold(lock);
        frames.push_back(frame);
        arrived.notify_all();
    }
    // Waits up to 60 seconds for at least n frames, and returns false on timeout.
    bool WaitFor(size_t n) {
        std::unique_lock<std::mutex> hold(lock);
        return arrived.wait_for(hold, std::chrono::seconds(60), [&] { return frames.size() >= n; });
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(lock);
        return frames.size();
    }
    // at() throws for an index not yet delivered.
    KorvVideoIoFrame* At(size_t i) {
        std::lock_guard<std::mutex> hold(lock);
        return frames.at(i);
    }
};

struct Listener final : KorvVideoIoListener {
    std::mutex lock;
    std::vector<std::pair<int, std::string>> events;
    bool allow_removal = true;

    // Records the event code and the device's id, or an empty id without a device. A removing
    // event is answered with allow_removal; every other event is answered true.
    bool OnDeviceEvent(int event, KorvVideoIoDevice* device) override {
        std::lock_guard<std::mutex> hold(lock);
        events.emplace_back(event, device ? device->GetId() : "");
        return event == KORV_VIDEOIO_DEVICE_REMOVING ? allow_removal : true;
    }
};

KorvVideoIoSettings settings(uint8_t capture_on = 1, uint8_t video_on = 1) {
    // Every other setting is zero.
    KorvVideoIoSettings s{};
    s.capture_on = capture_on;
    s.video_on = video_on;
    return s;
}

// Builds a device-change broadcast as the host sends it, delivers it and returns the answer. The
// name field points into name, which lives until the call returns.
bool post(uint32_t event, const std::string& name, KrGuid guid = KR_DEVICE_CLASS_VIDEO_CAMERA,
          uint32_t type = KR_DBT_DEVTYP_DEVICEINTERFACE) {
    KrDevBroadcast b{};
    b.size = sizeof b;
    b.device_type = type;
    b.class_guid = guid;
    b.name = name.c_str();
    return kr_wm_post_device_change(event, &b);
}

std::string upper(std::string s) {
    // The cast keeps bytes above 127 from reaching toupper as negative values.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The "Log" suite without "MultiProc".
void* suites_without_multiproc(const char* name) {
    // Every other suite comes from the host's own lookup.
    if (name && std::strcmp(name, "MultiProc") == 0) return nullptr;
    return kpx_get_suite(name);
}

fakev4l2::CameraSetup camera(const std::string& node, const std::string& card, uint32_t fourcc = V4L2_PIX_FMT_YUYV,
                            int width = 8, int height = 4) {
    // Fields not named keep the CameraSetup defaults: memory-mapped streaming, 30 frames a second
    // and packed rows.
    return {.node = node, .card = card, .fourcc = fourcc, .width = width, .height = height};
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // Computes seed + 7i + i/256, wrapped to a byte: seed 3 gives 3, 10, 17 and so on. The i >> 8
    // term shifts each later block of 256 bytes, so large frames do not repeat.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

class Uvcgrab : public ::testing::Test {
protected:
    void SetUp() override {
        Library& lib = library();
        ASSERT_NE(lib.handle, nullptr) << dlerror();
        ASSERT_TRUE(lib.info && lib.get && lib.release);
        // The process id keeps test processes running side by side from sharing a folder.
        folder_ = ::testing::TempDir() + "uvcgrab-dev-" + std::to_string(getpid());
        // Reset empties the folder and forgets every camera, so each test starts with none.
        fakev4l2::Reset(folder_);
        // Each test sends the device-change messages it means; the one test
        // of the host's watch turns it on.
        kr_wm_watch_devices(false);
        // Set again for each test, since some tests replace or clear it.
        lib.info->get_suite = kpx_get_suite;
        kr_set_message_sink(&Messages::Sink, &messages_);
    }
    void TearDown() override {
        // The iterator is released first, stopping any capture, while the message sink still
        // points at messages_.
        library().release();
        kr_set_message_sink(nullptr, nullptr);
        library().info->get_suite = nullptr;
    }

    // The library hands back the same iterator until it is released, and lists only on the first
    // call.
    KorvVideoIoDeviceIterator* Iterator() { return library().get(); }

    // Adds `setup` as the camera of device 0, hands the device `sink` and
    // starts it; null when Start fails.
    KorvVideoIoDevice* Started(const fakev4l2::CameraSetup& setup, Sink& sink) {
        // The fixture starts with no camera, so this one becomes device 0.
        fakev4l2::AddCamera(setup);
        KorvVideoIoDevice* d = Iterator()->GetDevice(0);
        d->SetFrameSink(&sink);
        const auto s = settings();
        return d->Start(&s) ? d : nullptr;
    }

    // Waits until the camera streams with a buffer queued, then hands it one
    // frame.
    void Push(const std::string& node, const std::vector<uint8_t>& bytes) {
        // Produce fails without a queued buffer, so the wait for one comes first; it is allowed 10
        // seconds.
        ASSERT_TRUE(fakev4l2::WaitReady(node, 10000)) << node << " never became ready";
        ASSERT_TRUE(fakev4l2::Produce(node, bytes));
    }

    // Starts `d` into `sink`, hands the camera on `node` one frame and waits
    // until the sink has it.
    void StreamOneFrame(KorvVideoIoDevice* d, Sink& sink, const std::string& node, uint8_t seed) {
        d->SetFrameSink(&sink);
        const auto s = settings();
        ASSERT_TRUE(d->Start(&s));
        Push(node, pattern(8, seed));
        ASSERT_TRUE(sink.WaitFor(1));
    }

    std::string folder_;
    Messages messages_;
};

// ---------------------------------------------------------------------------
// The record and the device's fixed answers
// ---------------------------------------------------------------------------

TEST_F(Uvcgrab, DescriptionRecord) {
    // Every field of the exported record is checked against the value the library sets.
    const KpxInformation& r = *library().info;
    EXPECT_STREQ(r.category, "Video IO");
    EXPECT_STREQ(r.name, "USB Video IO");
    EXPECT_STREQ(r.description, "Video IO driver");
    EXPECT_STREQ(r.vendor, "Korvane Inc");
    EXPECT_STREQ(r.plugin_id, "UVC_GRAB");
    EXPECT_EQ(r.version_major, 1);
    EXPECT_EQ(r.version_minor, 0);
    EXPECT_EQ(r.flags, 64);
    EXPECT_STREQ(r.file_filter, "");
    EXPECT_EQ(r.min_inputs, 0);
    EXPECT_EQ(r.max_inputs, 0);
    EXPECT_STREQ(r.input_names, "");
    EXPECT_EQ(r.interface_version, 7);
    EXPECT_EQ(r.plugin_type, 3);
    EXPECT_STREQ(r.group_id, "");
    EXPECT_EQ(r.node, nullptr);
    EXPECT_EQ(r.instance, nullptr);
    EXPECT_EQ(r.reserved, nullptr);
}

TEST_F(Uvcgrab, DeviceFixedAnswersAndVersionText) {
    fakev4l2::AddCamera(camera("video0", "Cam"));
    KorvVideoIoDeviceIterator* it = Iterator();
    ASSERT_EQ(it->GetCount(), 1);
    // Indices outside 0 to count-1 give null.
    EXPECT_EQ(it->GetDevice(-1), nullptr);
    EXPECT_EQ(it->GetDevice(1), nullptr);
    EXPECT_FALSE(it->Slot00());
    EXPECT_FALSE(it->Slot04());
    KorvVideoIoDevice* d = it->GetDevice(0);
    EXPECT_EQ(d->GetInputCount(), 1);
    int channels = 0;
    EXPECT_TRUE(d->GetChannelCount(7, &channels));
    EXPECT_EQ(channels, 1);
    EXPECT_TRUE(d->GetChannelCount(0, nullptr));
    EXPECT_EQ(d->Slot03(), -1);
    EXPECT_EQ(d->Slot06(), -1);
    EXPECT_EQ(d->Slot02(), 0);
    EXPECT_FALSE(d->Slot35());

    char text[128];
    EXPECT_TRUE(d->GetVersionText(text, sizeof text));
    // The fixed text the library reports, whatever the camera.
    EXPECT_STREQ(text, "Microsoft Windows Media Foundation SDK 2, API 112");
    char shortText[10];
    std::memset(shortText, 'x', sizeof shortText);
    // A 10-byte buffer gets the first 9 characters and a terminator in the last byte.
    EXPECT_TRUE(d->GetVersionText(shortText, sizeof shortText));
    EXPECT_STREQ(shortText, "Microsoft");  // cut, terminator in the last byte
    EXPECT_EQ(shortText[9], '\0');
    d->ReleaseFrame(nullptr);  // nothing happens
    d->Idle();
}

// ---------------------------------------------------------------------------
// Listing
// ---------------------------------------------------------------------------

struct ListingCase {
    // Each case adds its camera setups and creates its extra files; expected lists each device's
    // node and name in list order.
    const char* what;
    std::vector<fakev4l2::CameraSetup> cameras;
    std::vector<const char*> extra_files;            // files that are not cameras
    std::vector<std::pair<const char*, const char*>> expected;  // node, name
};

TEST_F(Uvcgrab, ListsCaptureCamerasInNodeOrder) {
    // With capture false, the node reports META_CAPTURE and is not listed.
    auto meta = camera("video1", "Cam Metadata");
    meta.capture = false;
    // video10 comes after video2, so nodes sort by number, not by text. In the excluded-cards
    // case, the two longer names are left out whatever their case, while the single word alone is
    // listed. The 32-character card arrives from QUERYCAP without a terminator.
    const ListingCase cases[] = {
        {"no camera", {}, {}, {}},
        {"one camera", {camera("video0", "HD Webcam")}, {}, {{"video0", "HD Webcam"}}},
        {"two cameras", {camera("video2", "Second"), camera("video0", "First")}, {},
         {{"video0", "First"}, {"video2", "Second"}}},
        {"numeric order", {camera("video10", "Ten"), camera("video2", "Two")}, {}, {{"video2", "Two"}, {"video10", "Ten"}}},
        {"metadata node left out", {camera("video0", "Cam"), meta}, {}, {{"video0", "Cam"}}},
        {"excluded cards in any case",
         {camera("video0", "Blackmagic WDM Capture"), camera("video1", "BLACKMAGIC wdm"), camera("video2", "Blackmagic")},
         {},
         {{"video2", "Blackmagic"}}},
        {"other files ignored", {camera("video0", "Cam")}, {"video", "videoX", "media0", "video3"},
         {{"video0", "Cam"}}},
        {"card of 32 bytes without terminator", {camera("video0", std::string(32, 'C'))}, {},
         {{"video0", "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC"}}},
    };
    for (const ListingCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty folder.
        fakev4l2::Reset(folder_);
        for (const auto& setup : c.cameras) fakev4l2::AddCamera(setup);
        for (const char* f : c.extra_files) {
            FILE* file = std::fopen((folder_ + "/" + f).c_str(), "w");
            ASSERT_NE(file, nullptr);
            std::fclose(file);
        }
        KorvVideoIoDeviceIterator* it = Iterator();
        ASSERT_NE(it, nullptr);
        ASSERT_EQ(it->GetCount(), static_cast<int>(c.expected.size()));
        for (size_t i = 0; i < c.expected.size(); ++i) {
            KorvVideoIoDevice* d = it->GetDevice(static_cast<int>(i));
            ASSERT_NE(d, nullptr);
            EXPECT_STREQ(d->GetName(), c.expected[i].second);
            // A device's id is "USB:" followed by its node path.
            EXPECT_EQ(std::string(d->GetId()), "USB:" + fakev4l2::Path(c.expected[i].first));
        }
        // Listing opens and closes every node.
        for (const auto& setup : c.cameras) EXPECT_EQ(fakev4l2::OpenHandles(setup.node), 0);
        // Released so the next case lists again instead of getting this iterator back.
        library().release();
    }
}

TEST_F(Uvcgrab, SecondCallReturnsTheSameIteratorWithoutListingAgain) {
    fakev4l2::AddCamera(camera("video0", "A"));
    KorvVideoIoDeviceIterator* first = Iterator();
    fakev4l2::AddCamera(camera("video1", "B"));
    // video1 was added after the first listing, so the same iterator still has one device.
    EXPECT_EQ(Iterator(), first);
    EXPECT_EQ(first->GetCount(), 1);
    library().release();
    library().release();  // nothing left to release
    KorvVideoIoDeviceIterator* again = Iterator();
    // After the release, the next call lists afresh and finds both cameras.
    EXPECT_EQ(again->GetCount(), 2);
}

TEST_F(Uvcgrab, WithoutTheHostSuitesTheListStaysEmpty) {
    fakev4l2::AddCamera(camera("video0", "Cam"));
    struct Case {
        const char* what;
        KpxGetSuite lookup;
    } cases[] = {{"no lookup", nullptr}, {"no MultiProc suite", suites_without_multiproc}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set on the loaded record before Iterator lists.
        library().info->get_suite = c.lookup;
        EXPECT_EQ(Iterator()->GetCount(), 0);
        library().release();
        // Nothing was started, so nothing is stopped.
        EXPECT_FALSE(messages_.HasText("Stopping"));
    }
}

TEST_F(Uvcgrab, DeviceChangeClientLivesWithTheIterator) {
    // The host's count of registered device-change clients before the iterator exists.
    const int before = kr_wm_device_change_client_count();
    Iterator();
    // Making the iterator registers exactly one client, and its release removes it.
    EXPECT_EQ(kr_wm_device_change_client_count(), before + 1);
    library().release();
    EXPECT_EQ(kr_wm_device_change_client_count(), before);
    // The release also logs the fixed stop message at info level.
    EXPECT_TRUE(messages_.Has(KR_MSG_INFO, "USB Video IO: Stopping Microsoft Windows Media Foundation..."));
}

// A message being delivered when the iterator is released: the release
// waits for it, and the arrival it brings is either listed before the list
// is emptied or dropped; nothing is left registered.
TEST_F(Uvcgrab, ReleaseWhileAMessageIsBeingDelivered) {
    // entered tells the test that the delivery thread is inside OnDeviceEvent; go keeps it there
    // until the test lets it continue.
    struct HoldingListener final : KorvVideoIoListener {
        std::promise<void> entered;
        std::shared_future<void> go;
        bool OnDeviceEvent(int, KorvVideoIoDevice*) override {
            entered.set_value();
            go.wait();
            return true;
        }
    };
    const int before = kr_wm_device_change_client_count();
    fakev4l2::AddCamera(camera("video0", "First"));
    KorvVideoIoDeviceIterator* it = Iterator();
    std::promise<void> go;
    HoldingListener listener;
    listener.go = go.get_future().share();
    ASSERT_TRUE(it->SetListener(&listener));
    fakev4l2::AddCamera(camera("video1", "Second"));
    const std::string path = fakev4l2::Path("video1");

    // The arrival of video1 is posted on its own thread and blocks inside the listener.
    std::thread delivery([&] { post(KR_DBT_DEVICEARRIVAL, path); });
    listener.entered.get_future().wait();
    // The release starts while the callback is still held.
    std::thread release([&] { library().release(); });
    // Let go only after the release thread has started, so the release overlaps the delivery.
    go.set_value();
    delivery.join();
    release.join();
    EXPECT_EQ(kr_wm_device_change_client_count(), before);
    // With no client left, the arrival goes unanswered.
    EXPECT_FALSE(post(KR_DBT_DEVICEARRIVAL, path));
}

// ---------------------------------------------------------------------------
// Capture
// ---------------------------------------------------------------------------

struct FormatCase {
    // code and row_size are the frame's expected pixel format code and bytes per row; expect
    // computes the frame's exact bytes.
    const char* what;
    fakev4l2::CameraSetup setup;
    int code;
    int row_size;
    // The frame's bytes from the camera's bytes.
    std::vector<uint8_t> (*expect)(const std::vector<uint8_t>& in, const fakev4l2::CameraSetup& s);
};

std::vector<uint8_t> unchanged(const std::vector<uint8_t>& in, const fakev4l2::CameraSetup&) { return in; }

// Swaps each byte pair, so 1 2 3 4 becomes 2 1 4 3; an odd last byte stays zero.
std::vector<uint8_t> pairs_swapped(const std::vector<uint8_t>& in, const fakev4l2::CameraSetup&) {
    std::vector<uint8_t> out(in.size());
    for (size_t i = 0; i + 1 < in.size(); i += 2) {
        out[i] = in[i + 1];
        out[i + 1] = in[i];
    }
    return out;
}

// One grey byte v becomes the four bytes v v v 255.
std::vector<uint8_t> grey_to_rgba(const std::vector<uint8_t>& in, const fakev4l2::CameraSetup&) {
    std::vector<uint8_t> out;
    for (uint8_t v : in) out.insert(out.end(), {v, v, v, 255});
    return out;
}

// Rows `stride` bytes apart; b0 b1 b2 -> b2 b1 b0 255.
std::vector<uint8_t> bgr_to_rgba(const std::vector<uint8_t>& in, const fakev4l2::CameraSetup& s) {
    // Padding at a row's end is skipped: 5 pixels with stride 24 read bytes 0 to 14 of each row
    // and leave 15 to 23.
    const size_t stride = s.stride ? static_cast<size_t>(s.stride) : static_cast<size_t>(s.width) * 3;
    std::vector<uint8_t> out;
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            const uint8_t* p = &in[y * stride + x * 3];
            out.insert(out.end(), {p[2], p[1], p[0], 255});
        }
    return out;
}

// Bytes the camera sends for one frame: NV12 8x4 is 48, grey 5x3 is 15, BGR24 5x3 with stride 24
// is 72, and YUYV or UYVY take 2 per pixel.
size_t frame_bytes(const fakev4l2::CameraSetup& s) {
    const size_t w = static_cast<size_t>(s.width), h = static_cast<size_t>(s.height);
    switch (s.fourcc) {
    case V4L2_PIX_FMT_NV12:
        return w * h * 3 / 2;
    case V4L2_PIX_FMT_GREY:
        return w * h;
    case V4L2_PIX_FMT_BGR24:
        return (s.stride ? static_cast<size_t>(s.stride) : w * 3) * h;
    default:
        return w * h * 2;
    }
}

TEST_F(Uvcgrab, FramesReachTheSinkWithSizeFormatAndPixels) {
    // 1280 pixels of 2 bytes give the 2560-byte rows expected.
    auto yuy2_hd = camera("video0", "HD", V4L2_PIX_FMT_YUYV, 1280, 720);
    auto bgr_padded = camera("video0", "Padded", V4L2_PIX_FMT_BGR24, 5, 3);
    // 9 padding bytes follow each row's 15 pixel bytes; the frame still has 5 pixels of 4 bytes,
    // 20 per row.
    bgr_padded.stride = 5 * 3 + 9;
    auto rate_ntsc = camera("video0", "NTSC", V4L2_PIX_FMT_UYVY, 6, 2);
    // 30000/1001 frames a second, about 29.97, checked against GetFrameRate below.
    rate_ntsc.rate_numerator = 30000;
    rate_ntsc.rate_denominator = 1001;
    auto read_only = camera("video0", "Read", V4L2_PIX_FMT_UYVY, 4, 2);
    // Streaming off and read() on: the frame goes through read() and pending_reads.
    read_only.streaming = false;
    read_only.readwrite = true;
    // NV12 keeps its layout: 8 pixels wide gives 12 bytes a row over 4 rows, the camera's 48
    // bytes. Grey and RGB24 come out at 4 bytes a pixel.
    const FormatCase cases[] = {
        {"YUY2 1280x720", yuy2_hd, 1, 2560, pairs_swapped},
        {"NV12", camera("video0", "NV", V4L2_PIX_FMT_NV12, 8, 4), 10, 12, unchanged},
        {"UYVY", camera("video0", "UY", V4L2_PIX_FMT_UYVY, 6, 3), 1, 12, unchanged},
        {"grey", camera("video0", "Grey", V4L2_PIX_FMT_GREY, 5, 3), 3, 20, grey_to_rgba},
        {"RGB24", camera("video0", "RGB", V4L2_PIX_FMT_BGR24, 4, 2), 3, 16, bgr_to_rgba},
        {"RGB24 with padded rows", bgr_padded, 3, 20, bgr_to_rgba},
        {"fractional rate", rate_ntsc, 1, 12, unchanged},
        {"read() without streaming", read_only, 1, 8, unchanged},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.what);
        fakev4l2::Reset(folder_);
        fakev4l2::AddCamera(c.setup);
        KorvVideoIoDevice* d = Iterator()->GetDevice(0);
        ASSERT_NE(d, nullptr);
        Sink sink;
        EXPECT_TRUE(d->SetFrameSink(&sink));
        const KorvVideoIoSettings s = settings();
        ASSERT_TRUE(d->Start(&s)) << messages_.All();
        // The input is exactly one frame of the camera's format.
        const std::vector<uint8_t> in = pattern(frame_bytes(c.setup), 3);
        Push("video0", in);
        ASSERT_TRUE(sink.WaitFor(1)) << messages_.All();
        KorvVideoIoFrame* f = sink.At(0);
        EXPECT_EQ(f->GetWidth(), c.setup.width);
        EXPECT_EQ(f->GetHeight(), c.setup.height);
        EXPECT_EQ(f->GetPixelFormat(), c.code);
        // The data holds row_size bytes for each of the height rows.
        EXPECT_EQ(f->GetDataSize(), static_cast<int64_t>(c.row_size) * c.setup.height);
        EXPECT_DOUBLE_EQ(f->GetFrameRate(),
                         static_cast<double>(c.setup.rate_numerator) / static_cast<double>(c.setup.rate_denominator));
        EXPECT_EQ(f->GetExtraDataA(), nullptr);
        EXPECT_EQ(f->GetExtraDataB(), nullptr);
        EXPECT_EQ(f->GetAudioData(), nullptr);
        int rate = -1, bits = -1, ch = -1, fourth = -1;
        EXPECT_FALSE(f->GetAudioFormat(&rate, &bits, &ch, &fourth));
        const std::vector<uint8_t> want = c.expect(in, c.setup);
        ASSERT_EQ(want.size(), static_cast<size_t>(f->GetDataSize()));
        ASSERT_NE(f->GetData(), nullptr);
        EXPECT_EQ(std::memcmp(f->GetData(), want.data(), want.size()), 0);
        d->ReleaseFrame(f);
        EXPECT_TRUE(d->Stop());
        EXPECT_EQ(messages_.Count(KR_MSG_ERROR), 0) << messages_.All();
        // Stop closes the node.
        EXPECT_EQ(fakev4l2::OpenHandles("video0"), 0);
        // Released so the next case lists its own camera.
        library().release();
    }
}

// Frames the kernel flags as damaged never reach the sink; they are counted
// and the count is reported when the capture ends.
TEST_F(Uvcgrab, DamagedFramesAreDroppedAndCounted) {
    Sink sink;
    // 2x2 UYVY: 8 bytes a frame.
    KorvVideoIoDevice* d = Started(camera("video0", "Cam", V4L2_PIX_FMT_UYVY, 2, 2), sink);
    ASSERT_NE(d, nullptr);
    const std::vector<uint8_t> good1 = pattern(8, 1), bad = pattern(8, 2), good2 = pattern(8, 3);
    Push("video0", good1);
    // Each Produce needs a buffer queued again, so every frame after the first waits for one.
    ASSERT_TRUE(fakev4l2::WaitReady("video0", 10000));
    ASSERT_TRUE(fakev4l2::Produce("video0", bad, true));
    ASSERT_TRUE(fakev4l2::WaitReady("video0", 10000));
    ASSERT_TRUE(fakev4l2::Produce("video0", bad, true));
    Push("video0", good2);
    ASSERT_TRUE(sink.WaitFor(2));
    // Every buffer, the damaged ones included, goes back to the driver.
    EXPECT_TRUE(fakev4l2::WaitAllQueued("video0", 10000));
    EXPECT_TRUE(d->Stop());
    ASSERT_EQ(sink.Count(), 2u);
    EXPECT_EQ(std::memcmp(sink.At(0)->GetData(), good1.data(), good1.size()), 0);
    EXPECT_EQ(std::memcmp(sink.At(1)->GetData(), good2.data(), good2.size()), 0);
    for (size_t i = 0; i < sink.Count(); ++i) d->ReleaseFrame(sink.At(i));
    // Reported once at the end, with the count of both damaged frames.
    EXPECT_TRUE(messages_.Has(KR_MSG_WARN, "USB Video IO: Damaged frames dropped: 2")) << messages_.All();
    EXPECT_EQ(messages_.Count(KR_MSG_ERROR), 0) << messages_.All();
}

TEST_F(Uvcgrab, StartWithEitherFlagClearDoesNothing) {
    fakev4l2::AddCamera(camera("video0", "Cam"));
    KorvVideoIoDevice* d = Iterator()->GetDevice(0);
    // Start still returns true but opens no node.
    for (auto s : {settings(0, 1), settings(1, 0), settings(0, 0)}) {
        EXPECT_TRUE(d->Start(&s));
        EXPECT_EQ(fakev4l2::OpenHandles("video0"), 0);
    }
}

TEST_F(Uvcgrab, AnUnconvertibleCurrentFormatIsReplacedByAListedOne) {
    // The current format is MJPEG, but YUYV is listed as well.
    auto setup = camera("video0", "Cam", V4L2_PIX_FMT_MJPEG, 4, 2);
    setup.formats = {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV};
    Sink sink;
    KorvVideoIoDevice* d = Started(setup, sink);
    ASSERT_NE(d, nullptr);
    // The library switched the format with S_FMT before streaming.
    EXPECT_EQ(fakev4l2::CurrentFourcc("video0"), static_cast<uint32_t>(V4L2_PIX_FMT_YUYV));
    // 4x2 YUYV is 16 bytes.
    Push("video0", pattern(16, 1));
    ASSERT_TRUE(sink.WaitFor(1));
    EXPECT_EQ(sink.At(0)->GetPixelFormat(), 1);
    d->ReleaseFrame(sink.At(0));
}

TEST_F(Uvcgrab, OnlyUnconvertibleFormatsDropEveryFrame) {
    Sink sink;
    KorvVideoIoDevice* d = Started(camera("video0", "Cam", V4L2_PIX_FMT_MJPEG, 4, 2), sink);
    ASSERT_NE(d, nullptr);  // the source failure does not stop Start
    EXPECT_TRUE(messages_.Has(KR_MSG_ERROR, "USB Video IO: Failed to start source: 00000016"));
    Push("video0", pattern(16, 1));
    // The frame is taken from the driver and dropped: its buffer comes back.
    ASSERT_TRUE(fakev4l2::WaitAllQueued("video0", 10000));
    d->Stop();
    // No frame reaches the sink.
    EXPECT_EQ(sink.Count(), 0u);
    EXPECT_TRUE(messages_.Has(
        KR_MSG_WARN, "USB Video IO: Unsupported media subtype. (0x47504a4d 0x0000 0x0010 0x800000aa)"))
        << messages_.All();
    EXPECT_TRUE(messages_.Has(KR_MSG_ERROR, "USB Video IO: Failed to get stream info"));
}

TEST_F(Uvcgrab, ACameraWithoutRateDeliversFramesAtRateZero) {
    auto setup = camera("video0", "Cam", V4L2_PIX_FMT_UYVY, 2, 2);
    // G_PARM then answers ENOTTY.
    setup.has_rate = false;
    Sink sink;
    KorvVideoIoDevice* d = Started(setup, sink);
    ASSERT_NE(d, nullptr);
    Push("video0", pattern(8, 1));
    ASSERT_TRUE(sink.WaitFor(1));
    // Frames still come, at rate 0 and with a warning.
    EXPECT_EQ(sink.At(0)->GetFrameRate(), 0.0);
    EXPECT_TRUE(messages_.Has(KR_MSG_WARN, "USB Video IO: Failed to get frame rate"));
    d->ReleaseFrame(sink.At(0));
}

TEST_F(Uvcgrab, StartFailures) {
    fakev4l2::AddCamera(camera("video0", "Cam"));
    // Streaming is off and readwrite keeps its default of false, so the node offers neither way to
    // capture.
    auto no_io = camera("video1", "NoIo");
    no_io.streaming = false;
    fakev4l2::AddCamera(no_io);
    KorvVideoIoDeviceIterator* it = Iterator();
    // Both nodes are listed whatever way they capture.
    ASSERT_EQ(it->GetCount(), 2);
    const auto s = settings();

    // A node that cannot stream nor be read.
    EXPECT_FALSE(it->GetDevice(1)->Start(&s));
    EXPECT_TRUE(messages_.Has(KR_MSG_ERROR, "USB Video IO: Failed to create media source reader"));

    // A node that has gone before Start.
    fakev4l2::Unplug("video0");
    // Unplugged after listing: the device is still on the list, but opening it fails.
    EXPECT_FALSE(it->GetDevice(0)->Start(&s));
    EXPECT_TRUE(messages_.Has(KR_MSG_ERROR, "USB Video IO: Failed to create media source: 00000002"))
        << messages_.All();
}

TEST_F(Uvcgrab, WithoutASinkFramesAreDropped) {
    fakev4l2::AddCamera(camera("video0", "Cam", V4L2_PIX_FMT_UYVY, 2, 2));
    KorvVideoIoDevice* d = Iterator()->GetDevice(0);
    const auto s = settings();
    ASSERT_TRUE(d->Start(&s));
    // Each of the three frames is taken from the driver and dropped, as there is no sink.
    for (int i = 0; i < 3; ++i) Push("video0", pattern(8, static_cast<uint8_t>(i)));
    ASSERT_TRUE(fakev4l2::WaitAllQueued("video0", 10000));  // the driver is done with them
    // The sink comes later and gets only what follows.
    Sink sink;
    d->SetFrameSink(&sink);
    Push("video0", pattern(8, 42));
    ASSERT_TRUE(sink.WaitFor(1));
    d->Stop();
    ASSERT_EQ(sink.Count(), 1u);
    // Byte 1 of seed 42's pattern is 49, while seeds 0 to 2 give 7, 8 and 9, so this frame is the
    // one that followed.
    EXPECT_EQ(static_cast<uint8_t*>(sink.At(0)->GetData())[1], pattern(8, 42)[1]);
    d->ReleaseFrame(sink.At(0));
}

// ---------------------------------------------------------------------------
// Reference counting
// ---------------------------------------------------------------------------

TEST_F(Uvcgrab, PixelMemoryIsFreedWhenTheLastReferenceGoes) {
    Sink sink;
    // 4x2 UYVY, 16 bytes a frame, with seeds 0, 10 and 20.
    KorvVideoIoDevice* d = Started(camera("video0", "Cam", V4L2_PIX_FMT_UYVY, 4, 2), sink);
    ASSERT_NE(d, nullptr);
    for (uint8_t i = 0; i < 3; ++i) {
        Push("video0", pattern(16, static_cast<uint8_t>(10 * i)));
        // Waiting for each frame before sending the next keeps them in order in the sink.
        ASSERT_TRUE(sink.WaitFor(i + 1u));
    }
    d->Stop();
    forget_freed();  // from here on every buffer of the three is live
    std::vector<void*> data;
    for (size_t i = 0; i < 3; ++i) data.push_back(sink.At(i)->GetData());
    for (void* p : data) {
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(freed_count(p), 0u);
    }
    // Each frame came with one reference: giving it back frees exactly its
    // buffer; the others stay readable (KorvCore unmaps a freed buffer, so a
    // read of one would fault; the frame objects themselves are checked by
    // the address sanitizer).
    d->ReleaseFrame(sink.At(1));
    EXPECT_EQ(freed_count(data[1]), 1u);
    EXPECT_EQ(freed_count(data[0]), 0u);
    EXPECT_EQ(freed_count(data[2]), 0u);
    // Byte 1 of a frame still held keeps its value.
    EXPECT_EQ(static_cast<uint8_t*>(data[0])[1], pattern(16, 0)[1]);
    EXPECT_EQ(static_cast<uint8_t*>(data[2])[1], pattern(16, 20)[1]);
    // Frames outlive the stop of their device and may go back in any order.
    d->ReleaseFrame(sink.At(2));
    d->ReleaseFrame(sink.At(0));
    EXPECT_EQ(freed_count(data[0]), 1u);
    EXPECT_EQ(freed_count(data[2]), 1u);
}

// ---------------------------------------------------------------------------
// Cameras plugged in and out
// ---------------------------------------------------------------------------

TEST_F(Uvcgrab, ArrivalOfACameraTellsTheListener) {
    fakev4l2::AddCamera(camera("video0", "First"));
    KorvVideoIoDeviceIterator* it = Iterator();
    Listener listener;
    EXPECT_TRUE(it->SetListener(&listener));

    fakev4l2::AddCamera(camera("video1", "Second"));
    const std::string path = fakev4l2::Path("video1");
    // The library lists the camera and tells the listener, and the post answers true.
    EXPECT_TRUE(post(KR_DBT_DEVICEARRIVAL, path));
    ASSERT_EQ(it->GetCount(), 2);
    EXPECT_STREQ(it->GetDevice(1)->GetName(), "Second");
    ASSERT_EQ(listener.events.size(), 1u);
    // Event 1 is the arrival, with the device's id.
    EXPECT_EQ(listener.events[0], std::make_pair(1, "USB:" + path));

    // The same camera again: one entry, no news.  The name is matched without
    // regard to case.
    EXPECT_FALSE(post(KR_DBT_DEVICEARRIVAL, path));
    // The same path in capitals matches the camera already listed.
    EXPECT_FALSE(post(KR_DBT_DEVICEARRIVAL, upper(path)));
    EXPECT_EQ(it->GetCount(), 2);
    EXPECT_EQ(listener.events.size(), 1u);

    // Excluded, unknown and foreign broadcasts change nothing.
    fakev4l2::AddCamera(camera("video2", "blackmagic WDM Capture"));
    // An excluded card is not listed.
    EXPECT_FALSE(post(KR_DBT_DEVICEARRIVAL, fakev4l2::Path("video2")));
    // A node with no camera behind it.
    EXPECT_FALSE(post(KR_DBT_DEVICEARRIVAL, fakev4l2::Path("video9")));
    fakev4l2::AddCamera(camera("video3", "Third"));
    KrGuid other = KR_DEVICE_CLASS_VIDEO_CAMERA;
    // One bit of the class identifier is flipped, so the broadcast is for another device class.
    other.data4[7] ^= 1;
    EXPECT_FALSE(post(KR_DBT_DEVICEARRIVAL, fakev4l2::Path("video3"), other));
    // A device type other than an interface.
    EXPECT_FALSE(post(KR_DBT_DEVICEARRIVAL, fakev4l2::Path("video3"), KR_DEVICE_CLASS_VIDEO_CAMERA, 3));
    // An event code the library does not act on.
    EXPECT_FALSE(post(0x0007, fakev4l2::Path("video3")));
    // No broadcast record at all.
    EXPECT_FALSE(kr_wm_post_device_change(KR_DBT_DEVICEARRIVAL, nullptr));
    EXPECT_EQ(it->GetCount(), 2);
    EXPECT_EQ(listener.events.size(), 1u);

    // Without a listener the camera is listed and the answer is false.
    it->SetListener(nullptr);
    // video3 is listed, but with no listener to tell, the post answers false.
    EXPECT_FALSE(post(KR_DBT_DEVICEARRIVAL, fakev4l2::Path("video3")));
    EXPECT_EQ(it->GetCount(), 3);
}

// Cameras plugged in and out while the host runs reach the list through
// the host's own watch on the device folder, with no message from the test.
TEST_F(Uvcgrab, CamerasPluggedInAndOutAfterStartAreFollowed) {
    // This test alone lets the host watch the device folder.
    kr_wm_watch_devices(true);
    fakev4l2::AddCamera(camera("video0", "First"));
    KorvVideoIoDeviceIterator* it = Iterator();
    ASSERT_EQ(it->GetCount(), 1);
    Listener listener;
    it->SetListener(&listener);
    // Polls every 10 ms, up to 6000 times, about a minute.
    auto count_becomes = [&](int n) {
        for (int i = 0; i < 6000 && it->GetCount() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return it->GetCount() == n;
    };
    // A copy taken under the listener's lock, since events arrive while the test runs.
    auto events = [&] {
        std::lock_guard<std::mutex> hold(listener.lock);
        return listener.events;
    };
    const std::string late = fakev4l2::Path("video4");

    fakev4l2::AddCamera(camera("video4", "Late"));
    ASSERT_TRUE(count_becomes(2));
    EXPECT_STREQ(it->GetDevice(1)->GetName(), "Late");
    EXPECT_EQ(events(), (std::vector<std::pair<int, std::string>>{{1, "USB:" + late}}));

    // A file that is no camera node, and a camera card that is never listed.
    std::fclose(std::fopen((folder_ + "/media0").c_str(), "w"));
    // Neither this excluded card nor media0 brings a listener event, as the full event list below
    // shows.
    fakev4l2::AddCamera(camera("video5", "Blackmagic WDM Capture"));

    // Unplug removes the file, and the watch takes the device off the list.
    fakev4l2::Unplug("video4");
    ASSERT_TRUE(count_becomes(1));
    EXPECT_STREQ(it->GetDevice(0)->GetName(), "First");
    fakev4l2::Unplug("video0");
    ASSERT_TRUE(count_becomes(0));
    // Removals are event 2: the late camera's first, then video0's.
    EXPECT_EQ(events(), (std::vector<std::pair<int, std::string>>{{1, "USB:" + late},
                                                                  {2, "USB:" + late},
                                                                  {2, "USB:" + fakev4l2::Path("video0")}}));

    // Plugged in again: listed again, and it streams.
    fakev4l2::AddCamera(camera("video0", "First", V4L2_PIX_FMT_UYVY, 2, 2));
    // video0 plugged in again is listed again.
    ASSERT_TRUE(count_becomes(1));
    KorvVideoIoDevice* d = it->GetDevice(0);
    Sink sink;
    // ASSERT_NO_FATAL_FAILURE stops the test if an assertion inside the helper failed.
    ASSERT_NO_FATAL_FAILURE(StreamOneFrame(d, sink, "video0", 4));
    d->ReleaseFrame(sink.At(0));
    EXPECT_TRUE(d->Stop());
    // Cleared before the listener goes out of scope.
    it->SetListener(nullptr);
}

TEST_F(Uvcgrab, RemovalAsksTheListener) {
    fakev4l2::AddCamera(camera("video0", "A"));
    fakev4l2::AddCamera(camera("video1", "B"));
    fakev4l2::AddCamera(camera("video2", "C"));
    KorvVideoIoDeviceIterator* it = Iterator();
    ASSERT_EQ(it->GetCount(), 3);
    Listener listener;
    it->SetListener(&listener);
    const std::string b = fakev4l2::Path("video1");

    // The listener allows the removal query; the device stays listed.
    EXPECT_TRUE(post(KR_DBT_DEVICEQUERYREMOVE, b));
    // A failed removal query is answered false.
    EXPECT_FALSE(post(KR_DBT_DEVICEQUERYREMOVEFAILED, b));

    listener.allow_removal = false;
    // A refused removal leaves the device listed.
    EXPECT_FALSE(post(KR_DBT_DEVICEREMOVECOMPLETE, b));
    EXPECT_EQ(it->GetCount(), 3);

    listener.allow_removal = true;
    // The name in capitals still matches, and the device goes.
    EXPECT_TRUE(post(KR_DBT_DEVICEREMOVEPENDING, upper(b)));
    ASSERT_EQ(it->GetCount(), 2);
    EXPECT_STREQ(it->GetDevice(0)->GetName(), "A");
    EXPECT_STREQ(it->GetDevice(1)->GetName(), "C");  // later entries move up
    // By now the listener has seen two events, and the second is the removal of b.
    ASSERT_EQ(listener.events.size(), 2u);
    EXPECT_EQ(listener.events[1], std::make_pair(2, "USB:" + b));
    EXPECT_FALSE(post(KR_DBT_DEVICEREMOVECOMPLETE, b));  // gone already

    it->SetListener(nullptr);
    // Without a listener the removal goes through, and the post answers true.
    EXPECT_TRUE(post(KR_DBT_DEVICEREMOVECOMPLETE, fakev4l2::Path("video0")));
    EXPECT_EQ(it->GetCount(), 1);
}

TEST_F(Uvcgrab, ACameraUnpluggedWhileCapturing) {
    fakev4l2::AddCamera(camera("video0", "Cam", V4L2_PIX_FMT_UYVY, 2, 2));
    KorvVideoIoDeviceIterator* it = Iterator();
    Listener listener;
    it->SetListener(&listener);
    KorvVideoIoDevice* d = it->GetDevice(0);
    Sink sink;
    ASSERT_NO_FATAL_FAILURE(StreamOneFrame(d, sink, "video0", 5));
    d->ReleaseFrame(sink.At(0));

    // The kernel fails the next read; the capture loop ends and reports it.
    fakev4l2::Unplug("video0");
    // Waits up to about a minute for the capture thread's error.
    for (int i = 0; i < 6000 && !messages_.HasText("Failed to read sample"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(messages_.Has(KR_MSG_ERROR, "USB Video IO: Failed to read sample: 13")) << messages_.All();

    // The removal message takes the device off the list; deleting it stops
    // it and closes the node.
    EXPECT_TRUE(post(KR_DBT_DEVICEREMOVECOMPLETE, fakev4l2::Path("video0")));
    // The removal takes the device off the list.
    EXPECT_EQ(it->GetCount(), 0);
    EXPECT_EQ(fakev4l2::OpenHandles("video0"), 0);
    EXPECT_FALSE(messages_.HasText("did not stop"));
}

// ---------------------------------------------------------------------------
// Stop and release
// ---------------------------------------------------------------------------

TEST_F(Uvcgrab, StopEndsTheCaptureThreadAndStartWorksAgain) {
    fakev4l2::AddCamera(camera("video0", "Cam", V4L2_PIX_FMT_UYVY, 2, 2));
    KorvVideoIoDevice* d = Iterator()->GetDevice(0);
    Sink sink;
    d->SetFrameSink(&sink);
    const auto s = settings();
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(d->Start(&s));
        // A second Start on a running device returns true and opens no second handle.
        EXPECT_TRUE(d->Start(&s));  // already running: no second thread
        EXPECT_EQ(fakev4l2::OpenHandles("video0"), 1);
        Push("video0", pattern(8, static_cast<uint8_t>(round)));
        ASSERT_TRUE(sink.WaitFor(static_cast<size_t>(round) + 1));
        EXPECT_TRUE(d->Stop());
        // Stop ends streaming and closes the node.
        EXPECT_FALSE(fakev4l2::Streaming("video0"));
        EXPECT_EQ(fakev4l2::OpenHandles("video0"), 0);
        EXPECT_TRUE(d->Stop());  // stopping a stopped device is harmless
    }
    // The frames of all three rounds are released after the device stops.
    for (size_t i = 0; i < sink.Count(); ++i) d->ReleaseFrame(sink.At(i));
    EXPECT_FALSE(messages_.HasText("did not stop"));
}

TEST_F(Uvcgrab, ReleasingTheIteratorStopsEveryCapture) {
    fakev4l2::AddCamera(camera("video0", "A", V4L2_PIX_FMT_UYVY, 2, 2));
    fakev4l2::AddCamera(camera("video1", "B", V4L2_PIX_FMT_UYVY, 2, 2));
    KorvVideoIoDeviceIterator* it = Iterator();
    const auto s = settings();
    ASSERT_TRUE(it->GetDevice(0)->Start(&s));
    ASSERT_TRUE(it->GetDevice(1)->Start(&s));
    // Both captures stream with a buffer queued before the release.
    ASSERT_TRUE(fakev4l2::WaitReady("video0", 10000));
    ASSERT_TRUE(fakev4l2::WaitReady("video1", 10000));
    // The release stops both captures and closes both nodes.
    library().release();
    EXPECT_EQ(fakev4l2::OpenHandles("video0"), 0);
    EXPECT_EQ(fakev4l2::OpenHandles("video1"), 0);
    EXPECT_FALSE(messages_.HasText("did not stop"));
}

// Frames flow from the capture thread while the host changes the sink,
// gives frames back and finally stops: the sink lock and the frame counts
// are shared between the two sides.
TEST_F(Uvcgrab, SinkChangesWhileFramesFlow) {
    // 16x8 UYVY: 256 bytes a frame, the size the producer sends.
    fakev4l2::AddCamera(camera("video0", "Cam", V4L2_PIX_FMT_UYVY, 16, 8));
    KorvVideoIoDevice* d = Iterator()->GetDevice(0);
    Sink a, b;
    d->SetFrameSink(&a);
    const auto s = settings();
    ASSERT_TRUE(d->Start(&s));
    std::atomic<bool> done{false};
    // Feeds a frame whenever a buffer is queued, polling in 20 ms steps until done.
    std::thread producer([&] {
        while (!done.load()) {
            if (fakev4l2::WaitReady("video0", 20)) fakev4l2::Produce("video0", pattern(256, 9));
        }
    });
    for (int i = 0; i < 200; ++i) {
        // Every third step takes the sink away; the others go to a on odd steps and b on even
        // ones: i = 1 gives a, 2 gives b, 3 none, 4 b.
        d->SetFrameSink(i % 3 == 0 ? nullptr : (i % 2 ? &a : &b));
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    d->SetFrameSink(&a);
    const size_t have = a.Count();
    // One more frame into a after the switching. The result is not checked, so a timeout only
    // shortens the test.
    a.WaitFor(have + 1);
    // Stop comes before the producer ends, so the capture ends while frames may still be coming.
    d->Stop();
    done.store(true);
    producer.join();
    for (Sink* sink : {&a, &b})
        for (size_t i = 0; i < sink->Count(); ++i) {
            KorvVideoIoFrame* f = sink->At(i);
            // Byte 1 of every frame matches the pattern, whichever sink got it.
            EXPECT_EQ(static_cast<uint8_t*>(f->GetData())[1], pattern(256, 9)[1]);
            d->ReleaseFrame(f);
        }
    // At least one frame reached a sink.
    EXPECT_GT(a.Count() + b.Count(), 0u);
}

}  // namespace
