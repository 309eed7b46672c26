// The operating-system side of an HID panel link: finding a device by vendor
// and product id and opening it as a channel that reads input reports and
// writes output reports.  Implemented in transport_hidraw.cpp over the
// kernel's raw HID interface.
#pragma once

#include <memory>
#include <string>

#include "hid_protocol.h"
#include "transport.h"

namespace csd {

// Where HID devices are listed and where their device nodes are.  The
// defaults are the system's: every raw HID interface is a folder
// /sys/class/hidraw/hidrawN whose device/uevent names the device's bus,
// vendor and product ("HID_ID=0003:0000VVVV:0000PPPP") and whose
// device/report_descriptor holds its report descriptor; its node is
// /dev/hidrawN.  The settings KORV_HID_SYSFS_ROOT and KORV_HID_DEV_ROOT
// (environment) replace the two folders.  A replaced device folder is a
// stand-in tree (for tests), whose nodes may be any character device; the
// system's nodes must be raw HID nodes.
struct HidRoots {
    std::string sysfs = "/sys/class/hidraw";
    std::string dev = "/dev";
    bool stand_in = false;  // dev was replaced
};
HidRoots hid_roots_from_environment();

struct HidDevice {
    std::string path;  // the device node
    HidReportLengths lengths;
    bool raw_hid_only = true;  // false for a node of a stand-in tree
};

// The first present raw HID interface (in the order of their numbers) with
// `vendor` and `product` that can be opened for reading and writing and
// whose report descriptor can be read; false when there is none.
bool find_hid_device(const HidRoots& roots, int vendor, int product, HidDevice* out);

// Opens the device's node for reading and writing without waiting; null and
// *error set when it cannot be opened.  Each read of the channel returns one
// input report laid out with its report id byte first (0 for a device that
// numbers none), at least input_length bytes (a shorter report is padded
// with zeros); each write sends one output report, report id byte first.
std::unique_ptr<Channel> open_hid_device(const HidDevice& device, int* error);

// Whether the channel's node is a raw HID device node (it answers the raw
// HID information request), rather than a plain file, a folder, a pipe or
// another kind of device.  For a node of a stand-in tree any character
// device passes.
bool is_hid_node(Channel& channel);

}  // namespace csd
