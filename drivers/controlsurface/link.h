// The link to a panel: one open channel with its reader thread (handing
// every received block to the driver's parser) and its writer thread (the
// only one that writes to the channel, fed through a queue).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "transport.h"

namespace csd {

// What differs between the drivers' links.
struct LinkProfile {
    // Where link diagnostics go (printf-style).
    void (*diag)(const char* format, ...);
    // Where the lines about a connection closed by the other side go.
    void (*peer_closed)(const char* format, ...);
    bool serial;                 // purges on stop, line-error reports, serial message texts
    const char* already_open;    // text when Open finds a channel already open
    const char* reader_name;     // thread names
    const char* writer_name;
    void (*received)(const uint8_t* data, size_t count);  // the parser
};

struct Connection;

// Its one virtual operation, in slot 0, is the deleting destructor: one slot
// that takes flags (bit 0: free the object), declared as DeletingDestructor
// because a C++ virtual destructor takes two slots on this platform.  The
// destructor itself closes the link.
class CCommunication final {
public:
    static constexpr int kStopWaitMs = 10000;  // how long Close waits for each thread
    static constexpr size_t kMaxQueued = 1024;  // messages waiting for the writer

    explicit CCommunication(const LinkProfile& profile) : profile_(profile) {}
    ~CCommunication();
    // slot 0: runs the destructor and, when bit 0 of `flags` is set, frees the
    // object; returns its address.
    virtual void* DeletingDestructor(unsigned int flags);
    CCommunication(const CCommunication&) = delete;
    CCommunication& operator=(const CCommunication&) = delete;

    // Takes the channel, starts the reader and writer; 1 on success.  On
    // failure the channel is closed and 0 returned.  `reader_ended` runs on
    // the reader thread as its last act.
    int Open(std::unique_ptr<Channel> channel, std::function<void()> reader_ended);
    // Stops both threads and closes the channel; nothing for a link not open.
    void Close();
    // Queues bytes for the writer; false when there is no writer.
    bool Post(const uint8_t* data, size_t size);
    bool IsOpen();

private:
    void StopReadThread();
    void StopWriteThread();
    static int ReadThread(void* argument);
    static int WriteThread(void* argument);

    const LinkProfile& profile_;
    std::mutex mutex_;  // the link lock: Open, Close and Post
    int open_ = 0;
    std::shared_ptr<Connection> connection_;  // the handle and what goes with it
    int reader_id_ = -1;
    int writer_id_ = -1;
};

// The text of a serial line-error report ("CE_FRAME and CE_OVERRUN", ...).
void line_error_text(unsigned flags, char* out, size_t size);

}  // namespace csd
