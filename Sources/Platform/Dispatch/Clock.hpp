#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace tovi::dispatch {

using Nanoseconds = std::chrono::nanoseconds;

// Monotonic time in nanoseconds since an arbitrary origin. Timing logic reads it through this interface so
// that tests can run it on a manual clock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t now() const = 0;
};

// CLOCK_MONOTONIC, the clock that std::chrono::steady_clock and Asio's steady timers also read.
class MonotonicClock final : public Clock {
public:
    std::int64_t now() const override;
    static const MonotonicClock& shared();
};

// A clock that moves only when told to. Safe to read from any thread.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::int64_t start = 0) : now_(start) {}
    std::int64_t now() const override { return now_.load(std::memory_order_acquire); }
    void set(std::int64_t value) { now_.store(value, std::memory_order_release); }
    void advance(Nanoseconds step) { now_.fetch_add(step.count(), std::memory_order_acq_rel); }

private:
    std::atomic<std::int64_t> now_;
};

} // namespace tovi::dispatch
