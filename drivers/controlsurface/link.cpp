#include "link.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "korvcore/korvcore.h"

namespace csd {

// What the link's two threads share with it.  Each thread holds its own
// reference, so a thread that does not stop in time never touches freed
// memory; the channel is closed when the last reference goes.
struct Connection {
    const LinkProfile* profile = nullptr;
    std::unique_ptr<Channel> channel;
    StopSignal stop;
    std::function<void()> reader_ended;

    std::mutex queue_mutex;
    std::condition_variable queue_wake;
    std::deque<std::vector<uint8_t>> queue;
    bool stopping = false;
    bool overflowing = false;  // the queue was full (reported once until it half drains)
};

namespace {

struct ThreadStart {
    std::shared_ptr<Connection> connection;
};

void report_failure(const LinkProfile& p, const IoResult& r, bool reading) {
    if (r.fault == IoFault::HandleGone) {
        p.diag("ERROR_INVALID_HANDLE, Likely that the Service Provider has closed the port.\n");
    } else if (r.fault == IoFault::PeerClosed && !p.serial) {
        p.peer_closed(reading ? "ERROR_NETNAME_DELETED, ReadThread: Socket closed by other side.\n"
                              : "ERROR_NETNAME_DELETED, WriteThread: Socket closed by other side.\n");
    } else if (reading) {
        p.diag("Unexpected ReadFile error: %x", static_cast<unsigned>(r.error));
    } else {
        p.diag("Error to writing to CommFile: %x", static_cast<unsigned>(r.error));
        p.diag("Closing TAPI\n");
    }
}

// Starts one of the link's threads with its own reference to the
// connection.  Its id, or -1 (reported) when it could not be started.
int start_connection_thread(const LinkProfile& p, const char* name, mp_thread_entry entry,
                            const std::shared_ptr<Connection>& connection, const char* role) {
    auto* start = new ThreadStart{connection};
    int id = mp_start_thread(name, entry, start);
    if (id >= 0) return id;
    delete start;
    p.diag("Unable to create %s thread: %x\n", role, static_cast<unsigned>(-id));
    return -1;
}

// Waits at most `wait_ms` for one of the link's threads to end and forgets
// its id.  A thread that does not end is never killed: it may hold a lock.
// It keeps its own reference to the connection and ends at its next wake.
void join_connection_thread(const LinkProfile& p, int* id, int wait_ms, const char* role) {
    if (*id < 0) return;
    if (mp_join_thread(*id, wait_ms) == MP_JOIN_TIMEOUT)
        p.diag("%s thread not exiting.  Leaving it to end by itself.\n", role);
    *id = -1;
}

}  // namespace

void line_error_text(unsigned flags, char* out, size_t size) {
    if (!out || size == 0) return;
    out[0] = 0;
    auto add = [&](const char* part) {
        if (out[0]) std::strncat(out, " and ", size - std::strlen(out) - 1);
        std::strncat(out, part, size - std::strlen(out) - 1);
    };
    if (flags == 0) {
        add("NULL Error");
        return;
    }
    if (flags & kLineFrame) add("CE_FRAME");
    if (flags & kLineOverrun) add("CE_OVERRUN");
    if (flags & kLineParity) add("CE_RXPARITY");
    if (flags & ~static_cast<unsigned>(kLineFrame | kLineOverrun | kLineParity)) add("EV_ERR Unknown EvtMask");
}

CCommunication::~CCommunication() { Close(); }

void* CCommunication::DeletingDestructor(unsigned int flags) {
    this->~CCommunication();
    if (flags & 1) ::operator delete(static_cast<void*>(this));
    return this;
}

bool CCommunication::IsOpen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_ != 0;
}

int CCommunication::Open(std::unique_ptr<Channel> channel, std::function<void()> reader_ended) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (connection_) {
        profile_.diag("%s", profile_.already_open);
        return 0;  // `channel` closes as it goes out of scope
    }
    auto c = std::make_shared<Connection>();
    c->profile = &profile_;
    c->channel = std::move(channel);
    c->reader_ended = std::move(reader_ended);
    connection_ = c;
    if (!c->stop.valid()) {
        profile_.diag("Unable to CreateEvent: %x", static_cast<unsigned>(c->stop.error()));
        connection_.reset();
        return 0;
    }
    reader_id_ = start_connection_thread(profile_, profile_.reader_name, &CCommunication::ReadThread, c, "Read");
    if (reader_id_ < 0) {
        connection_.reset();
        return 0;
    }
    writer_id_ = start_connection_thread(profile_, profile_.writer_name, &CCommunication::WriteThread, c, "Write");
    if (writer_id_ < 0) {
        StopReadThread();
        connection_.reset();
        return 0;
    }
    open_ = 1;
    return 1;
}

void CCommunication::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_) {
        open_ = 0;
        profile_.diag("Stopping the Comm\n");
    }
    if (!connection_) return;
    StopReadThread();
    StopWriteThread();
    connection_.reset();
}

void CCommunication::StopReadThread() {
    profile_.diag("Closing Read Thread\n");
    connection_->stop.raise();
    if (profile_.serial) connection_->channel->purge_input();
    join_connection_thread(profile_, &reader_id_, kStopWaitMs, "Read");
}

void CCommunication::StopWriteThread() {
    profile_.diag("Closing Write Thread\n");
    connection_->stop.raise();
    {
        std::lock_guard<std::mutex> q(connection_->queue_mutex);
        connection_->stopping = true;
    }
    connection_->queue_wake.notify_all();
    if (profile_.serial) connection_->channel->purge_output();
    join_connection_thread(profile_, &writer_id_, kStopWaitMs, "Write");
}

bool CCommunication::Post(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!connection_ || writer_id_ < 0) return false;
    Connection& c = *connection_;
    {
        std::lock_guard<std::mutex> q(c.queue_mutex);
        if (c.stopping) return false;
        if (c.queue.size() >= kMaxQueued) {
            // The panel takes bytes slower than they come: drop, and say so
            // once per episode rather than per message.
            if (!c.overflowing)
                profile_.diag("Failed to Post to Write thread %x\n", static_cast<unsigned>(c.queue.size()));
            c.overflowing = true;
            return false;
        }
        if (c.queue.size() < kMaxQueued / 2) c.overflowing = false;  // the episode is over
        c.queue.emplace_back(data, data + size);
    }
    c.queue_wake.notify_one();
    return true;
}

int CCommunication::ReadThread(void* argument) {
    std::shared_ptr<Connection> c = std::move(static_cast<ThreadStart*>(argument)->connection);
    delete static_cast<ThreadStart*>(argument);
    const LinkProfile& p = *c->profile;
    uint8_t buffer[2048];
    for (;;) {
        IoResult r = c->channel->read_some(buffer, sizeof buffer, c->stop);
        if (r.status == IoStatus::Ok) {
            if (p.serial) {
                unsigned errors = c->channel->take_line_errors();
                if (errors) {
                    char text[256];
                    line_error_text(errors, text, sizeof text);
                    p.diag("Comm Event: '%s', EvtMask = '%lx'\n", text, static_cast<unsigned long>(errors));
                }
            }
            p.received(buffer, r.bytes);
            continue;
        }
        if (r.status == IoStatus::Failed) report_failure(p, r, true);
        break;  // stop, end of stream or error
    }
    p.diag("Read thread shutting down\n");
    if (p.serial) c->channel->purge_input();
    if (c->reader_ended) c->reader_ended();
    return 0;
}

int CCommunication::WriteThread(void* argument) {
    std::shared_ptr<Connection> c = std::move(static_cast<ThreadStart*>(argument)->connection);
    delete static_cast<ThreadStart*>(argument);
    const LinkProfile& p = *c->profile;
    for (;;) {
        std::vector<uint8_t> message;
        {
            std::unique_lock<std::mutex> q(c->queue_mutex);
            c->queue_wake.wait(q, [&] { return c->stopping || !c->queue.empty(); });
            if (c->stopping) break;  // even with a message waiting
            message = std::move(c->queue.front());
            c->queue.pop_front();
        }
        IoResult r = c->channel->write_all(message.data(), message.size(), c->stop);
        if (r.status == IoStatus::Stopped) break;
        if (r.status != IoStatus::Ok) {
            report_failure(p, r, false);
            break;
        }
    }
    {
        // Nothing more reaches the panel through this link.
        std::lock_guard<std::mutex> q(c->queue_mutex);
        c->stopping = true;
        c->queue.clear();
    }
    p.diag("Write thread shutting down\n");
    if (p.serial) c->channel->purge_output();
    return 0;
}

}  // namespace csd
