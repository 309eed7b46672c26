// Dmxport: DMX512 lighting output through FTDI USB-to-serial adapters.
//
// DMX_USB_Devices is the process-wide list of adapters; each adapter is a
// DMX_USB_Device that, once started, resends its 512 channel values from a
// refresh thread of its own, 1 to 40 times a second.  Each frame on the wire
// is a break followed by the 512 bytes exactly as given (no start code is
// added), at 250,000 baud, 8 data bits, 2 stop bits, no parity.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvcore/kr_vector.h"

#if defined(__GNUC__)
#define DMXPORT_API __attribute__((visibility("default")))
#else
#define DMXPORT_API
#endif

// One adapter.  Adapter errors are reported through KorvCore's msgerror; the
// caller sees them as IsRunning and SetChannelData returning false.
//
// The host calls the operations by slot: slot 0 the deleting destructor, then
// the ten below in order.  The deleting destructor is one slot that takes
// flags, so it is declared as the operation DeletingDestructor rather than as
// a C++ virtual destructor (which takes two slots on this platform and would
// move the other ten); an adapter is deleted through it.
class DMXPORT_API DMX_USB_Device {
public:
    // Stores nothing: the adapter classes keep their own texts.
    DMX_USB_Device(const char* serial_number, const char* description);
    DMX_USB_Device(const DMX_USB_Device& other);
    DMX_USB_Device& operator=(const DMX_USB_Device& other);

    // slot 0: runs the adapter's destructor (which stops the refresh thread)
    // and, when bit 0 of `flags` is set, frees it; returns its address.
    virtual void* DeletingDestructor(unsigned int flags);

    virtual const char* GetSerialNumber() = 0;
    virtual const char* GetDescription() = 0;
    // Frames a second: 1000 / period.
    virtual int GetRefreshRate() = 0;
    // Clamps the rate to 1..40 and returns the new period in milliseconds.
    virtual int SetRefreshRate(int rate) = 0;
    virtual int GetUserIndex() = 0;
    virtual void SetUserIndex(int index) = 0;
    virtual bool IsRunning() = 0;
    // Opens the adapter and starts sending (a running adapter starts anew).
    virtual bool Start() = 0;
    // Stops sending and closes the adapter; false when it was not running.
    virtual bool Stop() = 0;
    // The next frames' channel values: the first 512 bytes of `data`, a
    // shorter length padded with zeros.  False when the adapter is not running.
    virtual bool SetChannelData(const uint8_t* data, int length) = 0;

protected:
    ~DMX_USB_Device();
};

// The list of adapters.  One instance per process; it owns its adapters.
class DMXPORT_API DMX_USB_Devices {
public:
    // Makes the empty list on first use.
    static DMX_USB_Devices& GetInstance();
    // Deletes the list (stopping and deleting every adapter) when there is one.
    static void Destroy();

    // Stops and deletes every listed adapter, then lists the adapters present.
    // False, with an empty list, when the adapters cannot be counted.
    bool RefreshDeviceList();
    int GetDeviceCount();
    // Null outside 0 to count - 1; the list keeps ownership.
    DMX_USB_Device* GetDevice(int index);

    // Copies share the adapters.
    DMX_USB_Devices(const DMX_USB_Devices& other);
    DMX_USB_Devices& operator=(const DMX_USB_Devices& other);

private:
    DMX_USB_Devices();
    // slot 0, the only one: the deleting destructor (Destroy goes through it),
    // one slot that takes flags, as DMX_USB_Device's.
    virtual void* DeletingDestructor(unsigned int flags);
    ~DMX_USB_Devices();

    kr_vector<DMX_USB_Device*> devices_;
};
