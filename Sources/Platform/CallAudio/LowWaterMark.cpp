#include "Platform/CallAudio/LowWaterMark.hpp"

#include <algorithm>

namespace tovi::callaudio {

LowWaterMark::LowWaterMark(const dispatch::Clock& clock) : clock_(clock), current_(sliceAt(clock.now())) {}

void LowWaterMark::observe(std::size_t level) {
    const std::int64_t now = sliceAt(clock_.now());
    // Slices that began since the last change held the level that stood all through them. A clock that
    // stepped back leaves the current slice as it is.
    if (now > current_) {
        const std::int64_t passed = std::min<std::int64_t>(now - current_, buckets);
        for (std::int64_t step = passed - 1; step >= 0; --step) {
            leastOf(now - step) = level_;
        }
        current_ = now;
    }
    auto& least = leastOf(current_);
    least = std::min(least, level);
    level_ = level;
}

std::size_t& LowWaterMark::leastOf(std::int64_t number) {
    constexpr auto count = static_cast<std::int64_t>(buckets);
    return least_[static_cast<std::size_t>((number % count + count) % count)];
}

std::size_t LowWaterMark::lowest() const {
    return *std::min_element(least_.begin(), least_.end());
}

void LowWaterMark::lower(std::size_t count) {
    for (auto& least : least_) {
        least -= count;
    }
    level_ -= count;
}

void LowWaterMark::reset() {
    least_.fill(0);
    level_ = 0;
}

} // namespace tovi::callaudio
