#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tovi::camera {

// The frame clock of a feed: however fast pictures come, it lets them through at most once per frame
// interval. The first picture starts a grid of frame times; each picture that goes takes the next frame of
// the grid. A picture may go up to `tolerance` before its frame, which absorbs the unevenness of a feed at
// the frame rate, and a late picture takes its frame late without moving the grid, so that the next one is
// not held back. A feed that leaves a whole frame out starts a new grid at its next picture.
//
// A grid starts where its first picture went, and that picture may have come late (the feeder's first
// pictures cost more than the others, and a hiccup delays a few): a feed at the frame rate would then wait
// the same time for every frame after it. So the grid may move earlier, by up to an interval less the
// tolerance in all: a picture that came at least an interval less the tolerance after the one before it goes
// as soon as it comes, and the grid moves to it. That allowance is whole at each new grid, and again whenever
// a picture comes at least `steadyOver` intervals after the one `steadyOver` pictures before it (the feed ran
// no faster than the frame rate over the last second): a feed at the frame rate thus brings the grid to its
// own pace, however late its first pictures came. A feed faster than the frame rate over every `steadyOver`
// of its pictures never renews it: over any stretch of time no more of its pictures go than the grid has
// frames, plus two.
//
// A plain value: times are a monotonic clock's nanoseconds, passed in by the caller.
class FramePace {
public:
    // A second of pictures at the frame rate.
    static constexpr std::size_t steadyOver = 30;

    FramePace(std::uint64_t intervalNanos, std::uint64_t toleranceNanos);

    // A picture came at `now`.
    void came(std::uint64_t now);
    // The earliest time at or after `now` at which the newest picture that came may go.
    std::uint64_t when(std::uint64_t now) const;
    // A picture went at `now` (no earlier than when() said).
    void went(std::uint64_t now);

private:
    std::uint64_t interval_;
    std::uint64_t tolerance_;
    std::optional<std::uint64_t> due_; // the next frame of the grid
    std::uint64_t moveLeft_ = 0;       // how much earlier the grid may still move
    std::optional<std::uint64_t> came_;
    bool atFrameRate_ = false; // the newest picture came an interval less the tolerance after the one before
    std::array<std::uint64_t, steadyOver> arrivals_{}; // when the latest pictures came, a ring
    std::size_t arrived_ = 0;                          // pictures that came, all told
};

} // namespace tovi::camera
