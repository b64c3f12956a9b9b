/*
 * Passes an event when no time is held yet or when the interval has elapsed since the held one.
 */
#include "ToviVideo/Pace.hpp"

namespace tovi::video {

Pace::Pace(std::uint64_t intervalNanos) : intervalNanos_(intervalNanos) {}

bool Pace::take(std::uint64_t now) {
    if (last_ && now - *last_ < intervalNanos_) {
        return false;
    }
    last_ = now;
    return true;
}

} // namespace tovi::video
