#include "Platform/Screen/FrameGrid.hpp"

#include <algorithm>
#include <limits>

namespace tovi::screen {

namespace {

constexpr std::int64_t nanosecondsPerSecond = 1'000'000'000;

} // namespace

FrameGrid::FrameGrid(int fps) : fps_(std::max(1, fps)) {}

std::int64_t FrameGrid::slot(std::int64_t index) const {
    // Whole seconds and the rest apart, so that the product stays far from overflowing in any capture.
    return *anchor_ + index / fps_ * nanosecondsPerSecond + index % fps_ * nanosecondsPerSecond / fps_;
}

void FrameGrid::setRate(int fps) {
    if (anchor_) {
        anchor_ = slot(index_);
        index_ = 0;
    }
    fps_ = std::max(1, fps);
}

std::int64_t FrameGrid::next() const {
    return anchor_ ? slot(index_ + 1) : std::numeric_limits<std::int64_t>::min();
}

std::int64_t FrameGrid::take(std::int64_t now, std::int64_t wantedSince) {
    if (anchor_) {
        const std::int64_t next = slot(index_ + 1);
        // Within its slot a picture stands for it; one wanted by then may be later, by the slots made up.
        const std::int64_t end = slot(index_ + (wantedSince <= next ? 1 + catchUp : 2));
        if (now >= next && now < end) {
            ++index_;
            return next;
        }
    }
    // The first picture, a picture after a rest, or one too late: a new grid from here.
    anchor_ = now;
    index_ = 0;
    return now;
}

} // namespace tovi::screen
