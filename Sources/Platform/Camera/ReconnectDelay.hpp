#pragma once

#include <chrono>

namespace tovi::camera {

// How long to wait before each attempt to reach a service that went away: `first`, then twice as long after
// each failure, never more than `most`, and `first` again once the service has answered. A plain value.
class ReconnectDelay {
public:
    using Duration = std::chrono::nanoseconds;

    ReconnectDelay(Duration first, Duration most) : first_(first), most_(most), next_(first) {}

    // The wait before the next attempt; the one after it is longer.
    Duration next() {
        const Duration delay = next_;
        next_ = next_ >= most_ / 2 ? most_ : next_ * 2;
        return delay;
    }
    // The service answered: the next loss waits `first` again.
    void reset() { next_ = first_; }

private:
    Duration first_;
    Duration most_;
    Duration next_;
};

} // namespace tovi::camera
