#pragma once

#include "Platform/Dispatch/Queue.hpp"

#include <functional>
#include <memory>

namespace tovi::dispatch {

// A timer source on a queue: the handler runs on the queue first `firstDelay` from now and then every
// `interval`, each time within `leeway` of its deadline. Deadlines stay on the grid start + k × interval, so
// lateness never accumulates; when the queue falls more than an interval behind, the missed firings merge
// into one. An interval of zero fires once.
//
// The timer exists only while this object does: destroying it or calling cancel() on the timer's queue
// guarantees that the handler is not called again. Cancelling from another thread may let a handler that is
// already running finish.
class Timer final {
public:
    Timer(Queue& queue, Nanoseconds firstDelay, Nanoseconds interval, Nanoseconds leeway,
          std::function<void()> handler);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    void cancel();
    bool isCancelled() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tovi::dispatch
