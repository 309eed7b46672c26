// A stand-in for the kernel's raw HID interface, for tests of the CP-300
// driver through the library the host loads.
//
// FakeHidTree is a folder laid out like the system's: <root>/sys/hidrawN/
// device/{uevent,report_descriptor} lists the devices and <root>/dev holds
// their nodes; the driver is pointed at it with KORV_HID_SYSFS_ROOT and
// KORV_HID_DEV_ROOT.  FakePanel stands behind one node: a pseudo-terminal
// in raw mode whose slave the node links to.  The test writes one input
// report at a time to the master and waits until the driver has read it, so
// every read of the driver gets one whole report, as from a raw HID node;
// what the driver writes arrives at the master and is cut into output
// reports of the device's output length.  Closing the master is the device
// being unplugged: the driver's next read ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace hidtest {

using Bytes = std::vector<uint8_t>;

// Report descriptors.
Bytes panel_descriptor();          // no report ids: 25 input bytes, 64 output bytes
Bytes numbered_panel_descriptor();  // report id 1: 25 input bytes; report id 2: 64 output bytes
Bytes keyboard_descriptor();       // a boot keyboard: 8 input bytes, 1 output byte
constexpr int kPanelInputLength = 26;
constexpr int kPanelOutputLength = 65;

class FakeHidTree {
public:
    FakeHidTree();  // a new folder; sets the two settings to it
    ~FakeHidTree();
    FakeHidTree(const FakeHidTree&) = delete;
    FakeHidTree& operator=(const FakeHidTree&) = delete;

    // Lists raw HID interface `number` with the ids and descriptor.
    void list(int number, int vendor, int product, const Bytes& descriptor);
    void unlist(int number);
    std::string node(int number) const;  // its device node path
    const std::string& root() const { return root_; }

private:
    std::string root_, sysfs_, dev_;
};

class FakePanel {
public:
    ~FakePanel() { unplug(); }

    // A new pseudo-terminal behind `node`; its output cut into reports of
    // `output_length` bytes.
    bool plug(const std::string& node, size_t output_length = kPanelOutputLength);
    // Closes the terminal (the driver's reads end) and removes the node.
    void unplug();

    // Writes one report and waits until the driver has read it.
    bool send(const Bytes& report, std::chrono::milliseconds limit = std::chrono::seconds(60));
    // Writes without waiting (traffic).
    bool send_now(const Bytes& report);

    std::vector<Bytes> reports();
    size_t stray_bytes();  // received bytes that make no whole report yet
    bool wait_reports(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60));
    void clear();

private:
    void run();

    int master_ = -1, slave_ = -1, wake_[2] = {-1, -1};
    std::string node_;
    size_t output_length_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Bytes pending_;
    std::vector<Bytes> reports_;
};

// An input report of the panel without report id byte handling: byte 0 is
// `id`, the buttons in `pressed` set, encoder i at byte 7 + i.
Bytes input_report(const std::vector<int>& pressed, const std::vector<std::pair<int, int8_t>>& encoders = {},
                   uint8_t id = 0);
// The same report as a device without report ids sends it (no id byte).
Bytes unnumbered(const Bytes& report);

// The text output report a panel takes, `length` bytes: report id 0, then
// row, cell and the text (cut to the report), on blanks.
Bytes text_report(int row, int cell, const std::string& text, size_t length = kPanelOutputLength);

}  // namespace hidtest
