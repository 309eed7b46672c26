// Uvcgrab: USB video cameras as video-input devices of the host.
//
// The host gets the device iterator from GetKorvVideoIoDeviceIterator, starts
// devices and receives their frames through its frame sink; the iterator
// follows cameras being plugged in and out through the host's device-change
// messages.  The kernel side lives in v4l2_transport.cpp.
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "korvcore/korvcore.h"
#include "korvcore/kr_vector.h"
#include "kpx/kpx.h"
#include "kpx/videoio.h"
#include "pixels.h"
#include "v4l2_transport.h"

extern "C" {
KPX_RECORD KpxInformation KPX_Info = {
    "Video IO",                                // category
    "USB Video IO",                            // name
    "Video IO driver",                         // description
    "Korvane Inc",                             // vendor
    "Copyright Korvane Inc. All rights reserved.",  // rights notice
    "UVC_GRAB",                                // plugin id
    1,                                         // version major
    0,                                         // version minor
    64,                                        // flags
    0,
    "",                                        // file filter
    0,                                         // min inputs
    0,                                         // max inputs
    "",                                        // input names
    KPX_INTERFACE_VERSION,
    0,
    nullptr,                                   // get_suite (host)
    nullptr,                                   // node (host)
    nullptr,                                   // instance
    nullptr,                                   // reserved
    KPX_TYPE_VIDEO_IO,
    0,
    "",                                        // group id
};
}

namespace {

// How long one wait for a frame lasts; the capture thread looks at its stop
// flag at least this often.
constexpr int kReadWaitMs = 50;
// How long Stop waits for the capture thread.
constexpr int64_t kJoinMs = 30000;

// Cameras whose driver offers its own capture path are never listed.
constexpr char kExcludedPrefix[] = "Blackmagic WDM";

bool excluded(const std::string& friendly_name) {
    return strncasecmp(friendly_name.c_str(), kExcludedPrefix, sizeof kExcludedPrefix - 1) == 0;
}

KpxLogSuite* g_log = nullptr;
void* g_multiproc = nullptr;

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------

class InputVideoFrame final : public KorvVideoIoFrame {
public:
    InputVideoFrame(int width, int height, double rate, int row_size, int code)
        : width_(width), height_(height), frame_rate_(rate), row_size_(row_size), code_(code),
          lock_(mp_new_mutex(0, 0)) {}
    ~InputVideoFrame() = default;

    void* GetData() override { return pixels_; }
    int64_t GetDataSize() override { return static_cast<int64_t>(row_size_) * height_; }
    int GetWidth() override { return width_; }
    int GetHeight() override { return height_; }
    double GetFrameRate() override { return frame_rate_; }
    int GetPixelFormat() override { return code_; }
    int Slot06() override { return 0; }
    bool Slot07() override { return false; }
    int Slot08() override { return 0; }
    int Slot09() override { return 0; }
    void* GetExtraDataA() override { return second_; }
    void* GetExtraDataB() override { return third_; }
    void* GetAudioData() override { return audio_; }
    bool GetAudioFormat(int* rate, int* bits, int* channels, int* fourth) override {
        if (!audio_) return false;
        if (rate) *rate = audio_rate_;
        if (bits) *bits = 16;
        if (channels) *channels = audio_channels_;
        if (fourth) *fourth = 0;
        return true;
    }
    int Slot14() override { return 0; }
    bool Slot15() override { return false; }

    // Gives the frame a pixel buffer of row size times height; false when
    // none could be had (the frame then goes out without pixels).
    bool AllocatePixels() {
        const size_t size = static_cast<size_t>(row_size_) * static_cast<size_t>(height_);
        pixels_ = static_cast<uint8_t*>(mem_alloc_locked_buffer(size, 0));
        if (pixels_) pixel_size_ = size;
        return pixels_ != nullptr;
    }
    uint8_t* pixels() { return pixels_; }
    size_t pixel_size() const { return pixel_size_; }

    void AddReference() {
        mp_get_mutex(lock_);
        ++references_;
        mp_release_mutex(lock_);
    }
    // Drops one reference; at the last one frees the buffers and the frame.
    void DropReference() {
        mp_get_mutex(lock_);
        const int left = --references_;
        mp_release_mutex(lock_);
        if (left > 0) return;
        mem_free_locked_buffer(pixels_);
        pixels_ = nullptr;
        if (second_) mem_free_locked_buffer(second_);
        second_ = nullptr;
        mp_delete_mutex(lock_);
        delete this;
    }

private:
    int width_;
    int height_;
    double frame_rate_;
    int row_size_;
    int code_;
    uint8_t* pixels_ = nullptr;
    size_t pixel_size_ = 0;
    int references_ = 0;
    mp_mutex lock_;
    void* second_ = nullptr;
    void* third_ = nullptr;
    int audio_channels_ = 0;
    void* audio_ = nullptr;
    int audio_rate_ = 0;
};

// ---------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------

class USBVideoIoDevice final : public KorvVideoIoDevice {
public:
    explicit USBVideoIoDevice(const uvc::CaptureNode& node)
        : name_(node.card), id_("USB:" + node.path), link_(node.path), lock_(mp_new_mutex(0, 0)) {}

    ~USBVideoIoDevice() {
        StopCapture(true);
        mp_delete_mutex(lock_);
    }
    void* DeletingDestructor(unsigned int flags) override {
        this->~USBVideoIoDevice();
        if (flags & 1) ::operator delete(static_cast<void*>(this));
        return this;
    }

    const char* GetName() override { return name_.c_str(); }
    const char* GetId() override { return id_.c_str(); }
    int64_t Slot02() override { return 0; }
    int Slot03() override { return -1; }
    bool Slot04() override { return false; }
    int64_t Slot05() override { return 0; }
    int Slot06() override { return -1; }
    bool Slot07() override { return false; }
    bool Slot08() override { return false; }
    int64_t Slot09() override { return 0; }
    int64_t Slot10() override { return 0; }
    bool Slot11() override { return false; }
    int64_t Slot12() override { return 0; }
    int64_t Slot13() override { return 0; }
    bool Slot14() override { return false; }
    int GetInputCount() override { return 1; }
    bool GetChannelCount(int, int* count) override {
        if (count) *count = 1;
        return true;
    }
    int64_t Slot17() override { return 0; }
    int64_t Slot18() override { return 0; }
    bool Slot19() override { return false; }

    bool Start(const KorvVideoIoSettings* settings) override {
        if (!settings || settings->capture_on == 0 || settings->video_on == 0) return true;
        if (!source_) {
            int error = 0;
            source_ = uvc::Stream::Open(link_, &error);
            if (!source_) {
                msgerror("USB Video IO: Failed to create media source: %08x", static_cast<unsigned>(error));
                return false;
            }
            const int r = source_->Configure();
            if (r != 0) msgerror("USB Video IO: Failed to start source: %08x", static_cast<unsigned>(r));
        }
        if (!source_->Streaming()) {
            if (source_->Begin() != 0) {
                msgerror("USB Video IO: Failed to create media source reader");
                return false;
            }
        }
        if (thread_ == -1) {
            stop_.store(false);
            const int id = mp_start_thread("USB Capture", CaptureEntry, this);
            if (id < 0) {
                msgerror("USB Video IO: Failed to start capture thread");
                return false;
            }
            thread_ = id;
        }
        return true;
    }

    bool Stop() override {
        StopCapture(false);
        return true;
    }

    bool SetFrameSink(KorvVideoIoFrameSink* sink) override {
        mp_get_mutex(lock_);
        sink_ = sink;
        mp_release_mutex(lock_);
        return true;
    }

    void ReleaseFrame(KorvVideoIoFrame* frame) override {
        if (!frame) return;
        static_cast<InputVideoFrame*>(frame)->DropReference();
    }

    bool Slot24() override { return false; }
    bool Slot25() override { return false; }
    bool Slot26() override { return false; }
    bool Slot27() override { return false; }
    bool Slot28() override { return false; }
    int64_t Slot29() override { return 0; }
    bool Slot30() override { return false; }
    bool Slot31() override { return false; }

    bool GetVersionText(char* buffer, int size) override {
        if (buffer && size > 0) {
            std::snprintf(buffer, static_cast<size_t>(size), "Microsoft Windows Media Foundation SDK %d, API %d", 2,
                          112);
            buffer[size - 1] = '\0';
        }
        return true;
    }
    void Idle() override {}
    bool Slot34() override { return false; }
    bool Slot35() override { return false; }

    const std::string& link() const { return link_; }

private:
    // Ends the capture thread and closes the node.  A thread that does not
    // end within the wait is reported; Stop then leaves the node open (the
    // thread still reads it) and a later Stop waits again, while the
    // destructor keeps waiting, since the thread uses this object.
    void StopCapture(bool must_end) {
        if (thread_ != -1) {
            stop_.store(true);
            for (;;) {
                const int r = mp_join_thread(thread_, kJoinMs);
                if (r != MP_JOIN_TIMEOUT) break;
                msgerror("USB Video IO: Capture thread of %s did not stop within %d ms", id_.c_str(),
                         static_cast<int>(kJoinMs));
                if (!must_end) return;
            }
            thread_ = -1;
            stop_.store(false);
        }
        if (source_) source_->End();  // the reader
        source_.reset();              // the source
    }

    static int CaptureEntry(void* self) {
        static_cast<USBVideoIoDevice*>(self)->CaptureLoop();
        return 0;
    }

    // Reads the node's current format into type_; false (type unset) on
    // failure.
    bool ReadMediaType() {
        type_set_ = false;
        uvc::MediaType t;
        switch (source_->GetType(&t)) {
        case uvc::TypeResult::NoType:
            msgerror("USB Video IO: Failed to get media type");
            return false;
        case uvc::TypeResult::NotVideo:
            msgerror("USB Video IO: Media type is not video");
            return false;
        default:
            break;
        }
        if (!uvc::Supported(t.fourcc)) {
            // The format as the subtype it stands for: the four-character
            // code, then the fixed rest of a format subtype.
            msgwarn("USB Video IO: Unsupported media subtype. (0x%08x 0x%04x 0x%04x 0x%02x%02x%02x%02x)", t.fourcc,
                    0x0000u, 0x0010u, 0x80u, 0x00u, 0x00u, 0xAAu);
            return false;
        }
        if (t.width <= 0 || t.height <= 0) {
            msgerror("USB Video IO: Failed to get frame size");
            return false;
        }
        rate_ = 0.0;
        if (!t.has_rate)
            msgwarn("USB Video IO: Failed to get frame rate");
        else if (t.rate_denominator != 0)
            rate_ = static_cast<double>(t.rate_numerator) / static_cast<double>(t.rate_denominator);
        type_ = t;
        type_set_ = true;
        return true;
    }

    void CaptureLoop() {
        if (!ReadMediaType()) msgerror("USB Video IO: Failed to get stream info");
        if (stop_.load()) return;
        const unsigned damaged_before = source_->damaged();
        for (;;) {
            uvc::Sample sample;
            const uvc::ReadResult r = source_->Read(kReadWaitMs, &sample);
            if (r == uvc::ReadResult::Failed) {
                msgerror("USB Video IO: Failed to read sample: %x", static_cast<unsigned>(source_->error()));
                break;
            }
            if (stop_.load()) {
                if (r == uvc::ReadResult::Sample) source_->Return(sample);
                break;
            }
            if (r == uvc::ReadResult::Fatal) {
                msgerror("USB Video IO: Fatal error when reading sample: %x", 0u);
                break;
            }
            if (r == uvc::ReadResult::Sample) {
                if (type_set_) Deliver(sample);
                source_->Return(sample);
            }
            if (stop_.load()) break;
        }
        // Frames the kernel flagged as corrupted were dropped, not shown.
        if (source_->damaged() != damaged_before)
            msgwarn("USB Video IO: Damaged frames dropped: %u", source_->damaged() - damaged_before);
    }

    void Deliver(const uvc::Sample& sample) {
        mp_get_mutex(lock_);
        if (sink_) {
            const uvc::PixelLayout layout = uvc::LayoutFor(type_.fourcc, type_.width);
            InputVideoFrame* frame = new (std::nothrow)
                InputVideoFrame(type_.width, type_.height, rate_, layout.row_size, layout.code);
            if (frame) {
                if (frame->AllocatePixels())
                    uvc::ConvertFrame(type_.fourcc, sample.data, sample.size, type_.width, type_.height,
                                      type_.stride, frame->pixels(), frame->pixel_size());
                frame->AddReference();
                sink_->OnFrame(frame);
            }
        }
        mp_release_mutex(lock_);
    }

    std::unique_ptr<uvc::Stream> source_;  // the open node: media source, and its reader once streaming
    std::string name_;
    std::string id_;
    std::string link_;
    KorvVideoIoFrameSink* sink_ = nullptr;
    mp_mutex lock_;
    int thread_ = -1;
    std::atomic<bool> stop_{false};
    // Owned by the capture thread while it runs.
    uvc::MediaType type_;
    bool type_set_ = false;
    double rate_ = 0.0;
};

// ---------------------------------------------------------------------------
// The iterator
// ---------------------------------------------------------------------------

class USBVideoIoDeviceIterator final : public KorvVideoIoDeviceIterator, public KrWmDeviceChangeClient {
public:
    USBVideoIoDeviceIterator() : lock_(mp_new_mutex(0, 0)) {
        KpxGetSuite get_suite = KPX_Info.get_suite;
        if (!get_suite) return;
        g_log = static_cast<KpxLogSuite*>(get_suite("Log"));
        if (!g_log) return;
        g_multiproc = get_suite("MultiProc");
        if (!g_multiproc) return;
        // Video4Linux2 needs no start-up of its own (see PLATFORM.md).
        started_ = true;
        ListDevices();
    }

    // The list lock outlives the destructor: DeletingDestructor deletes it.
    ~USBVideoIoDeviceIterator() {
        if (started_ && g_log && g_log->Info)
            g_log->Info("USB Video IO: Stopping Microsoft Windows Media Foundation...");
        mp_get_mutex(lock_);
        closing_ = true;
        for (USBVideoIoDevice* d : devices_) delete d;
        devices_.clear();
        mp_release_mutex(lock_);
    }

    // The deleting destructor of the device-change side, the way the
    // iterator is deleted (ReleaseKorvVideoIoDeviceIterator).  The base's
    // destructor unregisters the object, waiting for a message being
    // delivered; until then a message may still reach OnDeviceChange, which
    // takes the list lock and finds the list closed.  So the lock is deleted
    // only once the whole object is destroyed.
    void* DeletingDestructor(unsigned int flags) override {
        const mp_mutex lock = lock_;
        this->~USBVideoIoDeviceIterator();
        mp_delete_mutex(lock);
        if (flags & 1) ::operator delete(static_cast<void*>(this));
        return this;
    }

    bool Slot00() override { return false; }

    int GetCount() override {
        mp_get_mutex(lock_);
        const int n = static_cast<int>(devices_.count());
        mp_release_mutex(lock_);
        return n;
    }

    KorvVideoIoDevice* GetDevice(int index) override {
        mp_get_mutex(lock_);
        KorvVideoIoDevice* d = index >= 0 && static_cast<uint32_t>(index) < devices_.count()
                                   ? devices_[static_cast<uint32_t>(index)]
                                   : nullptr;
        mp_release_mutex(lock_);
        return d;
    }

    bool SetListener(KorvVideoIoListener* listener) override {
        mp_get_mutex(lock_);
        listener_ = listener;
        mp_release_mutex(lock_);
        return true;
    }

    bool Slot04() override { return false; }

    bool OnDeviceChange(uint32_t event, const KrDevBroadcast* header) override {
        if (event != KR_DBT_DEVICEARRIVAL && event != KR_DBT_DEVICEQUERYREMOVE &&
            event != KR_DBT_DEVICEREMOVEPENDING && event != KR_DBT_DEVICEREMOVECOMPLETE)
            return false;
        if (!header || header->device_type != KR_DBT_DEVTYP_DEVICEINTERFACE ||
            !kr_guid_equal(header->class_guid, KR_DEVICE_CLASS_VIDEO_CAMERA) || !header->name)
            return false;
        switch (event) {
        case KR_DBT_DEVICEARRIVAL:
            return Arrived(header->name);
        case KR_DBT_DEVICEQUERYREMOVE:
            return true;
        default:
            return Removed(header->name);
        }
    }

private:
    void ListDevices() {
        const std::vector<uvc::CaptureNode> nodes = uvc::ListCaptureNodes();
        mp_get_mutex(lock_);
        for (const uvc::CaptureNode& node : nodes) {
            if (excluded(node.card) || Listed("USB:" + node.path)) continue;  // an arrival may have come first
            USBVideoIoDevice* d = new (std::nothrow) USBVideoIoDevice(node);
            if (d && !devices_.push_back(d)) delete d;
        }
        mp_release_mutex(lock_);
    }

    bool Arrived(const char* link) {
        const std::vector<uvc::CaptureNode> nodes = uvc::ListCaptureNodes();
        const uvc::CaptureNode* found = nullptr;
        for (const uvc::CaptureNode& node : nodes) {
            if (strcasecmp(node.path.c_str(), link) != 0) continue;
            if (excluded(node.card)) continue;
            found = &node;
            break;
        }
        if (!found) return false;
        USBVideoIoDevice* d = new (std::nothrow) USBVideoIoDevice(*found);
        if (!d) return false;
        bool result = false;
        mp_get_mutex(lock_);
        if (closing_ || Listed(d->GetId())) {
            delete d;
        } else if (!devices_.push_back(d)) {
            delete d;
        } else if (listener_) {
            listener_->OnDeviceEvent(KORV_VIDEOIO_DEVICE_ADDED, d);
            result = true;
        }
        mp_release_mutex(lock_);
        return result;
    }

    // Whether a device with this id is listed; the list lock is held.
    bool Listed(const std::string& id) {
        for (USBVideoIoDevice* e : devices_)
            if (id == e->GetId()) return true;
        return false;
    }

    bool Removed(const char* link) {
        bool result = false;
        mp_get_mutex(lock_);
        for (uint32_t i = 0; !closing_ && i < devices_.count(); ++i) {
            USBVideoIoDevice* d = devices_[i];
            if (strcasecmp(d->GetId() + 4, link) != 0) continue;
            if (!listener_ || listener_->OnDeviceEvent(KORV_VIDEOIO_DEVICE_REMOVING, d)) {
                delete d;
                devices_.erase(i);
                result = true;
            }
            break;
        }
        mp_release_mutex(lock_);
        return result;
    }

    bool started_ = false;
    bool closing_ = false;  // set, under the list lock, when the destructor empties the list
    kr_vector<USBVideoIoDevice*> devices_;
    mp_mutex lock_;
    KorvVideoIoListener* listener_ = nullptr;
};

std::mutex g_iterator_lock;
USBVideoIoDeviceIterator* g_iterator = nullptr;

}  // namespace

KPX_EXPORT KorvVideoIoDeviceIterator* GetKorvVideoIoDeviceIterator() {
    std::lock_guard<std::mutex> hold(g_iterator_lock);
    if (!g_iterator) g_iterator = new (std::nothrow) USBVideoIoDeviceIterator();
    return g_iterator;
}

KPX_EXPORT void ReleaseKorvVideoIoDeviceIterator() {
    std::lock_guard<std::mutex> hold(g_iterator_lock);
    if (!g_iterator) return;
    KrWmDeviceChangeClient* base = g_iterator;
    g_iterator = nullptr;
    base->DeletingDestructor(1);  // reached from the device-change side
}
