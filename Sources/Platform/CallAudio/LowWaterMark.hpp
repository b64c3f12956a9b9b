#pragma once

#include "Platform/Dispatch/Clock.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace tovi::callaudio {

// The least a queue held over the last stretch of time: what its reader has never needed in that while, and
// so the part of the delay that a burst or a hiccup can't explain. Time is cut into `buckets` slices of
// `slice` each, and the mark covers the current slice and the ones before it: between (buckets - 1) × slice
// and buckets × slice. Before that much time has passed since construction or reset(), the mark counts the
// empty queue it began with.
//
// Not locked: the queue calls it under its own lock. Reads the clock on every observe(); allocates nothing.
class LowWaterMark final {
public:
    static constexpr std::size_t buckets = 5;
    static constexpr dispatch::Nanoseconds slice{50'000'000};

    explicit LowWaterMark(const dispatch::Clock& clock);

    // The level the queue holds now; called after every change of it (and before deciding on lowest()).
    void observe(std::size_t level);
    // The least level held over the window, up to the last observe().
    std::size_t lowest() const;
    // `count` samples left the queue other than by reading; the history is lowered with them, so they are
    // never counted twice. Only while lowest() >= count.
    void lower(std::size_t count);
    // The queue was emptied.
    void reset();

private:
    static std::int64_t sliceAt(std::int64_t now) { return now / slice.count(); }
    std::size_t& leastOf(std::int64_t number);

    const dispatch::Clock& clock_;
    std::array<std::size_t, buckets> least_{}; // per slice, indexed by the slice's number mod buckets
    std::int64_t current_;                     // the number of the newest slice
    std::size_t level_ = 0;                    // the level as last observed
};

} // namespace tovi::callaudio
