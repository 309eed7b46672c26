// A channel over a non-blocking file descriptor (serial device or socket),
// shared by the serial and TCP transports.
#pragma once

#include "transport.h"

namespace csd {

class FdChannel : public Channel {
public:
    explicit FdChannel(int fd) : fd_(fd) {}
    ~FdChannel() override;
    FdChannel(const FdChannel&) = delete;
    FdChannel& operator=(const FdChannel&) = delete;

    IoResult read_some(uint8_t* buffer, size_t capacity, const StopSignal& stop) override;
    IoResult write_all(const uint8_t* data, size_t size, const StopSignal& stop) override;
    int fd() const { return fd_; }

protected:
    virtual long read_once(uint8_t* buffer, size_t capacity);
    virtual long write_once(const uint8_t* data, size_t size);
    static IoFault classify(int error);
    int fd_;
};

}  // namespace csd
