// HID devices through the kernel's raw HID interface (hidraw).
//
// Devices are found by reading the sysfs listing of raw HID interfaces, not
// by asking a system library: there is no HID library to bind at run time
// on this platform, the kernel's own files say all the driver needs.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "transport_fd.h"
#include "transport_hid.h"

namespace csd {

namespace {

// The largest report descriptor the kernel keeps.
constexpr size_t kMaxDescriptor = HID_MAX_DESCRIPTOR_SIZE;
constexpr size_t kMaxUevent = 4096;

class HidChannel : public FdChannel {
public:
    HidChannel(int fd, const HidDevice& device)
        : FdChannel(fd), raw_hid_only_(device.raw_hid_only), numbered_(device.lengths.numbered),
          input_length_(static_cast<size_t>(device.lengths.input_length)) {}

    bool raw_hid_only() const { return raw_hid_only_; }

protected:
    // One read of a raw HID node gives one report, with its report id only
    // when the device numbers its reports.  The driver sees every report
    // with the id byte first and at least the input report length, as the
    // device's capabilities count them, so a missing id becomes 0 and a short
    // report is padded with zeros.
    long read_once(uint8_t* buffer, size_t capacity) override {
        const size_t skip = numbered_ ? 0 : 1;
        if (capacity <= skip) {
            errno = EINVAL;
            return -1;
        }
        size_t want = capacity - skip;
        if (input_length_ > skip) want = std::min(want, input_length_ - skip);  // one report per read
        long n = ::read(fd_, buffer + skip, want);
        if (n <= 0) return n;
        if (skip) buffer[0] = 0;
        size_t got = static_cast<size_t>(n) + skip;
        if (got < input_length_ && input_length_ <= capacity) {
            std::memset(buffer + got, 0, input_length_ - got);
            got = input_length_;
        }
        return static_cast<long>(got);
    }

private:
    bool raw_hid_only_;
    bool numbered_;
    size_t input_length_;
};

// Up to `limit` bytes of a file; false when it cannot be read.
bool read_file(const std::string& path, size_t limit, std::vector<uint8_t>* out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out->assign(limit, 0);
    size_t got = 0;
    bool ok = true;
    while (got < limit) {
        ssize_t n = ::read(fd, out->data() + got, limit - got);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    out->resize(got);
    return ok;
}

// Vendor and product from a uevent text: the line "HID_ID=bus:vendor:product"
// with the three numbers in hexadecimal.
bool uevent_ids(const std::vector<uint8_t>& uevent, long* vendor, long* product) {
    std::string text(uevent.begin(), uevent.end());
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.compare(0, 7, "HID_ID=") != 0) continue;
        const char* p = line.c_str() + 7;
        char* next = nullptr;
        std::strtoul(p, &next, 16);  // bus
        if (next == p || *next != ':') return false;
        p = next + 1;
        unsigned long v = std::strtoul(p, &next, 16);
        if (next == p || *next != ':') return false;
        p = next + 1;
        unsigned long d = std::strtoul(p, &next, 16);
        if (next == p || (*next != 0 && *next != '\r')) return false;
        if (v > 0xFFFF || d > 0xFFFF) return false;
        *vendor = static_cast<long>(v);
        *product = static_cast<long>(d);
        return true;
    }
    return false;
}

// The interface number of a folder name "hidrawN", or -1.
long hidraw_number(const char* name) {
    if (std::strncmp(name, "hidraw", 6) != 0) return -1;
    const char* digits = name + 6;
    if (!*digits || std::strlen(digits) > 9) return -1;
    for (const char* c = digits; *c; ++c)
        if (*c < '0' || *c > '9') return -1;
    return std::strtol(digits, nullptr, 10);
}

// The report descriptor: the sysfs copy, else asked of the open node.
bool report_descriptor(const std::string& device_folder, int fd, std::vector<uint8_t>* out) {
    if (read_file(device_folder + "/report_descriptor", kMaxDescriptor, out) && !out->empty()) return true;
    int size = 0;
    if (ioctl(fd, HIDIOCGRDESCSIZE, &size) != 0 || size <= 0 || static_cast<size_t>(size) > kMaxDescriptor)
        return false;
    hidraw_report_descriptor d{};
    d.size = static_cast<uint32_t>(size);
    if (ioctl(fd, HIDIOCGRDESC, &d) != 0) return false;
    out->assign(d.value, d.value + size);
    return true;
}

}  // namespace

HidRoots hid_roots_from_environment() {
    HidRoots roots;
    const char* sysfs = std::getenv("KORV_HID_SYSFS_ROOT");
    const char* dev = std::getenv("KORV_HID_DEV_ROOT");
    if (sysfs && *sysfs) roots.sysfs = sysfs;
    if (dev && *dev) {
        roots.dev = dev;
        roots.stand_in = true;
    }
    return roots;
}

bool find_hid_device(const HidRoots& roots, int vendor, int product, HidDevice* out) {
    if (vendor <= 0 || product <= 0 || !out) return false;  // an id of 0 names no device
    DIR* dir = opendir(roots.sysfs.c_str());
    if (!dir) return false;
    std::vector<std::pair<long, std::string>> names;
    while (dirent* e = readdir(dir)) {
        long number = hidraw_number(e->d_name);
        if (number >= 0) names.emplace_back(number, e->d_name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());

    for (const auto& [number, name] : names) {
        const std::string device_folder = roots.sysfs + "/" + name + "/device";
        std::vector<uint8_t> uevent;
        long v = 0, p = 0;
        if (!read_file(device_folder + "/uevent", kMaxUevent, &uevent) || !uevent_ids(uevent, &v, &p)) continue;
        if (v != vendor || p != product) continue;
        const std::string node = roots.dev + "/" + name;
        int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) continue;  // not there or not ours to use
        std::vector<uint8_t> descriptor;
        HidReportLengths lengths;
        bool ok = report_descriptor(device_folder, fd, &descriptor) &&
                  parse_report_descriptor(descriptor.data(), descriptor.size(), &lengths);
        ::close(fd);
        if (!ok) continue;
        out->path = node;
        out->lengths = lengths;
        out->raw_hid_only = !roots.stand_in;
        return true;
    }
    return false;
}

std::unique_ptr<Channel> open_hid_device(const HidDevice& device, int* error) {
    int fd = ::open(device.path.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = errno;
        return nullptr;
    }
    return std::make_unique<HidChannel>(fd, device);
}

bool is_hid_node(Channel& channel) {
    auto& hid = static_cast<HidChannel&>(channel);
    struct stat st {};
    if (fstat(hid.fd(), &st) != 0 || !S_ISCHR(st.st_mode)) return false;
    if (!hid.raw_hid_only()) return true;
    // Only the raw HID driver answers this request (/dev/null, a terminal
    // or a serial port refuse it).
    hidraw_devinfo info{};
    return ioctl(hid.fd(), HIDIOCGRAWINFO, &info) == 0;
}

}  // namespace csd
