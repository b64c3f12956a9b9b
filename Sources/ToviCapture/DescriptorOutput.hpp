#pragma once

#include "Platform/Dispatch/SerialQueue.hpp"
#include "ToviCapture/FrameSink.hpp"

#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

namespace tovi::capture {

class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    std::string message() const { return what(); }
};

// The program's sink: every write runs, whole and in order, on the serial queue
// "now.zentorvik.capture.output", so a slow reader holds up only that queue. The descriptor is not owned.
class DescriptorOutput final : public FrameSink {
public:
    // `closed` runs after a write that failed because the reader is gone (EPIPE, ECONNRESET, ENOTCONN);
    // `failed` after a write that failed otherwise, with "output failed: " and the system's text. Both on the
    // output queue, once per failed write; later writes are still tried.
    DescriptorOutput(int descriptor, std::function<void()> closed, std::function<void(std::string)> failed);
    ~DescriptorOutput() override;

    void write(Bytes bytes) override;
    int backlog() const override;

    // A TCP connection to 127.0.0.1 at `port`, with TCP_NODELAY, made blocking and without a time-out. Throws
    // OutputError with "no socket: ..." or "no connection to 127.0.0.1:<port>: ...".
    static int connect(std::uint16_t port);

private:
    int descriptor_;
    bool socket_;
    std::function<void()> closed_;
    std::function<void(std::string)> failed_;
    mutable std::mutex lock_;
    int waiting_ = 0;
    dispatch::SerialQueue queue_{"now.zentorvik.capture.output"};
};

} // namespace tovi::capture
