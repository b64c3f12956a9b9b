/*
 * Reads CLOCK_MONOTONIC as one nanosecond count and keeps one process-wide instance.
 */
#include "Platform/Dispatch/Clock.hpp"

#include <time.h>

namespace tovi::dispatch {

std::int64_t MonotonicClock::now() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 2 s and 5 ns gives 2000000005.
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

const MonotonicClock& MonotonicClock::shared() {
    static const MonotonicClock clock;
    return clock;
}

} // namespace tovi::dispatch
