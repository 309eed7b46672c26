// Video I/O devices as KorvServices declares them: the abstract classes a
// video-input library implements (device iterator, device, frame), the host's
// listener and frame sink, and the device-change client through which the
// host passes on the window system's device arrival and removal messages.
//
// The host and a library reach these classes' virtual operations by slot
// number, so each is declared where its slot puts it (the order of the
// declarations makes the table).  Operations the host reaches only by slot
// and whose meaning belongs to the host are declared as SlotNN.  Where the
// host's table has a deleting destructor, one slot that takes the flags (bit
// 0: free the object), the class declares that operation, DeletingDestructor,
// instead of a C++ virtual destructor, which would take two slots on this
// platform and move every later operation.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvcore/host_side.h"
#include "korvservices/image.h"  // KORVSERVICES_API

class KorvVideoIoDevice;
class KorvVideoIoFrame;

// The host's capture settings handed to KorvVideoIoDevice::Start.  The host
// owns the record; a device reads only the two flag bytes: when either is 0,
// Start does nothing.
struct KorvVideoIoSettings {
    uint8_t capture_on;   // 0
    uint8_t host0[55];    // 1   the host's own
    uint8_t video_on;     // 56
    uint8_t host1[7];     // 57  the host's own
};
static_assert(offsetof(KorvVideoIoSettings, capture_on) == 0 && offsetof(KorvVideoIoSettings, video_on) == 56 &&
              sizeof(KorvVideoIoSettings) == 64);

// Events the listener hears.
enum {
    KORV_VIDEOIO_DEVICE_ADDED = 1,    // after a device was listed
    KORV_VIDEOIO_DEVICE_REMOVING = 2, // before a device is taken off the list
};

// The host's object told of devices coming and going.
class KorvVideoIoListener {
public:
    // slot 0: (KORV_VIDEOIO_DEVICE_ADDED, device) after an arrival; the answer
    // is ignored.  (KORV_VIDEOIO_DEVICE_REMOVING, device) before a removal:
    // false keeps the device listed.
    virtual bool OnDeviceEvent(int event, KorvVideoIoDevice* device) = 0;

protected:
    ~KorvVideoIoListener() = default;
};

// The host's object that receives the frames of a started device.
class KorvVideoIoFrameSink {
public:
    // slot 0: a new frame with one reference, which the receiver gives back
    // with KorvVideoIoDevice::ReleaseFrame.  Called on the capture thread.
    virtual void OnFrame(KorvVideoIoFrame* frame) = 0;

protected:
    ~KorvVideoIoFrameSink() = default;
};

// One captured frame.  Deleted by the library when its last reference is
// given back (KorvVideoIoDevice::ReleaseFrame), never by the host.
class KorvVideoIoFrame {
public:
    virtual void* GetData() = 0;                // slot 0: the pixel buffer, or null
    virtual int64_t GetDataSize() = 0;          // slot 1: row size times height
    virtual int GetWidth() = 0;                 // slot 2
    virtual int GetHeight() = 0;                // slot 3
    virtual double GetFrameRate() = 0;          // slot 4: frames per second (0 unknown)
    virtual int GetPixelFormat() = 0;           // slot 5: pixel-format code (below)
    virtual int Slot06() = 0;                   // slot 6
    virtual bool Slot07() = 0;                  // slot 7
    virtual int Slot08() = 0;                   // slot 8
    virtual int Slot09() = 0;                   // slot 9
    virtual void* GetExtraDataA() = 0;          // slot 10: second buffer, or null
    virtual void* GetExtraDataB() = 0;          // slot 11: third buffer, or null
    virtual void* GetAudioData() = 0;           // slot 12: audio samples, or null
    // slot 13: with audio, its rate, 16 bits, the channel count and 0, true;
    // false without audio.
    virtual bool GetAudioFormat(int* rate, int* bits, int* channels, int* fourth) = 0;
    virtual int Slot14() = 0;                   // slot 14
    virtual bool Slot15() = 0;                  // slot 15

protected:
    ~KorvVideoIoFrame() = default;
};

// Pixel-format codes of frames.
enum {
    KORV_VIDEOIO_PIXEL_UYVY = 1,   // 4:2:2, bytes U Y V Y
    KORV_VIDEOIO_PIXEL_RGBA = 3,   // 8-bit R G B A
    KORV_VIDEOIO_PIXEL_NV12 = 10,  // 4:2:0, Y plane then interleaved U V
};

// One video device.  The iterator owns it.
class KorvVideoIoDevice {
public:
    virtual const char* GetName() = 0;                       // slot 0: friendly name (UTF-8)
    virtual const char* GetId() = 0;                         // slot 1: unique id (UTF-8)
    virtual int64_t Slot02() = 0;                            // slot 2
    virtual int Slot03() = 0;                                // slot 3
    virtual bool Slot04() = 0;                               // slot 4
    virtual int64_t Slot05() = 0;                            // slot 5
    virtual int Slot06() = 0;                                // slot 6
    virtual bool Slot07() = 0;                               // slot 7
    virtual bool Slot08() = 0;                               // slot 8
    virtual int64_t Slot09() = 0;                            // slot 9
    virtual int64_t Slot10() = 0;                            // slot 10
    virtual bool Slot11() = 0;                               // slot 11
    virtual int64_t Slot12() = 0;                            // slot 12
    virtual int64_t Slot13() = 0;                            // slot 13
    virtual bool Slot14() = 0;                               // slot 14
    virtual int GetInputCount() = 0;                         // slot 15
    virtual bool GetChannelCount(int input, int* count) = 0; // slot 16
    virtual int64_t Slot17() = 0;                            // slot 17
    virtual int64_t Slot18() = 0;                            // slot 18
    virtual bool Slot19() = 0;                               // slot 19
    virtual bool Start(const KorvVideoIoSettings* settings) = 0;  // slot 20
    virtual bool Stop() = 0;                                 // slot 21
    virtual bool SetFrameSink(KorvVideoIoFrameSink* sink) = 0;    // slot 22
    virtual void ReleaseFrame(KorvVideoIoFrame* frame) = 0;  // slot 23: gives back one reference
    virtual bool Slot24() = 0;                               // slot 24
    virtual bool Slot25() = 0;                               // slot 25
    virtual bool Slot26() = 0;                               // slot 26
    virtual bool Slot27() = 0;                               // slot 27
    virtual bool Slot28() = 0;                               // slot 28
    virtual int64_t Slot29() = 0;                            // slot 29
    virtual bool Slot30() = 0;                               // slot 30
    virtual bool Slot31() = 0;                               // slot 31
    virtual bool GetVersionText(char* buffer, int size) = 0; // slot 32
    virtual void Idle() = 0;                                 // slot 33
    virtual bool Slot34() = 0;                               // slot 34
    virtual bool Slot35() = 0;                               // slot 35
    // slot 36: the deleting destructor.  Runs the device's destructor and,
    // when bit 0 of `flags` is set, frees it; returns the object's address.
    // Whoever deletes a device does it through this slot.
    virtual void* DeletingDestructor(unsigned int flags) = 0;

protected:
    ~KorvVideoIoDevice() = default;
};

// The list of a library's devices, handed out by its exported
// GetKorvVideoIoDeviceIterator and taken back by
// ReleaseKorvVideoIoDeviceIterator (never deleted by the host).
class KorvVideoIoDeviceIterator {
public:
    virtual bool Slot00() = 0;                                     // slot 0
    virtual int GetCount() = 0;                                    // slot 1
    virtual KorvVideoIoDevice* GetDevice(int index) = 0;           // slot 2: null outside the list
    virtual bool SetListener(KorvVideoIoListener* listener) = 0;   // slot 3
    virtual bool Slot04() = 0;                                     // slot 4

protected:
    ~KorvVideoIoDeviceIterator() = default;
};

// The library's exported entry points.
typedef KorvVideoIoDeviceIterator* (*GetKorvVideoIoDeviceIteratorFn)();
typedef void (*ReleaseKorvVideoIoDeviceIteratorFn)();

// ---------------------------------------------------------------------------
// Device-change messages
// ---------------------------------------------------------------------------

// Events of a device-change message.
enum {
    KR_DBT_DEVICEARRIVAL = 0x8000,
    KR_DBT_DEVICEQUERYREMOVE = 0x8001,
    KR_DBT_DEVICEQUERYREMOVEFAILED = 0x8002,
    KR_DBT_DEVICEREMOVEPENDING = 0x8003,
    KR_DBT_DEVICEREMOVECOMPLETE = 0x8004,
};
// Broadcast type of a device interface.
enum { KR_DBT_DEVTYP_DEVICEINTERFACE = 5 };

struct KrGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(KrGuid) == 16);

inline bool kr_guid_equal(const KrGuid& a, const KrGuid& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.data4[i] != b.data4[i]) return false;
    return true;
}

// The interface class of video cameras, {E5323777-F976-4F5B-9B55-B94699C46E44}.
inline constexpr KrGuid KR_DEVICE_CLASS_VIDEO_CAMERA = {
    0xE5323777, 0xF976, 0x4F5B, {0x9B, 0x55, 0xB9, 0x46, 0x99, 0xC4, 0x6E, 0x44}};

// The broadcast that comes with a device-change message.  For a device
// interface (device_type 5) `name` is the device's symbolic link (here its
// device path), UTF-8; other types carry no name.
struct KrDevBroadcast {
    uint32_t size;         // bytes of this record
    uint32_t device_type;  // KR_DBT_DEVTYP_DEVICEINTERFACE for a device interface
    uint32_t reserved;
    KrGuid class_guid;     // interface class of the device
    const char* name;      // symbolic link, or null
};

// Base of every object that follows device arrivals and removals: registers
// when built, unregisters when destroyed, and hears of each change through
// OnDeviceChange (event, broadcast), called on the thread that delivers the
// message.  The base's destructor unregisters the object, waiting for a
// message being delivered; until then a message may still reach the derived
// class's OnDeviceChange while the derived part is being destroyed, so
// what that reads must hold out until the base's destructor is done.
class KORVSERVICES_API KrWmDeviceChangeClient {
public:
    KrWmDeviceChangeClient();
    KrWmDeviceChangeClient(const KrWmDeviceChangeClient&) = delete;
    KrWmDeviceChangeClient& operator=(const KrWmDeviceChangeClient&) = delete;
    // slot 0: the deleting destructor.  Runs the object's destructor and,
    // when bit 0 of `flags` is set, frees it; returns the object's address.
    // A derived class provides its own, so that deleting through this base
    // ends the whole object.
    virtual void* DeletingDestructor(unsigned int flags);
    // slot 1
    virtual bool OnDeviceChange(uint32_t event, const KrDevBroadcast* header);

protected:
    ~KrWmDeviceChangeClient();

    // Stops the messages to this object; may be called more than once.
    KORV_HOST_SIDE void UnregisterDeviceChanges();
};

// Host side: delivers one device-change message to every registered client,
// one after another.  Returns true when any client answered true.  The window
// system's stand-in calls it; tests call it to plug and unplug devices.
KORVSERVICES_API bool kr_wm_post_device_change(uint32_t event, const KrDevBroadcast* header);
// Host side, the window system's stand-in: while any client is registered,
// a thread watches the folder of the video device nodes (KORV_V4L2_DEV_ROOT,
// else /dev) and posts, for a node "video<N>" of the video-camera class
// (device interface, name the node's path), an arrival when it is made,
// moved in or has its rights changed, and a remove-complete when it is
// deleted or moved away.  On unless turned off; tests that deliver every
// message themselves turn it off.
KORVSERVICES_API void kr_wm_watch_devices(bool on);
// Host side: the number of registered clients.
KORVSERVICES_API int kr_wm_device_change_client_count();
