/*
 * Counts every event and answers the accumulated count once the interval since the previous report
 * has passed.
 */
#include "ToviCameraCore/LogThrottle.hpp"

namespace tovi::camera {

std::optional<std::int64_t> LogThrottle::record(std::uint64_t now) {
    ++pending_;
    if (lastReport_ && now - *lastReport_ < intervalNanos_) {
        return std::nullopt;
    }
    lastReport_ = now;
    const std::int64_t count = pending_;
    pending_ = 0;
    return count;
}

} // namespace tovi::camera
