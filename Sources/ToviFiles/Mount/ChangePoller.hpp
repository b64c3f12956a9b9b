#pragma once

#include "Platform/Dispatch/Queue.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace tovi::fileprovider {

// When the host asks the extension what changed: `interval` after start, then `interval` after the end of
// each pass, and at once on request (SIGUSR1). Requests that arrive while a pass runs merge into one more
// pass after it. An interval of zero means passes on request only. Passes run one at a time on the poller's
// own queue, so a pass may block there until the extension answers.
class ChangePoller final {
public:
    ChangePoller(dispatch::Queue& queue, dispatch::Nanoseconds interval, std::function<void()> pass);
    ~ChangePoller();
    ChangePoller(const ChangePoller&) = delete;
    ChangePoller& operator=(const ChangePoller&) = delete;

    void start();
    // Safe from any thread.
    void requestPass();
    // No pass starts after this; one that runs may finish. Safe from any thread.
    void stop();

private:
    struct Shared {
        std::atomic<bool> requested{false};
        std::atomic<bool> stopped{false};
        std::uint64_t schedule = 0; // touched on the queue only
    };

    void runPass();
    void scheduleNext();

    dispatch::Queue& queue_;
    dispatch::Nanoseconds interval_;
    std::function<void()> pass_;
    std::shared_ptr<Shared> shared_;
};

} // namespace tovi::fileprovider
