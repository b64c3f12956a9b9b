/*
 * Keeps one feed's frame grid: came() records arrivals and whether the feed runs at the frame
 * rate, when() turns that into a release time, and went() moves the grid on.
 */
#include "ToviCamera/FramePace.hpp"

#include <algorithm>

namespace tovi::camera {

FramePace::FramePace(std::uint64_t intervalNanos, std::uint64_t toleranceNanos)
    : interval_(intervalNanos), tolerance_(std::min(toleranceNanos, intervalNanos)) {}

void FramePace::came(std::uint64_t now) {
    atFrameRate_ = came_ && now >= *came_ + interval_ - tolerance_;
    came_ = now;
    // The oldest picture remembered, `steadyOver` pictures before this one.
    std::uint64_t& slot = arrivals_[arrived_ % steadyOver];
    if (arrived_ >= steadyOver && now - slot >= steadyOver * interval_) {
        moveLeft_ = interval_ - tolerance_;
    }
    slot = now;
    ++arrived_;
}

std::uint64_t FramePace::when(std::uint64_t now) const {
    if (!due_) {
        return now;
    }
    const std::uint64_t early = tolerance_ + (atFrameRate_ ? moveLeft_ : 0);
    // Taking off at most *due_ keeps the result from wrapping below zero. For example, with
    // interval 33 ms, tolerance 5 ms, due 100 and 28 ms of move left at the frame rate, early is
    // 33, so the picture may go from 67.
    return std::max(now, *due_ - std::min(early, *due_));
}

void FramePace::went(std::uint64_t now) {
    if (!due_ || now >= *due_ + interval_) {
        due_ = now + interval_;
        moveLeft_ = interval_ - tolerance_;
        return;
    }
    if (now + tolerance_ < *due_) {
        // Before its frame and the tolerance: the grid moves to this picture.
        const std::uint64_t moved = *due_ - tolerance_ - now;
        moveLeft_ -= std::min(moved, moveLeft_);
        *due_ -= moved;
    }
    *due_ += interval_;
}

} // namespace tovi::camera
