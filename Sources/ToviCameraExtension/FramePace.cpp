/*
 * Decides when the next picture may go from the grid's due frame time, and advances or restarts
 * the grid after each picture.
 */
#include "ToviCameraExtension/FramePace.hpp"

#include <algorithm>

namespace tovi::camera {

FramePace::FramePace(std::uint64_t intervalNanos, std::uint64_t toleranceNanos)
    : interval_(intervalNanos), tolerance_(std::min(toleranceNanos, intervalNanos)) {}

std::uint64_t FramePace::when(std::uint64_t now) const {
    if (!due_) {
        return now;
    }
    return std::max(now, *due_ - tolerance_);
}

void FramePace::went(std::uint64_t now) {
    // A picture a full interval or more past its frame restarts the grid at now; otherwise the
    // grid keeps its phase.
    if (!due_ || now >= *due_ + interval_) {
        due_ = now + interval_;
    } else {
        *due_ += interval_;
    }
}

} // namespace tovi::camera
