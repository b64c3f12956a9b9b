#pragma once

#include <cstdint>
#include <optional>

namespace tovi::camera {

// The apps' frame clock: however fast pictures come, it lets them through at most once per frame interval.
// Each picture that goes moves the time the next one is due a whole interval on (from when it was due, or
// from when it went if that was later), so over any stretch of time no more than one picture per interval
// goes, plus one. A picture may go up to `tolerance` before it is due, which absorbs the lateness of the
// timers that send pictures on the frame grid; the rate over time stays bounded all the same.
//
// A plain value: times are a monotonic clock's nanoseconds, passed in by the caller.
class FramePace {
public:
    FramePace(std::uint64_t intervalNanos, std::uint64_t toleranceNanos);

    // The earliest time at or after `now` at which a picture may go.
    std::uint64_t when(std::uint64_t now) const;
    // A picture went at `now`.
    void went(std::uint64_t now);

private:
    std::uint64_t interval_;
    std::uint64_t tolerance_;
    std::optional<std::uint64_t> due_;
};

} // namespace tovi::camera
