#pragma once

#include "Platform/Dispatch/LifetimeGuard.hpp"
#include "Platform/Dispatch/Queue.hpp"
#include "Platform/Process/OutputLines.hpp"

#include <cstddef>
#include <functional>

namespace tovi::process {

// Holds a line program's input back while its replies pile up unread, so that a main application that writes
// faster than it reads costs the program about `bound` bytes of replies in memory rather than all it wrote:
// once more than `bound` bytes of replies wait for standard output (OutputLines::waitingOutput(): given, or
// kept back in order behind one still owed), `hold` is called with true (stop reading: the rest waits in the
// input, its writer with it), and once they have drained below the bound, with false (read on). No line is
// lost or reordered: they are only read later.
//
// Made, checked and released on the queue that reads the input; `hold` runs there.
class ReplyBackpressure final {
public:
    ReplyBackpressure(OutputLines& lines, dispatch::Queue& queue, std::size_t bound,
                      std::function<void(bool hold)> hold);
    ReplyBackpressure(const ReplyBackpressure&) = delete;
    ReplyBackpressure& operator=(const ReplyBackpressure&) = delete;

    // After input has been taken and its lines run: holds it back when too many replies wait.
    void check();

private:
    void waitForDrain();
    void release();

    OutputLines& lines_;
    dispatch::Queue& queue_;
    std::size_t bound_;
    std::function<void(bool)> hold_;
    bool holding_ = false;
    dispatch::LifetimeGuard lifetime_;
};

} // namespace tovi::process
