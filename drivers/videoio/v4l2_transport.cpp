// Video4Linux2 capture nodes: listing, format, streaming with memory-mapped
// driver buffers (or read() for nodes that cannot stream) and waiting for
// frames.  See PLATFORM.md for how this maps the capture-device listing and
// source reader the driver was designed around.
#include "v4l2_transport.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace uvc {

namespace {

// Number of memory-mapped buffers asked of the driver in Begin. VIDIOC_REQBUFS may grant a
// different count; Begin maps and queues whatever count comes back and fails with ENOMEM only when
// it is zero.
constexpr unsigned kBufferCount = 4;

// ioctl, repeated when a signal interrupts it.
int xioctl(int fd, unsigned long request, void* arg) {
    // Without the retry, a signal arriving during a request would surface as an EINTR failure to
    // every caller. Any other error, or success, is returned at once, with errno left as the ioctl
    // set it.
    int r;
    do {
        r = ::ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

// The node's capabilities as the opened node has them.
uint32_t node_caps(const v4l2_capability& cap) {
    // When V4L2_CAP_DEVICE_CAPS is set, device_caps describes just this node, whereas capabilities
    // may cover every node of the physical device. Without this choice, for instance, a metadata
    // node of a camera could pass as a capture node.
    return (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
}

// "video<N>": N, else -1.
long video_number(const char* name) {
    // Only digits may follow the prefix. "video12" gives 12, while "video", "video1a" and
    // "video-sub" give -1. A sign that strtol accepts, as in "video-3", is caught by the n < 0
    // test.
    if (std::strncmp(name, "video", 5) != 0 || !name[5]) return -1;
    char* end = nullptr;
    long n = std::strtol(name + 5, &end, 10);
    return (*end || n < 0) ? -1 : n;
}

}  // namespace

// These five fourccs are the only ones Configure keeps or switches to; every other code returns
// false.
bool Supported(uint32_t fourcc) {
    switch (fourcc) {
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_YUYV:
    case V4L2_PIX_FMT_UYVY:
    case V4L2_PIX_FMT_GREY:
    case V4L2_PIX_FMT_BGR24:
        return true;
    default:
        return false;
    }
}

// An empty value falls back to "/dev" just as an unset one does. The result has no trailing slash,
// because ListCaptureNodes adds one.
std::string DeviceRoot() {
    const char* root = std::getenv("KORV_V4L2_DEV_ROOT");
    return root && *root ? std::string(root) : std::string("/dev");
}

std::vector<CaptureNode> ListCaptureNodes() {
    std::vector<CaptureNode> nodes;
    const std::string root = DeviceRoot();
    DIR* dir = ::opendir(root.c_str());
    if (!dir) return nodes;
    // Names are collected before sorting because readdir returns entries in no set order. Sorting
    // the (number, name) pairs by number puts video2 before video10, which a text sort would not.
    std::vector<std::pair<long, std::string>> names;
    while (dirent* e = ::readdir(dir)) {
        long n = video_number(e->d_name);
        if (n >= 0) names.emplace_back(n, e->d_name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& [n, name] : names) {
        std::string path = root + "/" + name;
        // A node that fails to open is skipped without any report, and the listing goes on to the
        // next one.
        int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        v4l2_capability cap{};
        // A node whose query fails, or that answers without video capture (an output or metadata
        // node, for example), is left out.
        if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0 && (node_caps(cap) & V4L2_CAP_VIDEO_CAPTURE)) {
            // The card name is a fixed field that need not be terminated.
            const char* card = reinterpret_cast<const char*>(cap.card);
            nodes.push_back({path, std::string(card, strnlen(card, sizeof cap.card))});
        }
        ::close(fd);
    }
    return nodes;
}

// Read relies on this non-blocking open: it waits with poll and treats EAGAIN from DQBUF or read()
// as an empty wait. errno is copied out before anything else can change it.
std::unique_ptr<Stream> Stream::Open(const std::string& path, int* error) {
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (error) *error = errno;
        return nullptr;
    }
    return std::unique_ptr<Stream>(new Stream(fd));
}

// End runs first so that streaming stops and the buffers are unmapped while the descriptor they
// belong to is still open.
Stream::~Stream() {
    End();
    if (fd_ >= 0) ::close(fd_);
}

// Never changes the frame size. When the current fourcc is supported, it returns 0 without setting
// any format.
int Stream::Configure() {
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_G_FMT, &fmt) != 0) return errno;
    if (Supported(fmt.fmt.pix.pixelformat)) return 0;
    // The current format cannot be converted: take the first listed one that
    // can, at the current size.
    for (uint32_t i = 0;; ++i) {
        v4l2_fmtdesc desc{};
        desc.index = i;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // V4L2 ends the format list by failing past the last index, which ends this loop. If no
        // listed format is supported, Configure returns EINVAL.
        if (xioctl(fd_, VIDIOC_ENUM_FMT, &desc) != 0) break;
        if (!Supported(desc.pixelformat)) continue;
        v4l2_format want = fmt;
        want.fmt.pix.pixelformat = desc.pixelformat;
        // These are zeroed so the driver computes them for the new fourcc instead of keeping the
        // old format's values.
        want.fmt.pix.bytesperline = 0;
        want.fmt.pix.sizeimage = 0;
        if (xioctl(fd_, VIDIOC_S_FMT, &want) != 0) return errno;
        return 0;
    }
    return EINVAL;
}

// A second call while started does nothing. The format is read here rather than chosen, so
// Configure must run first if the format is to change.
int Stream::Begin() {
    if (started_) return 0;
    v4l2_capability cap{};
    if (xioctl(fd_, VIDIOC_QUERYCAP, &cap) != 0) return errno;
    const uint32_t caps = node_caps(cap);
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_G_FMT, &fmt) != 0) return errno;

    // A node that cannot stream falls back to read() into one buffer of sizeimage bytes. A node
    // that offers neither method, or reports a zero image size, gives ENOTSUP.
    if (!(caps & V4L2_CAP_STREAMING)) {
        if (!(caps & V4L2_CAP_READWRITE) || fmt.fmt.pix.sizeimage == 0) return ENOTSUP;
        read_buffer_.assign(fmt.fmt.pix.sizeimage, 0);
        use_read_ = true;
        started_ = true;
        return 0;
    }

    v4l2_requestbuffers req{};
    req.count = kBufferCount;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_, VIDIOC_REQBUFS, &req) != 0) return errno;
    if (req.count == 0) return ENOMEM;
    int failure = 0;
    // Each granted buffer is queried for its length and offset, mapped, recorded, and queued for
    // the driver to fill. The position in buffers_ equals the driver's buffer index, which Read
    // relies on. The first error stops the loop.
    for (uint32_t i = 0; i < req.count && !failure; ++i) {
        v4l2_buffer buf{};
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        if (xioctl(fd_, VIDIOC_QUERYBUF, &buf) != 0) {
            failure = errno;
            break;
        }
        void* start = ::mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buf.m.offset);
        if (start == MAP_FAILED) {
            failure = errno;
            break;
        }
        buffers_.push_back({start, buf.length});
        if (xioctl(fd_, VIDIOC_QBUF, &buf) != 0) failure = errno;
    }
    if (!failure) {
        v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd_, VIDIOC_STREAMON, &type) != 0) failure = errno;
    }
    // On failure, End unmaps whatever was mapped and releases the driver's buffers with a
    // zero-count REQBUFS, so a later Begin starts from nothing. The errno of the first failure is
    // returned.
    if (failure) {
        started_ = true;  // lets End give the buffers back
        End();
        return failure;
    }
    started_ = true;
    return 0;
}

// started_ is cleared first, so the destructor's call after an explicit End does nothing. In read
// mode there is nothing to give back to the driver. Errors from STREAMOFF and from the releasing
// REQBUFS are ignored.
void Stream::End() {
    if (!started_) return;
    started_ = false;
    if (use_read_) {
        use_read_ = false;
        read_buffer_.clear();
        return;
    }
    v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    xioctl(fd_, VIDIOC_STREAMOFF, &type);
    for (const Buffer& b : buffers_) ::munmap(b.start, b.length);
    buffers_.clear();
    v4l2_requestbuffers req{};
    req.count = 0;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    xioctl(fd_, VIDIOC_REQBUFS, &req);
}

// Reads the format and frame interval afresh on every call. *out is written before the size check,
// so a NoSize result still carries the fourcc and other fields; after NoType or NotVideo it is
// left untouched.
TypeResult Stream::GetType(MediaType* out) {
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd_, VIDIOC_G_FMT, &fmt) != 0) return TypeResult::NoType;
    if (fmt.type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return TypeResult::NotVideo;
    MediaType t;
    t.fourcc = fmt.fmt.pix.pixelformat;
    t.width = static_cast<int>(fmt.fmt.pix.width);
    t.height = static_cast<int>(fmt.fmt.pix.height);
    t.stride = static_cast<int>(fmt.fmt.pix.bytesperline);
    t.image_size = fmt.fmt.pix.sizeimage;
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // For example, a time per frame of 1001/30000 s gives a rate of 30000/1001, about 29.97 frames
    // per second. A zero numerator or a failed G_PARM leaves has_rate false.
    if (xioctl(fd_, VIDIOC_G_PARM, &parm) == 0 && parm.parm.capture.timeperframe.numerator != 0) {
        // Time per frame is the inverse of the rate.
        t.has_rate = true;
        t.rate_numerator = parm.parm.capture.timeperframe.denominator;
        t.rate_denominator = parm.parm.capture.timeperframe.numerator;
    }
    *out = t;
    if (t.width <= 0 || t.height <= 0) return TypeResult::NoSize;
    return TypeResult::Ok;
}

// *out is reset first, so every result other than Sample leaves a null, zero-size sample with
// index -1, which Return ignores.
ReadResult Stream::Read(int wait_ms, Sample* out) {
    *out = Sample{};
    if (!started_) {
        error_ = EINVAL;
        return ReadResult::Failed;
    }
    pollfd p{fd_, POLLIN, 0};
    // A zero wait checks once without blocking, and a negative one waits without limit, as poll
    // defines. A signal during the wait is reported as Tick rather than as a failure.
    int r = ::poll(&p, 1, wait_ms);
    if (r < 0) {
        if (errno == EINTR) return ReadResult::Tick;
        error_ = errno;
        return ReadResult::Failed;
    }
    if (r == 0) return ReadResult::Tick;
    if (p.revents & (POLLERR | POLLNVAL)) return ReadResult::Fatal;
    if (use_read_) {
        // Every read fills the same single buffer, so a read() sample stays valid only until the
        // next Read.
        ssize_t n = ::read(fd_, read_buffer_.data(), read_buffer_.size());
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) return ReadResult::Tick;
            error_ = errno;
            return ReadResult::Failed;
        }
        if (n == 0) return ReadResult::Fatal;  // the node has gone
        out->data = read_buffer_.data();
        out->size = static_cast<size_t>(n);
        out->index = -1;
        return ReadResult::Sample;
    }
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    // EAGAIN means no filled buffer was ready even though poll returned, so it is treated as an
    // empty wait.
    if (xioctl(fd_, VIDIOC_DQBUF, &buf) != 0) {
        if (errno == EAGAIN) return ReadResult::Tick;
        error_ = errno;
        return ReadResult::Failed;
    }
    if (buf.index >= buffers_.size()) {
        error_ = EINVAL;
        return ReadResult::Failed;
    }
    if (buf.flags & V4L2_BUF_FLAG_ERROR) {
        // The frame was corrupted on its way (a broken USB transfer, for
        // instance); its bytes are not to be shown.
        ++damaged_;
        xioctl(fd_, VIDIOC_QBUF, &buf);
        return ReadResult::Damaged;
    }
    const Buffer& b = buffers_[buf.index];
    out->data = static_cast<const uint8_t*>(b.start);
    out->size = std::min<size_t>(buf.bytesused, b.length);  // never past the mapping
    // The index lets Return requeue this exact buffer. Until then the driver cannot refill it, and
    // once every buffer is held, DQBUF has nothing to hand out.
    out->index = static_cast<int>(buf.index);
    return ReadResult::Sample;
}

// Ignores samples with index -1 (read() samples, or the cleared sample left by a result other than
// Sample). Also ignores any call after End, when the buffers are already unmapped and released.
// The QBUF result is not checked.
void Stream::Return(const Sample& sample) {
    if (sample.index < 0 || !started_ || use_read_) return;
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = static_cast<uint32_t>(sample.index);
    xioctl(fd_, VIDIOC_QBUF, &buf);
}

}  // namespace uvc
