#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <span>

namespace tovi::callaudio {

// A fixed ring of the newest samples in one direction of a call: the writer never waits for the reader and
// loses the oldest samples beyond `capacity` (0.5 s at 16 kHz), the reader hears zeros where none are held.
// Nothing is allocated after construction, and the lock is a spin lock held only for one bounded copy, so
// neither side waits long on the other: fit for a real-time audio thread. One writer and one reader, each on
// a thread of its own; clear() from any thread.
class SampleQueue final {
public:
    static constexpr std::size_t capacity = 8000;

    void write(std::span<const float> samples);
    // Fills all of `destination`: the oldest held samples first, then zeros. Answers how many were held.
    std::size_t read(std::span<float> destination);
    void clear();
    std::size_t size() const;

private:
    class Guard;

    mutable std::atomic_flag busy_ = ATOMIC_FLAG_INIT;
    std::array<float, capacity> samples_{};
    std::size_t first_ = 0; // index of the oldest sample
    std::size_t count_ = 0;
};

} // namespace tovi::callaudio
