#pragma once

#include <atomic>
#include <cstdint>

namespace tovi::core {

// How far a piece of work has come, in units the work chooses (bytes for a download), and whether the one
// who asked for it has given up. Work and observers may use it from different threads at once.
class Progress final {
public:
    explicit Progress(std::int64_t totalUnitCount = 0) : total_(totalUnitCount) {}
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    std::int64_t totalUnitCount() const { return total_.load(std::memory_order_acquire); }
    void setTotalUnitCount(std::int64_t count) { total_.store(count, std::memory_order_release); }

    std::int64_t completedUnitCount() const { return completed_.load(std::memory_order_acquire); }
    void setCompletedUnitCount(std::int64_t count) { completed_.store(count, std::memory_order_release); }
    void addCompletedUnits(std::int64_t count) { completed_.fetch_add(count, std::memory_order_acq_rel); }

    void cancel() { cancelled_.store(true, std::memory_order_release); }
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

private:
    std::atomic<std::int64_t> total_;
    std::atomic<std::int64_t> completed_{0};
    std::atomic<bool> cancelled_{false};
};

} // namespace tovi::core
