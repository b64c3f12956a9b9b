#pragma once

#include "Platform/CallAudio/LowWaterMark.hpp"
#include "Platform/Dispatch/Clock.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <span>

namespace tovi::callaudio {

// A fixed ring of the newest samples in one direction of a call: the writer never waits for the reader and
// loses the oldest samples beyond `capacity` (0.5 s at 16 kHz), the reader hears zeros where none are held.
//
// The queue also keeps the delay it adds small. Its two ends run on different clocks (the phone's link and
// the sound server) and either may stop for a while (a gap in the phone's audio, a stalled sound server, the
// phone sending before the computer's side runs) while the other goes on; the backlog that builds up would
// then stay for the rest of the call, and clock drift would slowly add to it. So before each read the queue
// looks at the least it held over the last quarter second or so (LowWaterMark): when even that stayed
// `slack` or more above `target`, the reader never needed those samples, and the oldest of them are dropped
// down to `target`. A burst that the reader catches up with never moves that mark, a backlog left by a stop
// goes at the first read after it, and drift goes `slack` at a time. The cut never leaves fewer than
// `target` samples, keeps the order of what remains, and is spliced with a short crossfade at the offset
// where what follows the cut best matches what it replaces, so it doesn't click.
//
// Nothing is allocated after construction, and the lock is a spin lock held only for one bounded copy (and
// now and then one splice of a few thousand multiply-adds), so neither side waits long on the other: fit for
// a real-time audio thread. One writer and one reader, each on a thread of its own; clear() from any thread.
class SampleQueue final {
public:
    static constexpr std::size_t capacity = 8000;
    static constexpr std::size_t target = 320; // 20 ms at 16 kHz
    static constexpr std::size_t slack = 320;  // 20 ms
    static constexpr std::size_t fade = 80;    // 5 ms of crossfade at a cut
    // How much shorter than asked a cut may be to match up: a voice's pitch period down to 80 Hz.
    static constexpr std::size_t search = 200;

    // `clock` times how long the queue has held what it holds.
    explicit SampleQueue(const dispatch::Clock& clock = dispatch::MonotonicClock::shared());

    void write(std::span<const float> samples);
    // Fills all of `destination`: the oldest held samples first, then zeros. Answers how many were held.
    std::size_t read(std::span<float> destination);
    void clear();
    std::size_t size() const;

private:
    class Guard;

    std::size_t dropOldest(std::size_t excess);
    float& at(std::size_t index) { return samples_[(first_ + index) % capacity]; }

    mutable std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
    std::array<float, capacity> samples_{};
    std::size_t first_ = 0; // index of the oldest sample
    std::size_t count_ = 0;
    LowWaterMark mark_;
};

} // namespace tovi::callaudio
