#pragma once

#include <cstdint>
#include <optional>

namespace tovi::camera {

// The frame clock of a feed: however fast pictures come, it lets them through at most once per frame
// interval. The first picture starts a grid of frame times; each picture that goes takes the next frame of
// the grid, so over any stretch of time no more pictures go than the grid has frames, plus one. A picture may
// go up to `tolerance` before its frame, which absorbs the unevenness of a feed at the frame rate, and a late
// picture takes its frame late without moving the grid, so that the next one is not held back. A feed that
// leaves a whole frame out starts a new grid at its next picture.
//
// A plain value: times are a monotonic clock's nanoseconds, passed in by the caller.
class FramePace {
public:
    FramePace(std::uint64_t intervalNanos, std::uint64_t toleranceNanos);

    // The earliest time at or after `now` at which a picture may go.
    std::uint64_t when(std::uint64_t now) const;
    // A picture went at `now` (no earlier than when() said).
    void went(std::uint64_t now);

private:
    std::uint64_t interval_;
    std::uint64_t tolerance_;
    std::optional<std::uint64_t> due_; // the next frame of the grid
};

} // namespace tovi::camera
