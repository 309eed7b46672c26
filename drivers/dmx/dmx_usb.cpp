// DMX512 output: the adapter list and the adapters' refresh threads.
#include "dmx_usb.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "korvcore/korvcore.h"
#include "korvos/korv_ftdi.h"

namespace {

constexpr int kChannels = 512;
constexpr int kTextSize = 64;
constexpr int kStopWaitMs = 10000;

// A DMX512 receiver may take a shorter break (under 92 us) or mark after
// break (under 12 us) for noise.  Adapter calls that follow one another
// at once keep neither on a fast adapter, so each is held at least this
// long, with some room for the adapter's own timing.
constexpr std::chrono::microseconds kBreakTime{100};
constexpr std::chrono::microseconds kMarkAfterBreakTime{16};

// Sleeps until `length` has passed since `from`.
void hold_line(std::chrono::steady_clock::time_point from, std::chrono::microseconds length) {
    const auto until = from + length;
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_until(until);
}

}  // namespace

// ---------------------------------------------------------------------------
// DMX_USB_Device
// ---------------------------------------------------------------------------

DMX_USB_Device::DMX_USB_Device(const char*, const char*) {}
DMX_USB_Device::DMX_USB_Device(const DMX_USB_Device&) {}
DMX_USB_Device& DMX_USB_Device::operator=(const DMX_USB_Device&) { return *this; }
DMX_USB_Device::~DMX_USB_Device() {}
void* DMX_USB_Device::DeletingDestructor(unsigned int flags) {
    this->~DMX_USB_Device();
    if (flags & 1) ::operator delete(static_cast<void*>(this));
    return this;
}

// An adapter reached through the FTDI driver calls, opened by serial number
// while its refresh thread runs.
class DMX_USB_Device_Imp final : public DMX_USB_Device {
public:
    DMX_USB_Device_Imp(const char* serial_number, const char* description)
        : DMX_USB_Device(serial_number, description) {
        copy_text(serial_, serial_number);
        copy_text(description_, description);
    }
    ~DMX_USB_Device_Imp() {
        Stop();
        Reap();
    }
    void* DeletingDestructor(unsigned int flags) override {
        this->~DMX_USB_Device_Imp();
        if (flags & 1) ::operator delete(static_cast<void*>(this));
        return this;
    }

    const char* GetSerialNumber() override { return serial_; }
    const char* GetDescription() override { return description_; }
    int GetRefreshRate() override { return static_cast<int>(1000.0f / static_cast<float>(period_.load())); }
    int SetRefreshRate(int rate) override {
        if (rate < 1) rate = 1;
        if (rate > 40) rate = 40;
        int period = static_cast<int>(1000.0f / static_cast<float>(rate));
        period_.store(period);
        return period;
    }
    int GetUserIndex() override { return user_index_; }
    void SetUserIndex(int index) override { user_index_ = index; }
    bool IsRunning() override { return thread_id_.load() >= 0; }

    bool Start() override {
        if (IsRunning()) Stop();
        Reap();
        stop_.store(false);
        // The thread id is stored before a failing refresh thread can clear
        // it: the thread takes the same lock to do so.
        std::lock_guard<std::mutex> lock(state_lock_);
        int id = mp_start_thread("DmxUsb", &DMX_USB_Device_Imp::RefreshLoop, this);
        joinable_ = id;
        thread_id_.store(id);
        return id >= 0;
    }

    bool Stop() override {
        if (!IsRunning()) {
            Reap();  // a refresh thread that ended on an error
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(wait_lock_);
            stop_.store(true);
        }
        wake_.notify_all();
        if (mp_join_thread(joinable_, kStopWaitMs) == MP_JOIN_DONE) {
            joinable_ = -1;
            stop_.store(false);
        }
        // Otherwise the thread is still writing: the stop flag stays set and
        // the thread is joined before the adapter is started again or freed.
        thread_id_.store(-1);
        return true;
    }

    bool SetChannelData(const uint8_t* data, int length) override {
        if (!IsRunning()) return false;
        if (length < 0 || !data) length = 0;
        std::lock_guard<std::mutex> lock(data_lock_);
        int n = length < kChannels ? length : kChannels;
        if (n > 0) std::memcpy(channels_, data, n);
        std::memset(channels_ + n, 0, kChannels - n);
        return true;
    }

private:
    static void copy_text(char* out, const char* text) {
        std::strncpy(out, text ? text : "", kTextSize);
        out[kTextSize - 1] = 0;
    }

    // Waits for a refresh thread that has ended or been asked to end.
    void Reap() {
        if (joinable_ >= 0) {
            mp_join_thread(joinable_, -1);
            joinable_ = -1;
        }
    }

    // The refresh thread ends on an adapter error: not running any more.
    void Fail() {
        std::lock_guard<std::mutex> lock(state_lock_);
        stop_.store(true);
        thread_id_.store(-1);
    }

    static int RefreshLoop(void* argument) {
        static_cast<DMX_USB_Device_Imp*>(argument)->Run();
        return 0;
    }

    void Run() {
        KORV_FT_HANDLE handle = nullptr;
        if (korv_ft_open_ex(serial_, KORV_FT_OPEN_BY_SERIAL_NUMBER, &handle) != KORV_FT_OK) {
            msgerror("Failed to open DMX USB: %s - %s", description_, serial_);
            Fail();
            return;
        }
        handle_.store(handle);
        // 250,000 baud (divisor 12), 8 data bits, 2 stop bits, no parity, no
        // flow control, RTS low, both buffers emptied.
        korv_ft_reset_device(handle);
        korv_ft_set_divisor(handle, 12);
        korv_ft_set_data_characteristics(handle, KORV_FT_BITS_8, KORV_FT_STOP_BITS_2, KORV_FT_PARITY_NONE);
        korv_ft_set_flow_control(handle, KORV_FT_FLOW_NONE, 0, 0);
        korv_ft_clr_rts(handle);
        korv_ft_purge(handle, KORV_FT_PURGE_TX);
        korv_ft_purge(handle, KORV_FT_PURGE_RX);

        uint8_t frame[kChannels];
        while (!stop_.load()) {
            korv_ft_set_break_on(handle);
            hold_line(std::chrono::steady_clock::now(), kBreakTime);
            korv_ft_set_break_off(handle);
            const auto mark_from = std::chrono::steady_clock::now();
            {
                // A frame carries one whole update, never parts of two.
                std::lock_guard<std::mutex> lock(data_lock_);
                std::memcpy(frame, channels_, kChannels);
            }
            hold_line(mark_from, kMarkAfterBreakTime);
            uint32_t written = 0;
            if (korv_ft_write(handle, frame, kChannels, &written) != KORV_FT_OK || written != kChannels) {
                msgerror("Failed to write DMX USB: %s - %s", description_, serial_);
                Fail();
                break;
            }
            // The period between frames; a stop ends the wait at once.
            std::unique_lock<std::mutex> lock(wait_lock_);
            wake_.wait_for(lock, std::chrono::milliseconds(period_.load()), [this] { return stop_.load(); });
        }
        korv_ft_close(handle);
        handle_.store(nullptr);
    }

    std::atomic<KORV_FT_HANDLE> handle_{nullptr};
    char serial_[kTextSize] = {};
    char description_[kTextSize] = {};
    std::atomic<int> period_{25};
    std::atomic<int> thread_id_{-1};
    std::atomic<bool> stop_{false};
    uint8_t channels_[kChannels] = {};
    int user_index_ = -1;

    int joinable_ = -1;  // the last refresh thread started and not yet joined
    std::mutex state_lock_;
    std::mutex data_lock_;
    std::mutex wait_lock_;
    std::condition_variable wake_;
};

// ---------------------------------------------------------------------------
// DMX_USB_Devices
// ---------------------------------------------------------------------------

namespace {
DMX_USB_Devices* g_instance = nullptr;
}

DMX_USB_Devices& DMX_USB_Devices::GetInstance() {
    if (!g_instance) g_instance = new DMX_USB_Devices;
    return *g_instance;
}

void DMX_USB_Devices::Destroy() {
    if (g_instance) g_instance->DeletingDestructor(1);
    g_instance = nullptr;
}

DMX_USB_Devices::DMX_USB_Devices() {}

void* DMX_USB_Devices::DeletingDestructor(unsigned int flags) {
    this->~DMX_USB_Devices();
    if (flags & 1) ::operator delete(static_cast<void*>(this));
    return this;
}

DMX_USB_Devices::~DMX_USB_Devices() {
    for (uint32_t i = devices_.count(); i-- > 0;) devices_[i]->DeletingDestructor(1);
    devices_.clear();
}

DMX_USB_Devices::DMX_USB_Devices(const DMX_USB_Devices& other) {
    for (DMX_USB_Device* device : other.devices_) devices_.push_back(device);
}

DMX_USB_Devices& DMX_USB_Devices::operator=(const DMX_USB_Devices& other) {
    if (this != &other) {
        devices_.clear();
        for (DMX_USB_Device* device : other.devices_) devices_.push_back(device);
    }
    return *this;
}

bool DMX_USB_Devices::RefreshDeviceList() {
    for (uint32_t i = devices_.count(); i-- > 0;) {
        devices_[i]->Stop();
        devices_[i]->DeletingDestructor(1);
    }
    devices_.clear();

    uint32_t count = 0;
    if (korv_ft_list_devices(&count, nullptr, KORV_FT_LIST_NUMBER_ONLY) != KORV_FT_OK) return false;
    for (uint32_t i = 0; i < count; ++i) {
        char serial[kTextSize] = {};
        char description[kTextSize] = {};
        void* index = reinterpret_cast<void*>(static_cast<uintptr_t>(i));
        if (korv_ft_list_devices(index, serial, KORV_FT_LIST_BY_INDEX | KORV_FT_OPEN_BY_SERIAL_NUMBER) != KORV_FT_OK ||
            korv_ft_list_devices(index, description, KORV_FT_LIST_BY_INDEX | KORV_FT_OPEN_BY_DESCRIPTION) !=
                KORV_FT_OK) {
            continue;
        }
        serial[kTextSize - 1] = 0;
        description[kTextSize - 1] = 0;
        DMX_USB_Device* device = new (std::nothrow) DMX_USB_Device_Imp(serial, description);
        if (device && !devices_.push_back(device)) device->DeletingDestructor(1);
    }
    return true;
}

int DMX_USB_Devices::GetDeviceCount() { return static_cast<int>(devices_.count()); }

DMX_USB_Device* DMX_USB_Devices::GetDevice(int index) {
    if (index < 0 || index >= GetDeviceCount()) return nullptr;
    return devices_[static_cast<uint32_t>(index)];
}
