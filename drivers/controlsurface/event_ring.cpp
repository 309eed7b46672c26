/*
 * Keeps the ring's read index and count under one mutex; start and stop empty it, push overwrites
 * the oldest entry when full, and poll copies one contiguous run into the lent buffer.
 */
#include "event_ring.h"

#include <cstring>

namespace csd {

void EventRing::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    read_ = 0;
    count_ = 0;
    active_ = true;
}

void EventRing::stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = false;
    read_ = 0;
    count_ = 0;
}

bool EventRing::push(int32_t code, int32_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_) return false;
    int slot = (read_ + count_) % kSlots;
    slots_[slot] = CSDriverEvent{0, code, value};
    // When full, the write slot equals read_, so the oldest is overwritten and read_ moves past
    // it.
    if (count_ == kSlots)
        read_ = (read_ + 1) % kSlots;  // the oldest event gives way
    else
        ++count_;
    return true;
}

int EventRing::poll(CSDriverEvent** events) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!active_ || count_ == 0 || !events) return 0;
    int run = kSlots - read_;
    if (run > count_) run = count_;
    std::memcpy(lent_, slots_ + read_, sizeof(CSDriverEvent) * static_cast<size_t>(run));
    read_ = (read_ + run) % kSlots;
    count_ -= run;
    *events = lent_;
    return run;
}

}  // namespace csd
