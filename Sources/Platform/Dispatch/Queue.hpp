#pragma once

#include "Platform/Dispatch/Clock.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace asio {
class io_context;
}

namespace tovi::dispatch {

using Work = std::function<void()>;

// A place where work runs: a serial queue, the concurrent queue, the main queue or a queue of a
// ManualExecutor. Work given to a queue runs on it in the order of submission (for a serial queue, one piece
// at a time).
class Queue {
public:
    virtual ~Queue() = default;

    virtual const std::string& label() const = 0;

    // Runs `work` on this queue, later.
    virtual void async(Work work) = 0;

    // Runs `work` on this queue once clock() reaches `deadline`; it may run up to `leeway` later.
    virtual void asyncAt(std::int64_t deadline, Nanoseconds leeway, Work work) = 0;

    void asyncAfter(Nanoseconds delay, Work work) {
        asyncAt(clock().now() + delay.count(), Nanoseconds::zero(), std::move(work));
    }

    // The clock by which this queue's deadlines are measured.
    virtual const Clock& clock() const = 0;

    // True while the calling thread runs a piece of this queue's work.
    bool isCurrent() const;

    // The event loop whose thread serves this queue, for sources that wait on descriptors
    // (DescriptorSource, SignalSource); none for a queue without one of its own (a pool, a manual queue).
    virtual asio::io_context* loop() { return nullptr; }

protected:
    // Runs `work` with this queue marked as the current one of the calling thread.
    void perform(const Work& work);
};

} // namespace tovi::dispatch
