#pragma once

#include <cstdint>
#include <optional>

namespace tovi::screen {

// When a capture may take its next picture, so that pictures at a steady rate fall on that rate's own grid:
// the k-th slot after the grid's anchor is anchor + k s / fps, computed from k so that nothing adds up over a
// long capture, and a picture taken a little late (the wait for a slot only ever ends after it) still counts
// for its slot. A capture that was late itself, with the picture wanted by its slot but the reader still busy
// with the last one or woken late, makes up to three slots it missed, one picture each as fast as it can
// read, so that a stall of a busy machine costs no picture. A display that changes again after a rest, or a
// capture that fell further behind, starts a new grid at that moment rather than hurrying through the slots.
//
// A plain value on the capture's thread; times are nanoseconds on the monotonic clock.
class FrameGrid {
public:
    explicit FrameGrid(int fps);

    // Later slots follow the new rate, counted from the last picture's slot.
    void setRate(int fps);
    int rate() const { return fps_; }

    // The earliest time at which the next picture may be taken (the lowest time there is before the first).
    std::int64_t next() const;

    // A picture is taken at `now`, which is not before `next()`. It has been owed since `wantedSince`, not
    // after `now`: since the capture knew that the display changed, or since the slot at which the capture
    // was still reading the last picture. Returns the time it stands for: its slot on the grid, never later
    // than `now` and always later than the last picture's.
    std::int64_t take(std::int64_t now, std::int64_t wantedSince);
    // A picture wanted only now: after a rest, a late one starts a new grid.
    std::int64_t take(std::int64_t now) { return take(now, now); }

    // The most slots that a capture late by itself makes up.
    static constexpr int catchUp = 3;

private:
    std::int64_t slot(std::int64_t index) const;

    int fps_;
    std::optional<std::int64_t> anchor_; // the grid's slot 0; none before the first picture
    std::int64_t index_ = 0;             // the last picture's slot
};

} // namespace tovi::screen
