// The kernel side of the USB video driver: Video4Linux2 capture nodes.
//
// This file's implementation (v4l2_transport.cpp) is the only part of the
// driver that talks to the kernel (open, ioctl, mmap, poll, read, close);
// everything above it works on the plain records below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace uvc {

// Folder of the device nodes: the setting KORV_V4L2_DEV_ROOT when set and not
// empty, else "/dev".
std::string DeviceRoot();

// A capture node: its path (the device's symbolic link) and the card name the
// kernel driver reports (the friendly name).
struct CaptureNode {
    std::string path;
    std::string card;
};

// Every node "video<N>" of the device folder that captures video, in the
// order of N.  A node that cannot be opened or queried is left out.
std::vector<CaptureNode> ListCaptureNodes();

// The current format of a node.
struct MediaType {
    uint32_t fourcc = 0;          // V4L2 pixel format
    int width = 0;
    int height = 0;
    int stride = 0;               // bytes per row as the driver lays them out
    uint32_t image_size = 0;      // bytes of one frame
    bool has_rate = false;
    uint32_t rate_numerator = 0;  // frames per second = numerator / denominator
    uint32_t rate_denominator = 0;
};

// Result of Stream::GetType.
enum class TypeResult { Ok, NoType, NotVideo, NoSize };

// One captured frame lent by the stream until Stream::Return.
struct Sample {
    const uint8_t* data = nullptr;
    size_t size = 0;
    int index = -1;  // driver buffer, -1 for a read() sample
};

// Result of Stream::Read.
enum class ReadResult {
    Sample,   // a frame
    Tick,     // nothing within the wait (no sample)
    Damaged,  // a frame the kernel flagged as corrupted: dropped, its buffer given back
    Failed,   // the read failed; error() tells why
    Fatal,    // the node reported an error condition
};

// An open capture node.  Not shared between threads, except that Read may run
// on one thread while nothing else touches the stream.
class Stream {
public:
    // Opens the node; null with *error set (an errno value) on failure.
    static std::unique_ptr<Stream> Open(const std::string& path, int* error);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Keeps the node's current format when the driver can convert it, else
    // sets the first format of the node's list that it can; 0 or an errno.
    int Configure();
    // Sets up streaming (memory-mapped driver buffers, or read() when the
    // node cannot stream) and starts it; 0 or an errno.
    int Begin();
    bool Streaming() const { return started_; }
    // Stops streaming and gives back the driver buffers.
    void End();

    TypeResult GetType(MediaType* out);
    // Waits up to `wait_ms` for a frame.
    ReadResult Read(int wait_ms, Sample* out);
    // Gives a frame's buffer back to the driver.
    void Return(const Sample& sample);
    int error() const { return error_; }
    // Frames dropped as damaged since the stream was opened.
    unsigned damaged() const { return damaged_; }

private:
    explicit Stream(int fd) : fd_(fd) {}
    int fd_ = -1;
    bool started_ = false;
    bool use_read_ = false;
    int error_ = 0;
    unsigned damaged_ = 0;
    struct Buffer {
        void* start = nullptr;
        size_t length = 0;
    };
    std::vector<Buffer> buffers_;
    std::vector<uint8_t> read_buffer_;
};

// Whether the driver converts this V4L2 pixel format.
bool Supported(uint32_t fourcc);

}  // namespace uvc
