// The FTDI driver calls of korv_ftdi.h: a simulated back end that records
// what is done to each adapter in files, and a back end for real adapters
// over libftdi1, loaded at run time.
#include "korvos/korv_ftdi.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// libftdi1, bound at run time
// ---------------------------------------------------------------------------

struct ftdi_context;
// Opaque here: only pointers to it are passed between libftdi calls.
struct libusb_device;
// Mirrors the start of libftdi's device list node so the list it returns can be walked through
// next; dev is what is passed back to open and string queries.
struct ftdi_device_list {
    ftdi_device_list* next;
    libusb_device* dev;
};

// Entry points of libftdi1 found with dlsym; ok is true only when every member below was bound,
// and every caller checks it (or a UsbList count) before calling through a pointer.
struct Libftdi {
    bool ok = false;
    ftdi_context* (*new_context)() = nullptr;
    void (*free_context)(ftdi_context*) = nullptr;
    int (*find_all)(ftdi_context*, ftdi_device_list**, int, int) = nullptr;
    void (*list_free)(ftdi_device_list**) = nullptr;
    int (*get_strings)(ftdi_context*, libusb_device*, char*, int, char*, int, char*, int) = nullptr;
    int (*open_dev)(ftdi_context*, libusb_device*) = nullptr;
    int (*close)(ftdi_context*) = nullptr;
    int (*reset)(ftdi_context*) = nullptr;
    int (*set_baudrate)(ftdi_context*, int) = nullptr;
    int (*set_line_property2)(ftdi_context*, int, int, int, int) = nullptr;
    int (*setflowctrl)(ftdi_context*, int) = nullptr;
    int (*setrts)(ftdi_context*, int) = nullptr;
    int (*purge_tx)(ftdi_context*) = nullptr;
    int (*purge_rx)(ftdi_context*) = nullptr;
    int (*write_data)(ftdi_context*, const unsigned char*, int) = nullptr;
};

// Looks up name, then fallback if given, and stores the result in function even when both lookups
// fail, leaving it null; the return says whether one was found.
template <typename F>
bool bind(void* library, F& function, const char* name, const char* fallback = nullptr) {
    void* address = dlsym(library, name);
    if (!address && fallback) address = dlsym(library, fallback);
    function = reinterpret_cast<F>(address);
    return address != nullptr;
}

// Loads the library and binds its symbols once per process under call_once, so concurrent first
// callers wait for a single attempt. If dlopen fails, or any symbol is missing, ok stays false and
// the real-adapter paths report errors. The handle is never closed, so the bound pointers stay
// valid for the life of the process.
const Libftdi& libftdi() {
    static Libftdi lib;
    static std::once_flag once;
    std::call_once(once, [] {
        void* h = dlopen("libftdi1.so.2", RTLD_NOW | RTLD_LOCAL);
        if (!h) return;
        // The && chain stops at the first missing symbol. The two purge calls try the newer flush
        // names first, then the older purge names.
        lib.ok = bind(h, lib.new_context, "ftdi_new") && bind(h, lib.free_context, "ftdi_free") &&
                 bind(h, lib.find_all, "ftdi_usb_find_all") && bind(h, lib.list_free, "ftdi_list_free") &&
                 bind(h, lib.get_strings, "ftdi_usb_get_strings") && bind(h, lib.open_dev, "ftdi_usb_open_dev") &&
                 bind(h, lib.close, "ftdi_usb_close") && bind(h, lib.reset, "ftdi_usb_reset") &&
                 bind(h, lib.set_baudrate, "ftdi_set_baudrate") &&
                 bind(h, lib.set_line_property2, "ftdi_set_line_property2") &&
                 bind(h, lib.setflowctrl, "ftdi_setflowctrl") && bind(h, lib.setrts, "ftdi_setrts") &&
                 bind(h, lib.purge_tx, "ftdi_tcoflush", "ftdi_usb_purge_tx_buffer") &&
                 bind(h, lib.purge_rx, "ftdi_tciflush", "ftdi_usb_purge_rx_buffer") &&
                 bind(h, lib.write_data, "ftdi_write_data");
    });
    return lib;
}

// The adapters libftdi sees, with their serial numbers and descriptions.
struct UsbList {
    // Used only for enumeration and string queries; opened adapters get their own context.
    ftdi_context* context = nullptr;
    ftdi_device_list* list = nullptr;
    // Stays -1 when the library is unusable, the context cannot be made, or find_all fails with a
    // negative code; callers treat any negative count as failure.
    int count = -1;

    UsbList() {
        const Libftdi& lib = libftdi();
        if (!lib.ok) return;
        context = lib.new_context();
        if (!context) return;
        // On success, find_all returns the number of adapters and fills list.
        count = lib.find_all(context, &list, 0, 0);
    }
    // Frees the list before the context it was found with; members that were never set are
    // skipped.
    ~UsbList() {
        const Libftdi& lib = libftdi();
        if (list) lib.list_free(&list);
        if (context) lib.free_context(context);
    }
    // Walks index links from the head. Past the end, or with no list, the result is null.
    libusb_device* device(int index) const {
        ftdi_device_list* entry = list;
        for (int i = 0; entry && i < index; ++i) entry = entry->next;
        return entry ? entry->dev : nullptr;
    }
    // Fills description and serial for one adapter, skipping the manufacturer (null buffer, length
    // 0). Both buffers must hold KORV_FT_STRING_SIZE bytes; false when there is no such adapter or
    // libftdi returns a negative code.
    bool strings(int index, char* description, char* serial) const {
        libusb_device* dev = device(index);
        return dev && libftdi().get_strings(context, dev, nullptr, 0, description, KORV_FT_STRING_SIZE, serial,
                                            KORV_FT_STRING_SIZE) >= 0;
    }
};

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

struct Device {
    // Chooses the back end for every call on this handle. Only the members of that back end are
    // used.
    bool simulated = false;
    // Simulation.
    std::string folder;
    // Both files are opened for append when the handle opens and closed by korv_ft_close.
    int log_fd = -1;
    int frames_fd = -1;
    // Taken from a fail-write file. With "2", the first two writes succeed and every later write
    // fails.
    long writes_allowed = -1;  // -1: every write succeeds
    long writes = 0;
    // Real adapter.
    ftdi_context* context = nullptr;
    // Kept because libftdi sets word length, stop bits, parity and break in one call. The break
    // calls resend these values with the break flag.
    int bits = 8, stop = 0, parity = 0;
};

std::mutex g_handles_lock;
// Every open handle. A handle is used only after it is found here, so a stale or foreign pointer
// gives KORV_FT_INVALID_HANDLE instead of being dereferenced.
std::set<Device*> g_handles;

// The open adapter behind a handle, or null.
Device* lookup(KORV_FT_HANDLE handle) {
    std::lock_guard<std::mutex> lock(g_handles_lock);
    auto it = g_handles.find(static_cast<Device*>(handle));
    return it == g_handles.end() ? nullptr : *it;
}

// ---------------------------------------------------------------------------
// Simulation
// ---------------------------------------------------------------------------

const char* simulation_folder() {
    // A set but empty variable counts as unset, which selects the real adapters.
    const char* folder = std::getenv("KORV_FTDI_SIMULATE");
    return folder && *folder ? folder : nullptr;
}

// True for any path stat can see, file or folder.
bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The adapters of the simulation folder, in name order; false when the
// count is to fail.
bool simulated_adapters(const char* folder, std::vector<std::string>& names) {
    if (exists(std::string(folder) + "/fail-list")) return false;
    DIR* dir = opendir(folder);
    if (!dir) return false;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (stat((std::string(folder) + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return true;
}

// Reads at most 511 characters of the first line. A missing or empty file gives an empty string.
// Trailing CR and LF are stripped.
std::string first_line(const std::string& path) {
    std::string line;
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char buffer[512];
        if (std::fgets(buffer, sizeof buffer, f)) line = buffer;
        std::fclose(f);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// Copies at most KORV_FT_STRING_SIZE - 1 characters and always terminates, so out must hold
// KORV_FT_STRING_SIZE bytes.
void copy_string(char* out, const std::string& text) {
    size_t n = std::min(text.size(), static_cast<size_t>(KORV_FT_STRING_SIZE - 1));
    std::memcpy(out, text.data(), n);
    out[n] = 0;
}

// Lets the compiler check the format arguments at each call.
void record(Device* device, const char* format, ...) __attribute__((format(printf, 2, 3)));
void record(Device* device, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the untruncated length. For a 300-character message it stores 254
    // characters plus a terminator in the 255 bytes it is given. n is then clamped to 254, the
    // newline goes at index 254, and 255 bytes are written.
    int n = std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (n < 0) return;
    n = std::min(n, static_cast<int>(sizeof line - 2));
    line[n++] = '\n';
    // One write per line: a reader never sees two lines mixed.
    ssize_t done = ::write(device->log_fd, line, n);
    (void)done;
}

// Nanoseconds since an arbitrary fixed point: 3 s and 5 ns give 3000000005. Only differences
// between readings have meaning.
int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Marker files in the adapter's folder inject failures. A fail-open file makes open fail. A
// fail-write file holds the number of writes that succeed; a negative value becomes 0, and text
// that is not a number also gives 0, so every write fails.
KORV_FT_STATUS simulated_open(const char* folder, const std::string& serial, KORV_FT_HANDLE* handle) {
    // The serial number names a folder of the simulation: nothing else.
    if (serial.empty() || serial == "." || serial == ".." || serial.find('/') != std::string::npos) {
        return KORV_FT_DEVICE_NOT_FOUND;
    }
    std::string path = std::string(folder) + "/" + serial;
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return KORV_FT_DEVICE_NOT_FOUND;
    if (exists(path + "/fail-open")) return KORV_FT_DEVICE_NOT_OPENED;
    Device* device = new (std::nothrow) Device;
    if (!device) return KORV_FT_INSUFFICIENT_RESOURCES;
    device->simulated = true;
    device->folder = path;
    // Append mode keeps the records of earlier opens, so one folder can collect a whole session's
    // history.
    device->log_fd = ::open((path + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    device->frames_fd = ::open((path + "/frames").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (device->log_fd < 0 || device->frames_fd < 0) {
        if (device->log_fd >= 0) ::close(device->log_fd);
        if (device->frames_fd >= 0) ::close(device->frames_fd);
        delete device;
        return KORV_FT_DEVICE_NOT_OPENED;
    }
    if (exists(path + "/fail-write")) {
        std::string count = first_line(path + "/fail-write");
        device->writes_allowed = std::max(0L, std::strtol(count.c_str(), nullptr, 10));
    }
    // Recorded before the handle is registered, so "open" is always the first line of each
    // session.
    record(device, "open");
    {
        std::lock_guard<std::mutex> lock(g_handles_lock);
        g_handles.insert(device);
    }
    *handle = device;
    return KORV_FT_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// The calls
// ---------------------------------------------------------------------------

KORV_FT_STATUS korv_ft_list_devices(void* arg1, void* arg2, uint32_t flags) {
    const char* folder = simulation_folder();
    if (flags == KORV_FT_LIST_NUMBER_ONLY) {
        if (!arg1) return KORV_FT_INVALID_PARAMETER;
        if (folder) {
            std::vector<std::string> names;
            if (!simulated_adapters(folder, names)) return KORV_FT_OTHER_ERROR;
            *static_cast<uint32_t*>(arg1) = static_cast<uint32_t>(names.size());
            return KORV_FT_OK;
        }
        UsbList usb;
        if (usb.count < 0) return KORV_FT_OTHER_ERROR;
        *static_cast<uint32_t*>(arg1) = static_cast<uint32_t>(usb.count);
        return KORV_FT_OK;
    }
    if ((flags & KORV_FT_LIST_BY_INDEX) == 0 || !arg2) return KORV_FT_INVALID_PARAMETER;
    uint32_t what = flags & ~KORV_FT_LIST_BY_INDEX;
    if (what != KORV_FT_OPEN_BY_SERIAL_NUMBER && what != KORV_FT_OPEN_BY_DESCRIPTION) return KORV_FT_INVALID_PARAMETER;
    // The index travels in the pointer's value: (void*)2 asks for the third adapter in listing
    // order.
    uintptr_t index = reinterpret_cast<uintptr_t>(arg1);
    char* out = static_cast<char*>(arg2);
    if (folder) {
        std::vector<std::string> names;
        if (!simulated_adapters(folder, names)) return KORV_FT_OTHER_ERROR;
        if (index >= names.size()) return KORV_FT_DEVICE_NOT_FOUND;
        std::string path = std::string(folder) + "/" + names[index];
        if (exists(path + "/fail-strings")) return KORV_FT_OTHER_ERROR;
        // In the simulation, the serial number is the folder name and the description is the first
        // line of its description file.
        copy_string(out, what == KORV_FT_OPEN_BY_SERIAL_NUMBER ? names[index] : first_line(path + "/description"));
        return KORV_FT_OK;
    }
    UsbList usb;
    if (usb.count < 0) return KORV_FT_OTHER_ERROR;
    // Enumeration is repeated on every call, so the index refers to the adapters present now.
    if (index >= static_cast<uintptr_t>(usb.count)) return KORV_FT_DEVICE_NOT_FOUND;
    char description[KORV_FT_STRING_SIZE] = {}, serial[KORV_FT_STRING_SIZE] = {};
    if (!usb.strings(static_cast<int>(index), description, serial)) return KORV_FT_OTHER_ERROR;
    // Forces termination in case libftdi filled a buffer completely.
    description[KORV_FT_STRING_SIZE - 1] = serial[KORV_FT_STRING_SIZE - 1] = 0;
    copy_string(out, what == KORV_FT_OPEN_BY_SERIAL_NUMBER ? serial : description);
    return KORV_FT_OK;
}

// Flags must be exactly one of serial or description. On every failure, *handle is left null.
KORV_FT_STATUS korv_ft_open_ex(const void* arg, uint32_t flags, KORV_FT_HANDLE* handle) {
    if (!arg || !handle) return KORV_FT_INVALID_PARAMETER;
    if (flags != KORV_FT_OPEN_BY_SERIAL_NUMBER && flags != KORV_FT_OPEN_BY_DESCRIPTION) {
        return KORV_FT_INVALID_PARAMETER;
    }
    *handle = nullptr;
    std::string wanted = static_cast<const char*>(arg);
    if (const char* folder = simulation_folder()) {
        if (flags == KORV_FT_OPEN_BY_SERIAL_NUMBER) return simulated_open(folder, wanted, handle);
        std::vector<std::string> names;
        // A listing failure reads here as "not found" rather than as an other error.
        if (!simulated_adapters(folder, names)) return KORV_FT_DEVICE_NOT_FOUND;
        for (const std::string& name : names) {
            // The first folder in name order whose description matches is opened; later matches
            // are never reached.
            if (first_line(std::string(folder) + "/" + name + "/description") == wanted) {
                return simulated_open(folder, name, handle);
            }
        }
        return KORV_FT_DEVICE_NOT_FOUND;
    }
    const Libftdi& lib = libftdi();
    UsbList usb;
    if (usb.count < 0) return KORV_FT_DEVICE_NOT_FOUND;
    for (int i = 0; i < usb.count; ++i) {
        char description[KORV_FT_STRING_SIZE] = {}, serial[KORV_FT_STRING_SIZE] = {};
        // An adapter whose strings cannot be read is skipped rather than failing the search.
        if (!usb.strings(i, description, serial)) continue;
        description[KORV_FT_STRING_SIZE - 1] = serial[KORV_FT_STRING_SIZE - 1] = 0;
        if (wanted != (flags == KORV_FT_OPEN_BY_SERIAL_NUMBER ? serial : description)) continue;
        Device* device = new (std::nothrow) Device;
        if (!device) return KORV_FT_INSUFFICIENT_RESOURCES;
        // A fresh context owned by the handle. The libusb_device comes from usb's list, which
        // stays alive until this function returns.
        device->context = lib.new_context();
        if (!device->context || lib.open_dev(device->context, usb.device(i)) < 0) {
            if (device->context) lib.free_context(device->context);
            delete device;
            return KORV_FT_DEVICE_NOT_OPENED;
        }
        {
            std::lock_guard<std::mutex> lock(g_handles_lock);
            g_handles.insert(device);
        }
        *handle = device;
        return KORV_FT_OK;
    }
    return KORV_FT_DEVICE_NOT_FOUND;
}

namespace {

// Any negative libftdi code becomes an I/O error; zero and positive codes become success.
KORV_FT_STATUS result(int code) { return code < 0 ? KORV_FT_IO_ERROR : KORV_FT_OK; }

// brk is 1 to hold the line in break, 0 to release it.
KORV_FT_STATUS set_line(Device* d, int brk) {
    return result(libftdi().set_line_property2(d->context, d->bits, d->stop, d->parity, brk));
}

}  // namespace

KORV_FT_STATUS korv_ft_reset_device(KORV_FT_HANDLE handle) {
    Device* d = lookup(handle);
    if (!d) return KORV_FT_INVALID_HANDLE;
    if (d->simulated) {
        record(d, "reset");
        return KORV_FT_OK;
    }
    return result(libftdi().reset(d->context));
}

KORV_FT_STATUS korv_ft_set_divisor(KORV_FT_HANDLE handle, uint16_t divisor) {
    Device* d = lookup(handle);
    if (!d) return KORV_FT_INVALID_HANDLE;
    // Zero is rejected before either back end; the real back end divides by it.
    if (divisor == 0) return KORV_FT_INVALID_PARAMETER;
    if (d->simulated) {
        record(d, "divisor %u", static_cast<unsigned>(divisor));
        return KORV_FT_OK;
    }
    // The divisor becomes a baud rate by integer division: divisor 26 gives 3000000 / 26 = 115384.
    return result(libftdi().set_baudrate(d->context, 3000000 / divisor));
}

KORV_FT_STATUS korv_ft_set_data_characteristics(KORV_FT_HANDLE handle, uint8_t word_length, uint8_t stop_bits,
                                                 uint8_t parity) {
    Device* d = lookup(handle);
    if (!d) return KORV_FT_INVALID_HANDLE;
    // Accepted: word length 7 or 8, stop bits 0 or 2, parity 0 to 4. The simulation records the
    // values but does not store them.
    if ((word_length != 7 && word_length != 8) || (stop_bits != 0 && stop_bits != 2) || parity > 4) {
        return KORV_FT_INVALID_PARAMETER;
    }
    if (d->simulated) {
        record(d, "data %u %u %u", word_length, stop_bits, parity);
        return KORV_FT_OK;
    }
    // libftdi counts the same way: 7 or 8 bits, stop bits 0 (one) or 2 (two),
    // parity none, odd, even, mark, space.
    d->bits = word_length;
    d->stop = stop_bits;
    d->parity = parity;
    return set_line(d, 0);
}

KORV_FT_STATUS korv_ft_set_flow_control(KORV_FT_HANDLE handle, uint16_t flow, uint8_t xon, uint8_t xoff) {
    Device* d = lookup(handle);
    if (!d) return KORV_FT_INVALID_HANDLE;
    if (d->simulated) {
        // Both xon and xoff are recorded. The real path passes only flow to libftdi.
        record(d, "flow %u %u %u", static_cast<unsigned>(flow), xon, xoff);
        return KORV_FT_OK;
    }
    // The flow-control modes have the same values in libftdi.
    return result(libftdi().setflowctrl(d->context, flow));
}

KORV_FT_STATUS korv_ft_clr_rts(KORV_FT_HANDLE handle) {
    Device* d = lookup(handle);
    if (!d) return KORV_FT_INVALID_HANDLE;
    if (d->simulated) {
        record(d, "rts 0");
        return KORV_FT_OK;
    }
    return result(libftdi().setrts(d->context, 0));
}

// TX is flushed before RX; the first failure returns at once, leaving RX untouched.
KORV_FT_STATUS korv_ft_purge(KORV_FT_HANDLE handle, uint32_t mask) {
    Device* d = lookup(handle);
    if (!d) return KORV_FT_INVALID_HANDLE;
    if (d->simulated) {
        record(d, "purge %u", mask);
        return KORV_FT_OK;
    }
    if ((mask & KORV_FT_PURGE_TX) && libftdi().purge_tx(d->context) < 0) return KORV_FT_IO_ERROR;
    if ((mask & KORV_FT_PURGE_RX) && libftdi().purge_rx(d->context) < 0) return KORV_FT_IO_ERROR;
    return KORV_FT_OK;
}

KORV_FT_STATUS korv_ft_set_break_on(KORV_FT_HANDLE handle) {
    Device* d = lookup(handle);
    if (!d) return KORV_FT_INVALID_HANDLE;
    if (d->simulated) {
        // The timestamps let a reader of the log measure how long the break lasted.
        record(d, "break on %lld", static_cast<long long>(monotonic_ns()));
        return KORV_FT_OK;
    }
    return set_line(d, 1);
}

KORV_FT_STATUS korv_ft_set_break_off(KORV_FT_HANDLE handle) {
    Device* d = lookup(handle);
    if (!d) return KORV_FT_INVALID_HANDLE;
    if (d->simulated) {
        record(d, "break off %lld", static_cast<long long>(monotonic_ns()));
        return KORV_FT_OK;
    }
    return set_line(d, 0);
}

KORV_FT_STATUS korv_ft_write(KORV_FT_HANDLE handle, const void* buffer, uint32_t size, uint32_t* written) {
    Device* d = lookup(handle);
    if (!d) return KORV_FT_INVALID_HANDLE;
    // Sizes above INT_MAX are refused because libftdi takes the length as int. A null buffer is
    // allowed only with size 0.
    if (!written || (!buffer && size) || size > 0x7fffffff) return KORV_FT_INVALID_PARAMETER;
    *written = 0;
    if (d->simulated) {
        // The moment the first byte would leave the adapter.
        const int64_t start = monotonic_ns();
        // writes counts only fully successful writes. With writes_allowed 2, the third call fails
        // here.
        if (d->writes_allowed >= 0 && d->writes >= d->writes_allowed) {
            record(d, "write failed");
            return KORV_FT_IO_ERROR;
        }
        const char* bytes = static_cast<const char*>(buffer);
        uint32_t done = 0;
        // Loops over short writes and retries when interrupted by a signal; a zero-byte write
        // counts as failure.
        while (done < size) {
            ssize_t n = ::write(d->frames_fd, bytes + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return KORV_FT_IO_ERROR;
            done += static_cast<uint32_t>(n);
        }
        // A write that fails partway leaves writes and *written unchanged, even though some bytes
        // may already be in the frames file.
        ++d->writes;
        *written = done;
        record(d, "write %u %lld", size, static_cast<long long>(start));
        return KORV_FT_OK;
    }
    // libftdi may send fewer bytes than asked; the count it returns is passed on.
    int n = libftdi().write_data(d->context, static_cast<const unsigned char*>(buffer), static_cast<int>(size));
    if (n < 0) return KORV_FT_IO_ERROR;
    *written = static_cast<uint32_t>(n);
    return KORV_FT_OK;
}

// The handle leaves the set under the lock before its resources are released, so a second close,
// or any later call with it, gets KORV_FT_INVALID_HANDLE.
KORV_FT_STATUS korv_ft_close(KORV_FT_HANDLE handle) {
    Device* d = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_handles_lock);
        auto it = g_handles.find(static_cast<Device*>(handle));
        if (it == g_handles.end()) return KORV_FT_INVALID_HANDLE;
        d = *it;
        g_handles.erase(it);
    }
    if (d->simulated) {
        // Written while log_fd is still open, so "close" is the last line of the session.
        record(d, "close");
        ::close(d->log_fd);
        ::close(d->frames_fd);
    } else {
        // The device is closed before its context is freed.
        libftdi().close(d->context);
        libftdi().free_context(d->context);
    }
    delete d;
    return KORV_FT_OK;
}
