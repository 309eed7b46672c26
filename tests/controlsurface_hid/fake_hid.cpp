#include "fake_hid.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace hidtest {

namespace fs = std::filesystem;

Bytes panel_descriptor() {
    return {
        0x06, 0x00, 0xFF,  // usage page (vendor)
        0x09, 0x01,        // usage
        0xA1, 0x01,        // collection (application)
        0x15, 0x00,        //   logical minimum 0
        0x26, 0xFF, 0x00,  //   logical maximum 255
        0x75, 0x08,        //   report size 8
        0x95, 0x19,        //   report count 25
        0x09, 0x01,        //   usage
        0x81, 0x02,        //   input (data, variable, absolute)
        0x95, 0x40,        //   report count 64
        0x09, 0x02,        //   usage
        0x91, 0x02,        //   output (data, variable, absolute)
        0xC0,              // end collection
    };
}

Bytes numbered_panel_descriptor() {
    return {
        0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
        0x85, 0x01,  // report id 1
        0x95, 0x19, 0x09, 0x01, 0x81, 0x02,
        0x85, 0x02,  // report id 2
        0x95, 0x40, 0x09, 0x02, 0x91, 0x02,
        0xC0,
    };
}

Bytes keyboard_descriptor() {
    return {
        0x05, 0x01, 0x09, 0x06, 0xA1, 0x01,              // generic desktop, keyboard, application
        0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00,  // modifier keys
        0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02,  //   8 x 1 bit input
        0x95, 0x01, 0x75, 0x08, 0x81, 0x01,              //   reserved byte
        0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01,  // LEDs
        0x29, 0x05, 0x91, 0x02,                          //   5 x 1 bit output
        0x95, 0x01, 0x75, 0x03, 0x91, 0x01,              //   padding
        0x95, 0x06, 0x75, 0x08, 0x15, 0x00, 0x25, 0x65,  // keys
        0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00,  //   6 x 8 bit input
        0xC0,
    };
}

FakeHidTree::FakeHidTree() {
    char tmpl[] = "/tmp/cs-hid-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so tmpl then holds the created folder's name.
    if (mkdtemp(tmpl)) root_ = tmpl;
    sysfs_ = root_ + "/sys";
    dev_ = root_ + "/dev";
    fs::create_directories(sysfs_);
    fs::create_directories(dev_);
    // Overwrite is on, so a newer tree's folders replace a previous tree's settings.
    setenv("KORV_HID_SYSFS_ROOT", sysfs_.c_str(), 1);
    setenv("KORV_HID_DEV_ROOT", dev_.c_str(), 1);
}

FakeHidTree::~FakeHidTree() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    if (!root_.empty()) fs::remove_all(root_, ec);
}

void FakeHidTree::list(int number, int vendor, int product, const Bytes& descriptor) {
    std::string folder = sysfs_ + "/hidraw" + std::to_string(number) + "/device";
    fs::create_directories(folder);
    char ids[64];
    // Bus 0003, then vendor and product as eight upper-case hex digits: vendor 0x0A22 and product
    // 0x0101 give "0003:00000A22:00000101".
    snprintf(ids, sizeof ids, "0003:%08X:%08X", vendor, product);
    char alias[80];
    snprintf(alias, sizeof alias, "hid:b0003g0001v%08Xp%08X", vendor, product);
    std::ofstream(folder + "/uevent") << "DRIVER=hid-generic\nHID_ID=" << ids << "\nHID_NAME=Test device "
                                      << number << "\nHID_PHYS=usb-0000:00:14.0-" << number
                                      << "/input0\nHID_UNIQ=\nMODALIAS=" << alias << "\n";
    // Binary mode keeps the descriptor bytes unchanged; the temporary stream flushes and closes at
    // the end of the statement.
    std::ofstream(folder + "/report_descriptor", std::ios::binary)
        .write(reinterpret_cast<const char*>(descriptor.data()), static_cast<std::streamsize>(descriptor.size()));
}

void FakeHidTree::unlist(int number) {
    std::error_code ec;
    // Removes the whole hidrawN folder; the error_code keeps an absent folder from throwing.
    fs::remove_all(sysfs_ + "/hidraw" + std::to_string(number), ec);
}

std::string FakeHidTree::node(int number) const { return dev_ + "/hidraw" + std::to_string(number); }

bool FakePanel::plug(const std::string& node, size_t output_length) {
    // Releases any earlier terminal, thread and node, so plugging a panel twice leaves nothing
    // behind.
    unplug();
    output_length_ = output_length;
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) return false;
    char name[128];
    // The slave can only be opened after grantpt and unlockpt; ptsname_r gives its path for the
    // link below.
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname_r(master_, name, sizeof name) != 0) {
        unplug();
        return false;
    }
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The pipe is the reader thread's stop signal; unplug writes to it.
    if (slave_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
        unplug();
        return false;
    }
    // Bytes pass unchanged both ways, as reports do.
    termios t{};
    tcgetattr(slave_, &t);
    // cfmakeraw also turns echo off; with echo, the reports the test writes to the master would
    // come back on the master and be counted as driver output.
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    node_ = node;
    std::string temp = node + ".new";
    ::unlink(temp.c_str());
    // symlink fails on an existing name, hence the unlink of the temporary; rename then replaces
    // the node in one step, even a plain file already at that path.
    if (::symlink(name, temp.c_str()) != 0 || ::rename(temp.c_str(), node.c_str()) != 0) {
        unplug();
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Drops reports kept from an earlier plug; the old reader has been joined, so nothing else
        // touches them.
        pending_.clear();
        reports_.clear();
    }
    // Started last, once every descriptor and the node exist.
    reader_ = std::thread([this] { run(); });
    return true;
}

void FakePanel::run() {
    uint8_t buffer[4096];
    for (;;) {
        pollfd p[2] = {{wake_[0], POLLIN, 0}, {master_, POLLIN, 0}};
        // The 50 ms limit only bounds each round; EINTR retries, any other poll error ends the
        // thread.
        if (::poll(p, 2, 50) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Any event on the wake pipe, data or its closing, ends the reader.
        if (p[0].revents) return;
        if (!(p[1].revents & POLLIN)) {
            // Without an open slave the master keeps reporting a hang-up, so poll would return at
            // once; the 10 ms wait on the wake pipe stops the loop from spinning while still
            // answering unplug.
            if (p[1].revents) {  // nobody at the other side right now
                pollfd w{wake_[0], POLLIN, 0};
                if (::poll(&w, 1, 10) > 0) return;
            }
            continue;
        }
        ssize_t n = ::read(master_, buffer, sizeof buffer);
        // A read error or end of data, as when no slave is open, is retried on the next round.
        if (n <= 0) continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_.insert(pending_.end(), buffer, buffer + n);
            // With an output length of 0 nothing is cut and bytes only collect. With 65, a read of
            // 70 bytes makes one report and leaves 5 stray bytes for the next read to complete.
            while (output_length_ && pending_.size() >= output_length_) {
                reports_.emplace_back(pending_.begin(), pending_.begin() + static_cast<long>(output_length_));
                pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(output_length_));
            }
        }
        // Notified after the lock is released; waiters check their condition under the lock.
        changed_.notify_all();
    }
}

void FakePanel::unplug() {
    if (reader_.joinable()) {
        char c = 1;
        // Wakes the reader; it is joined before the descriptors close, so it never polls a closed
        // or reused descriptor.
        ssize_t r = ::write(wake_[1], &c, 1);
        (void)r;
        reader_.join();
    }
    for (int* fd : {&wake_[0], &wake_[1], &slave_, &master_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    if (!node_.empty()) ::unlink(node_.c_str());
    node_.clear();
}

bool FakePanel::send_now(const Bytes& report) {
    if (master_ < 0) return false;
    size_t done = 0;
    while (done < report.size()) {
        ssize_t n = ::write(master_, report.data() + done, report.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of 0 bytes or an error other than EINTR gives up; partial writes continue from
        // where they stopped.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool FakePanel::send(const Bytes& report, std::chrono::milliseconds limit) {
    if (!send_now(report)) return false;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int n = 0;
        // FIONREAD on the slave counts bytes the driver has not read yet; 0 means the whole report
        // was taken, so the next report arrives as a separate read.
        if (ioctl(slave_, FIONREAD, &n) != 0) return false;
        if (n == 0) return true;
        // The deadline is checked only while bytes remain, so a report read in time succeeds even
        // with a zero limit.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::vector<Bytes> FakePanel::reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy, so the caller reads it without holding the lock the reader thread needs.
    return reports_;
}

size_t FakePanel::stray_bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
}

bool FakePanel::wait_reports(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns false if the count is not reached within the limit.
    return changed_.wait_for(lock, limit, [&] { return reports_.size() >= count; });
}

void FakePanel::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.clear();
    reports_.clear();
}

Bytes input_report(const std::vector<int>& pressed, const std::vector<std::pair<int, int8_t>>& encoders, uint8_t id) {
    Bytes r(kPanelInputLength, 0);
    r[0] = id;
    // Button b sets bit b % 8 of byte 1 + b / 8: button 9 sets bit 1 (0x02) of byte 2.
    for (int b : pressed) r[static_cast<size_t>(1 + b / 8)] |= static_cast<uint8_t>(1u << (b % 8));
    // An encoder's signed steps are stored as their two's-complement byte: -1 becomes 0xFF.
    // Encoder 18 lands on byte 25, the last of the 26.
    for (auto [i, steps] : encoders) r[static_cast<size_t>(7 + i)] = static_cast<uint8_t>(steps);
    return r;
}

// Drops byte 0: a 26-byte report becomes 25 bytes.
Bytes unnumbered(const Bytes& report) { return Bytes(report.begin() + 1, report.end()); }

Bytes text_report(int row, int cell, const std::string& text, size_t length) {
    // Two zero bytes, row, cell, a zero and a blank come before the text, so the text starts at
    // byte 6.
    std::string r = std::string(2, '\0') + static_cast<char>(row) + static_cast<char>(cell) + '\0' + ' ' + text;
    // Cuts longer text and pads shorter text with blanks: row 1, cell 2, "Grade 1" fill 13 bytes,
    // then 52 blanks make 65.
    r.resize(length, ' ');
    return Bytes(r.begin(), r.end());
}

}  // namespace hidtest
