// The ring of panel events that the host drains by polling.
#pragma once

#include <cstdint>
#include <mutex>

#include "controlsurface/csdriver.h"

namespace csd {

// 60 slots written by the link's reader and drained by the host.  The ring is
// active while the driver thread runs; pushes and polls do nothing otherwise.
// A poll hands out a copy of the waiting run taken under the lock, so the
// reader may go on writing slots while the host reads its events.  When the
// ring is full a new event drops the oldest waiting one.
class EventRing {
public:
    static constexpr int kSlots = 60;

    void start();  // empties the ring and makes it active
    void stop();   // makes it inactive; waiting events are dropped
    // Stores one event; false when the ring is not active.
    bool push(int32_t code, int32_t value);
    // The run of waiting events from the oldest one up to the ring's last
    // slot (the rest, when the writer has wrapped, comes with the next poll).
    // Returns its length and sets *events to its copy; 0 leaves *events alone.
    int poll(CSDriverEvent** events);

private:
    std::mutex mutex_;
    bool active_ = false;
    int read_ = 0;   // oldest waiting slot
    int count_ = 0;  // waiting events
    CSDriverEvent slots_[kSlots] = {};
    CSDriverEvent lent_[kSlots] = {};
};

}  // namespace csd
