// A stand-in for the kernel's Video4Linux2 capture driver, for the tests of
// the USB video driver.
//
// What it stands in for: the character-device nodes /dev/video<N> of USB
// cameras and the kernel driver behind them.  The test program defines
// open, open64, close, ioctl, mmap, mmap64, munmap and read itself (the
// program exports them, so the driver library loaded with dlopen binds to
// them before the C library); a call on a camera node of the fake device
// folder is answered here, every other call goes on to the C library
// unchanged.  poll() is the real one: an opened camera is an eventfd that
// counts the frames ready for the reader, so waiting works as with a kernel
// node.
//
// Each camera is an empty file "video<N>" in the fake device folder (so the
// driver's listing of the folder is real) plus the state kept here: card
// name, formats, current format, frame rate, capabilities (streaming with
// memory-mapped buffers and/or read()), driver buffers and their queues.
// Frames are produced only when a test asks for one, with the exact bytes it
// gives.  Unplug removes the file and makes every open handle fail with
// ENODEV, as the kernel does when a USB camera goes away.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fakev4l2 {

struct CameraSetup {
    std::string node;              // "video0", ...
    std::string card = "Fake Camera";
    uint32_t fourcc = 0;           // current format (V4L2 four-character code)
    int width = 0;
    int height = 0;
    int stride = 0;                // bytes per row; 0: packed
    std::vector<uint32_t> formats; // ENUM_FMT list; empty: just `fourcc`
    bool capture = true;           // false: a metadata node, not a capture node
    bool streaming = true;         // memory-mapped streaming
    bool readwrite = false;        // read()
    bool has_rate = true;          // G_PARM answered
    uint32_t rate_numerator = 30;  // frames per second as a fraction
    uint32_t rate_denominator = 1;
};

// Sets the device folder (created empty) and KORV_V4L2_DEV_ROOT; forgets
// every camera.
void Reset(const std::string& folder);
void AddCamera(const CameraSetup& setup);
// The camera goes away: its file is removed and its open handles fail.
void Unplug(const std::string& node);
// Hands the streaming reader of a camera one frame with these bytes
// (truncated to the buffer).  A damaged frame comes with the buffer's error
// flag set, as the kernel hands over a frame that was corrupted on its way
// (memory-mapped streaming only).  False when no open handle of the camera
// streams or no driver buffer is queued.
bool Produce(const std::string& node, const std::vector<uint8_t>& bytes, bool damaged = false);
// Waits up to `ms` until a handle of the camera streams and has a buffer
// queued (or, for read(), streams).
bool WaitReady(const std::string& node, int ms);
// Waits up to `ms` until the streaming handle of the camera has every driver
// buffer queued again (the reader is done with every frame it was given).
bool WaitAllQueued(const std::string& node, int ms);
// Open handles of a camera, and whether one of them streams.
int OpenHandles(const std::string& node);
bool Streaming(const std::string& node);
// The current format of a camera (what S_FMT left).
uint32_t CurrentFourcc(const std::string& node);
std::string Path(const std::string& node);

}  // namespace fakev4l2
