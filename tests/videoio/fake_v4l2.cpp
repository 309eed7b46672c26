// The fake Video4Linux2 kernel driver (see fake_v4l2.h).
#include "fake_v4l2.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace fakev4l2 {

namespace {

// REQBUFS grants at most this many buffers and writes the granted count back: a request for 20
// gets 8.
constexpr unsigned kMaxBuffers = 8;
// QUERYBUF hands out this offset and fake_mmap shifts it back, so buffer 3 has offset 196608, and
// that offset maps to buffer 3 again.
constexpr int kOffsetShift = 16;  // mmap offset of buffer i: i << 16

// One camera node's state. It is shared through shared_ptr by the camera map and by every handle
// opened on the node, so a handle still reaches its camera after Unplug or Reset drops it from the
// map.
struct Camera {
    CameraSetup setup;
    std::string path;
    // fourcc, stride and image_size are set together by set_format: from the setup at AddCamera,
    // and again when S_FMT picks a listed format.
    uint32_t fourcc = 0;
    int stride = 0;
    uint32_t image_size = 0;
    // Set by Unplug. From then on, ioctl, mmap and read on any handle of the camera fail with
    // ENODEV, and open_camera no longer matches it.
    bool gone = false;
};

// The driver side of one opened node. In memory-mapped streaming, buffer indices move from queued
// (given back by QBUF) to done (filled by Produce) and leave through DQBUF. read() frames go
// through pending_reads instead.
struct Handle {
    std::shared_ptr<Camera> camera;
    bool streaming = false;
    // Each buffer is image_size bytes, zero-filled by REQBUFS. mmap returns its storage directly,
    // so the reader's address holds until REQBUFS clears the buffers or the handle is closed.
    std::vector<std::vector<uint8_t>> buffers;
    std::deque<uint32_t> queued;                          // owned by the driver, empty
    struct Filled {
        uint32_t index;
        uint32_t used;  // bytes
        bool damaged;
    };
    // Each entry has one count on the handle's eventfd. DQBUF takes the entry and its count
    // together, so poll reports readable exactly while this is not empty.
    std::deque<Filled> done;
    // Filled by Produce for cameras without streaming. read() takes the front frame together with
    // one eventfd count.
    std::deque<std::vector<uint8_t>> pending_reads;       // read() frames
};

// Set by the first Reset.  Until then every call goes straight on: the
// sanitizer runtimes call some of these functions while they start, before
// anything here may take a lock or allocate.
std::atomic<bool> g_active{false};

// lock guards every field and every Handle and Camera reached through them. changed is notified on
// open, close, QBUF and STREAMON, so WaitReady and WaitAllQueued check their conditions again.
struct State {
    std::mutex lock;
    std::condition_variable changed;
    std::string folder;
    std::map<std::string, std::shared_ptr<Camera>> cameras;  // by node name
    // The key is the eventfd number the intercepted open returned; close, ioctl, mmap and read use
    // it to recognize a camera handle.
    std::map<int, Handle> handles;                           // by fd
};

State& state() {
    // Never deleted, so no destructor runs at exit, and a close() during static destruction still
    // finds the lock and the map.
    static State* s = new State;  // used by close() until the very end
    return *s;
}

// The C library's function of a name, looked up once.  No function-local
// static: its guard is a call the sanitizer runtimes follow, and these
// functions run while they start.
template <typename F>
F real(std::atomic<void*>& slot, const char* name) {
    // Relaxed atomics suffice for a single pointer: two threads that race here both look the name
    // up and store what they found.
    void* p = slot.load(std::memory_order_relaxed);
    if (!p) {
        // RTLD_NEXT skips this program's own definitions, so the result is the next one in load
        // order rather than the function defined here.
        p = dlsym(RTLD_NEXT, name);
        slot.store(p, std::memory_order_relaxed);
    }
    return reinterpret_cast<F>(p);
}

// One cache slot per intercepted name, filled by the first call that falls through to the C
// library.
std::atomic<void*> g_open, g_open64, g_close, g_ioctl, g_mmap, g_mmap64, g_munmap, g_read;

// Adds one to the eventfd counter, which makes the handle readable for the reader's poll.
void signal_fd(int fd) {
    uint64_t one = 1;
    (void)syscall(SYS_write, fd, &one, sizeof one);
}

// The eventfd is nonblocking, so on a zero counter the read fails and the counter stays at zero.
void consume_fd(int fd) {
    uint64_t value = 0;
    (void)syscall(SYS_read, fd, &value, sizeof value);  // semaphore: takes one
}

// Reads until the nonblocking eventfd fails on a zero counter. This leaves no ready signal behind
// once STREAMOFF has dropped every done frame.
void drain_fd(int fd) {
    uint64_t value = 0;
    while (syscall(SYS_read, fd, &value, sizeof value) > 0) {
    }
}

// Bytes in one packed row: YUYV and UYVY have 2 per pixel, BGR24 has 3, and every other code has
// 1, which for NV12 is its Y row. Width 8 in YUYV gives 16.
uint32_t bytes_per_pixel_row(uint32_t fourcc, int width) {
    switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
        return static_cast<uint32_t>(width) * 2;
    case V4L2_PIX_FMT_BGR24:
        return static_cast<uint32_t>(width) * 3;
    default:
        return static_cast<uint32_t>(width);
    }
}

// The stride is the setup's when it gives one, else the packed row. NV12 adds half as many rows
// again for its chroma plane. For example, 8x4 NV12 has stride 8, 6 rows and 48 bytes, and 5x3
// BGR24 with stride 24 has 72 bytes.
void set_format(Camera& c, uint32_t fourcc) {
    c.fourcc = fourcc;
    const uint32_t packed = bytes_per_pixel_row(fourcc, c.setup.width);
    c.stride = c.setup.stride ? c.setup.stride : static_cast<int>(packed);
    uint32_t rows = static_cast<uint32_t>(c.setup.height);
    if (fourcc == V4L2_PIX_FMT_NV12) rows = rows + rows / 2;
    c.image_size = static_cast<uint32_t>(c.stride) * rows;
}

// The list that ENUM_FMT reports and S_FMT accepts; with no list in the setup, it is the setup's
// fourcc alone.
std::vector<uint32_t> formats_of(const Camera& c) {
    return c.setup.formats.empty() ? std::vector<uint32_t>{c.setup.fourcc} : c.setup.formats;
}

// Reports the camera's current format whatever the caller asked for, so S_FMT answers a refused
// format with the one that stays.
void fill_pix(const Camera& c, v4l2_format* f) {
    f->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    f->fmt.pix.width = static_cast<uint32_t>(c.setup.width);
    f->fmt.pix.height = static_cast<uint32_t>(c.setup.height);
    f->fmt.pix.pixelformat = c.fourcc;
    f->fmt.pix.field = V4L2_FIELD_NONE;
    f->fmt.pix.bytesperline = static_cast<uint32_t>(c.stride);
    f->fmt.pix.sizeimage = c.image_size;
}

// The system-call convention: the error goes in errno and the result is -1.
int fail(int error) {
    errno = error;
    return -1;
}

// One V4L2 request on a fake handle; the state lock is held.
int handle_ioctl(State& s, int fd, Handle& h, unsigned long request, void* arg) {
    Camera& c = *h.camera;
    // Checked before any request, so an unplugged camera answers every ioctl with ENODEV.
    if (c.gone) return fail(ENODEV);
    switch (request) {
    case VIDIOC_QUERYCAP: {
        auto* cap = static_cast<v4l2_capability*>(arg);
        std::memset(cap, 0, sizeof *cap);
        // The literal is shorter than the field, so strncpy pads the rest with zeros.
        std::strncpy(reinterpret_cast<char*>(cap->driver), "fakev4l2", sizeof cap->driver);
        // The card field is filled to its end without a terminator when the
        // name is that long, as the kernel may.
        std::memcpy(cap->card, c.setup.card.data(), std::min(c.setup.card.size(), sizeof cap->card));
        std::strncpy(reinterpret_cast<char*>(cap->bus_info), "usb-fake", sizeof cap->bus_info);
        // A metadata node reports META_CAPTURE instead of VIDEO_CAPTURE, which is what lets the
        // listing leave it out.
        uint32_t caps = c.setup.capture ? V4L2_CAP_VIDEO_CAPTURE : V4L2_CAP_META_CAPTURE;
        if (c.setup.streaming) caps |= V4L2_CAP_STREAMING;
        if (c.setup.readwrite) caps |= V4L2_CAP_READWRITE;
        cap->device_caps = caps;
        // DEVICE_CAPS in capabilities says that device_caps is filled in.
        cap->capabilities = caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_G_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        // A metadata node has no pixel format and answers EINVAL.
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || !c.setup.capture) return fail(EINVAL);
        fill_pix(c, f);
        return 0;
    }
    case VIDIOC_S_FMT: {
        auto* f = static_cast<v4l2_format*>(arg);
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
        // The format is fixed once buffers exist or the handle streams. REQBUFS with a count of 0
        // empties the buffers and makes the format changeable again.
        if (h.streaming || !h.buffers.empty()) return fail(EBUSY);
        const auto list = formats_of(c);
        // A format outside the list leaves the current one in place; the call still succeeds and
        // reports that format back. The change is made on the shared Camera, which CurrentFourcc
        // reads.
        if (std::find(list.begin(), list.end(), f->fmt.pix.pixelformat) != list.end())
            set_format(c, f->fmt.pix.pixelformat);
        fill_pix(c, f);
        return 0;
    }
    case VIDIOC_ENUM_FMT: {
        auto* d = static_cast<v4l2_fmtdesc*>(arg);
        const auto list = formats_of(c);
        // An index past the list ends the caller's enumeration with EINVAL. For a one-format
        // camera, index 0 answers and index 1 fails.
        if (d->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || d->index >= list.size()) return fail(EINVAL);
        d->pixelformat = list[d->index];
        return 0;
    }
    case VIDIOC_G_PARM: {
        auto* p = static_cast<v4l2_streamparm*>(arg);
        // A camera set up without a rate answers ENOTTY, as a driver lacking the request would.
        if (!c.setup.has_rate) return fail(ENOTTY);
        // timeperframe is seconds per frame, the inverse of the setup's frames per second:
        // 30000/1001 frames a second is reported as 1001/30000.
        p->parm.capture.timeperframe.numerator = c.setup.rate_denominator;
        p->parm.capture.timeperframe.denominator = c.setup.rate_numerator;
        return 0;
    }
    case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        // Only memory-mapped buffers exist here, and only on cameras set up for streaming.
        if (!c.setup.streaming || r->memory != V4L2_MEMORY_MMAP) return fail(EINVAL);
        if (h.streaming) return fail(EBUSY);
        // Every earlier buffer and queue entry goes, so a count of 0 leaves the handle with none.
        h.buffers.clear();
        h.queued.clear();
        h.done.clear();
        const uint32_t n = std::min(r->count, kMaxBuffers);
        for (uint32_t i = 0; i < n; ++i) h.buffers.emplace_back(c.image_size, 0);
        r->count = n;
        return 0;
    }
    case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= h.buffers.size()) return fail(EINVAL);
        b->length = static_cast<uint32_t>(h.buffers[b->index].size());
        // For index 2 the offset is 131072, which fake_mmap turns back into 2.
        b->m.offset = b->index << kOffsetShift;
        return 0;
    }
    case VIDIOC_QBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= h.buffers.size()) return fail(EINVAL);
        // The index joins the end of the queue Produce fills from; the notify wakes WaitReady.
        h.queued.push_back(b->index);
        s.changed.notify_all();
        return 0;
    }
    case VIDIOC_DQBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        // The node is nonblocking: with no filled buffer the answer is EAGAIN, and the reader
        // waits in poll for an eventfd count.
        if (h.done.empty()) return fail(EAGAIN);
        const Handle::Filled filled = h.done.front();
        h.done.pop_front();
        // Keeps the eventfd count equal to the number of done entries.
        consume_fd(fd);
        b->index = filled.index;
        b->bytesused = filled.used;
        b->length = static_cast<uint32_t>(h.buffers[filled.index].size());
        // A damaged frame still comes with its bytes, plus the error flag.
        b->flags = filled.damaged ? V4L2_BUF_FLAG_ERROR : 0;
        return 0;
    }
    case VIDIOC_STREAMON:
        // STREAMON needs REQBUFS first, but it does not need a queued buffer.
        if (h.buffers.empty()) return fail(EINVAL);
        h.streaming = true;
        s.changed.notify_all();
        return 0;
    case VIDIOC_STREAMOFF:
        // The buffers stay allocated. queued and done are emptied and the eventfd is drained, so a
        // new STREAMON starts with nothing queued and nothing ready.
        h.streaming = false;
        h.queued.clear();
        h.done.clear();
        drain_fd(fd);
        return 0;
    default:
        // Any other request is unknown to this driver.
        return fail(ENOTTY);
    }
}

// A read() camera's handle counts as streaming as soon as it is open; a streaming camera's handle
// counts only after STREAMON.
bool handle_streams(const Handle& h) {
    return h.camera->setup.streaming ? h.streaming : true;
}

// Returns the first such handle in fd order; Produce and both waits act on this handle alone.
Handle* streaming_handle(State& s, const std::string& node) {
    for (auto& [fd, h] : s.handles)
        if (h.camera->setup.node == node && !h.camera->gone && handle_streams(h)) return &h;
    return nullptr;
}

// Reverse lookup of the map key by address; Produce passes a handle it has just found in the map.
int handle_fd_of(State& s, const Handle* h) {
    for (auto& [fd, e] : s.handles)
        if (&e == h) return fd;
    return -1;
}

}  // namespace

// File-system calls run outside the state lock: they may close files, and
// close() takes the lock.
void Reset(const std::string& folder) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    // From here on the intercepts route calls through this state. The store happens under the
    // lock, after the folder exists.
    g_active.store(true);
    s.folder = folder;
    // Handles stay: a handle that is still open keeps its Camera through its own pointer.
    s.cameras.clear();
    // Points the driver at this folder through the environment.
    setenv("KORV_V4L2_DEV_ROOT", folder.c_str(), 1);
}

void AddCamera(const CameraSetup& setup) {
    State& s = state();
    auto c = std::make_shared<Camera>();
    c->setup = setup;
    // Path takes the state lock itself, so it must be called before the lock below is taken.
    c->path = Path(setup.node);
    // The format is computed before the camera is published in the map.
    set_format(*c, setup.fourcc);
    {
        std::lock_guard<std::mutex> hold(s.lock);
        // A camera with the same node name replaces the earlier one in the map.
        s.cameras[setup.node] = c;
    }
    // The node appears last, with its camera ready behind it, as a kernel
    // node does.
    FILE* f = std::fopen(c->path.c_str(), "w");
    // Nothing is written; the empty file is the node.
    if (f) std::fclose(f);
}

void Unplug(const std::string& node) {
    State& s = state();
    std::string path;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        auto it = s.cameras.find(node);
        // An unknown or already unplugged node changes nothing.
        if (it == s.cameras.end()) return;
        // gone is set before the camera leaves the map, so every handle still holding it fails
        // from now on.
        it->second->gone = true;
        path = it->second->path;
        for (auto& [fd, h] : s.handles)
            if (h.camera == it->second) signal_fd(fd);  // wakes a waiting reader
        s.cameras.erase(it);
    }
    // Removed outside the lock, as in Reset.
    std::filesystem::remove(path);
}

bool Produce(const std::string& node, const std::vector<uint8_t>& bytes, bool damaged) {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    Handle* h = streaming_handle(s, node);
    if (!h) return false;
    // A read() camera takes every frame, with no limit on how many wait.
    if (!h->camera->setup.streaming) {
        h->pending_reads.push_back(bytes);
    } else {
        // With no buffer queued, the frame is dropped and false is returned; nothing is signalled.
        if (h->queued.empty()) return false;
        const uint32_t index = h->queued.front();
        h->queued.pop_front();
        std::vector<uint8_t>& buffer = h->buffers[index];
        // The frame is cut to the buffer: 20 bytes into a 16-byte buffer records 16 used. A
        // shorter frame leaves the buffer's later bytes as they were and reports only its own size
        // as used.
        const size_t n = std::min(bytes.size(), buffer.size());
        std::memcpy(buffer.data(), bytes.data(), n);
        h->done.push_back({index, static_cast<uint32_t>(n), damaged});
    }
    // One eventfd count per ready frame wakes the reader's poll.
    signal_fd(handle_fd_of(s, h));
    return true;
}

bool WaitReady(const std::string& node, int ms) {
    State& s = state();
    std::unique_lock<std::mutex> hold(s.lock);
    // The condition is checked under the lock first and again after each notify; false means the
    // time ran out with the condition still unmet.
    return s.changed.wait_for(hold, std::chrono::milliseconds(ms), [&] {
        Handle* h = streaming_handle(s, node);
        // A read() camera needs only an open handle; a streaming camera also needs a queued
        // buffer.
        return h && (!h->camera->setup.streaming || !h->queued.empty());
    });
}

bool WaitAllQueued(const std::string& node, int ms) {
    State& s = state();
    std::unique_lock<std::mutex> hold(s.lock);
    return s.changed.wait_for(hold, std::chrono::milliseconds(ms), [&] {
        Handle* h = streaming_handle(s, node);
        // True once the reader has dequeued every filled buffer and queued each one back. QBUF
        // notifies, so the last requeue wakes this wait.
        return h && h->done.empty() && h->queued.size() == h->buffers.size();
    });
}

int OpenHandles(const std::string& node) {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    int n = 0;
    for (auto& [fd, h] : s.handles)
        if (h.camera->setup.node == node) ++n;
    return n;
}

bool Streaming(const std::string& node) {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    for (auto& [fd, h] : s.handles)
        if (h.camera->setup.node == node && h.streaming) return true;
    return false;
}

uint32_t CurrentFourcc(const std::string& node) {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    auto it = s.cameras.find(node);
    // 0 for a node never added or already unplugged.
    return it == s.cameras.end() ? 0 : it->second->fourcc;
}

std::string Path(const std::string& node) {
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    // This is the string open_camera compares against. Before the first Reset the folder is empty,
    // and the result starts with "/".
    return s.folder + "/" + node;
}

// ---------------------------------------------------------------------------
// The system calls the driver makes
// ---------------------------------------------------------------------------

namespace {

// A new handle when `path` is a camera node that is present; -1 otherwise.
int open_camera(const char* path) {
    // Before the first Reset, every open goes straight to the C library.
    if (!path || !g_active.load()) return -1;
    State& s = state();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.folder.empty()) return -1;
    for (auto& [node, c] : s.cameras) {
        // The path must match Path's spelling exactly; any other spelling of the same file goes on
        // to the C library.
        if (c->gone || c->path != path) continue;
        // The handle is a real eventfd, so poll and the real close work on it. EFD_SEMAPHORE makes
        // each read take one frame's count.
        int fd = eventfd(0, EFD_NONBLOCK | EFD_SEMAPHORE | EFD_CLOEXEC);
        // -2 tells open_common that the node matched but no handle could be made; errno is the one
        // eventfd set.
        if (fd < 0) return -2;
        Handle h;
        h.camera = c;
        s.handles[fd] = std::move(h);
        // Wakes WaitReady, which for a read() camera needs only an open handle.
        s.changed.notify_all();
        return fd;
    }
    return -1;
}

int open_common(const char* real_name, const char* path, int flags, va_list args) {
    mode_t mode = 0;
    // open takes a third argument only with O_CREAT or O_TMPFILE, so it is read only then.
    if (flags & (O_CREAT | O_TMPFILE)) mode = static_cast<mode_t>(va_arg(args, int));
    int fd = open_camera(path);
    if (fd >= 0) return fd;
    // The node matched but eventfd failed, so the open fails with eventfd's errno.
    if (fd == -2) return -1;
    using OpenFn = int (*)(const char*, int, ...);
    // Each entry point goes on to the C library function of its own name.
    OpenFn fn = std::strcmp(real_name, "open64") == 0 ? real<OpenFn>(g_open64, "open64") : real<OpenFn>(g_open, "open");
    return fn(path, flags, mode);
}

}  // namespace

}  // namespace fakev4l2

using namespace fakev4l2;

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    int r = open_common("open", path, flags, args);
    va_end(args);
    return r;
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    int r = open_common("open64", path, flags, args);
    va_end(args);
    return r;
}

int close(int fd) {
    auto real_close = real<int (*)(int)>(g_close, "close");
    if (g_active.load()) {
        State& s = state();
        std::lock_guard<std::mutex> hold(s.lock);
        // Erasing the handle drops its buffers and its queued and ready frames; the notify lets
        // the waits see that the handle is gone.
        if (s.handles.erase(fd)) s.changed.notify_all();
    }
    // The fd is closed in every case; for a camera handle it is the eventfd.
    return real_close(fd);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    // The third argument is taken as a pointer whatever the request, and passed on as one.
    void* arg = va_arg(args, void*);
    va_end(args);
    if (g_active.load()) {
        State& s = state();
        std::lock_guard<std::mutex> hold(s.lock);
        auto it = s.handles.find(fd);
        // The request runs under the state lock, which handle_ioctl expects.
        if (it != s.handles.end()) return handle_ioctl(s, fd, it->second, request, arg);
    }
    auto real_ioctl = real<int (*)(int, unsigned long, ...)>(g_ioctl, "ioctl");
    return real_ioctl(fd, request, arg);
}

static void* fake_mmap(const char* name, void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    // A negative fd, as used for anonymous mappings, goes straight through.
    if (fd >= 0 && g_active.load()) {
        State& s = state();
        std::lock_guard<std::mutex> hold(s.lock);
        auto it = s.handles.find(fd);
        if (it != s.handles.end()) {
            // An offset of 196608 gives index 3. addr, prot and flags are not used for a camera
            // handle.
            const uint64_t index = static_cast<uint64_t>(offset) >> kOffsetShift;
            Handle& h = it->second;
            if (h.camera->gone) {
                errno = ENODEV;
                return MAP_FAILED;
            }
            // Any length up to the buffer's size is accepted; a longer length, or an unknown
            // index, fails.
            if (index >= h.buffers.size() || length > h.buffers[index].size()) {
                errno = EINVAL;
                return MAP_FAILED;
            }
            // No mapping is made: the caller gets the buffer's own storage.
            return h.buffers[index].data();
        }
    }
    using MmapFn = void* (*)(void*, size_t, int, int, int, off_t);
    MmapFn fn = std::strcmp(name, "mmap64") == 0 ? real<MmapFn>(g_mmap64, "mmap64") : real<MmapFn>(g_mmap, "mmap");
    return fn(addr, length, prot, flags, fd, offset);
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return fake_mmap("mmap", addr, length, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return fake_mmap("mmap64", addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) {
    if (g_active.load()) {
        // A driver buffer stays with its handle until REQBUFS(0) or close.
        State& s = state();
        std::lock_guard<std::mutex> hold(s.lock);
        // Matches the start address of any handle's buffer, and in that case nothing is unmapped.
        for (auto& [fd, h] : s.handles)
            for (auto& b : h.buffers)
                if (b.data() == addr) return 0;
    }
    auto real_munmap = real<int (*)(void*, size_t)>(g_munmap, "munmap");
    return real_munmap(addr, length);
}

ssize_t read(int fd, void* buffer, size_t count) {
    if (g_active.load()) {
        State& s = state();
        std::lock_guard<std::mutex> hold(s.lock);
        auto it = s.handles.find(fd);
        if (it != s.handles.end()) {
            Handle& h = it->second;
            if (h.camera->gone) {
                errno = ENODEV;
                return -1;
            }
            // A streaming camera's handle never has pending reads, so read() on it always gives
            // EAGAIN.
            if (h.pending_reads.empty()) {
                errno = EAGAIN;
                return -1;
            }
            std::vector<uint8_t> frame = std::move(h.pending_reads.front());
            h.pending_reads.pop_front();
            // Keeps the eventfd count equal to the number of frames still waiting.
            consume_fd(fd);
            // The frame is cut to count and the rest is dropped: reading 4 bytes of an 8-byte
            // frame returns 4 and loses the other 4.
            const size_t n = std::min(count, frame.size());
            std::memcpy(buffer, frame.data(), n);
            return static_cast<ssize_t>(n);
        }
    }
    auto real_read = real<ssize_t (*)(int, void*, size_t)>(g_read, "read");
    return real_read(fd, buffer, count);
}

}  // extern "C"
