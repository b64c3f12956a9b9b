#pragma once

#include <cstdint>
#include <optional>

namespace tovi::camera {

// Lets a repeated log line through at most once per interval and tells how many events it stands for. A
// plain value; times are nanoseconds of a monotonic clock, differences wrap modulo 2^64.
class LogThrottle {
public:
    explicit LogThrottle(std::uint64_t intervalNanos) : intervalNanos_(intervalNanos) {}

    // Counts an event; answers the events since the last report (this one included) when a line is due now.
    std::optional<std::int64_t> record(std::uint64_t now);

    bool operator==(const LogThrottle&) const = default;

private:
    std::uint64_t intervalNanos_;
    std::optional<std::uint64_t> lastReport_;
    std::int64_t pending_ = 0;
};

} // namespace tovi::camera
