#pragma once

#include "Platform/Dispatch/Clock.hpp"
#include "Platform/Dispatch/Queue.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tovi::dispatch {

// Runs the work of its queues step by step on virtual time, on the thread that calls it. Tests drive queued
// work, timers and time-outs with it; no test waits on the wall clock. Work may be queued from any thread.
class ManualExecutor final {
public:
    // How late, within their leeway, deadlines come due.
    enum class Lateness {
        none,      // at the deadline
        allLeeway, // at the deadline plus the whole leeway, the latest a real queue may run it
    };

    explicit ManualExecutor(std::int64_t start = 0);
    ~ManualExecutor();
    ManualExecutor(const ManualExecutor&) = delete;
    ManualExecutor& operator=(const ManualExecutor&) = delete;

    ManualClock& clock() { return clock_; }

    // A queue whose work this executor runs; it lives as long as the executor.
    Queue& makeQueue(std::string label);

    void setLateness(Lateness lateness) { lateness_ = lateness; }

    // Runs every piece of work that is due by now, including work queued meanwhile, and answers how many ran.
    std::size_t runReady();

    // Moves the clock forward by `step`, stopping at each deadline on the way to run what is due then.
    void advance(Nanoseconds step);

    // Runs work and moves the clock to each next deadline until nothing is left or `limit` (virtual time)
    // is reached. Useful when a test only cares that everything settles.
    void runUntilIdle(Nanoseconds limit = std::chrono::hours(24));

    // Pieces of work waiting, due or not.
    std::size_t pending() const;

private:
    class ManualQueue;
    struct Item {
        std::int64_t due;
        std::uint64_t order;
        ManualQueue* queue;
        Work work;
    };

    void add(ManualQueue* queue, std::int64_t due, Work work);
    bool runOneDueBy(std::int64_t time);
    bool nextDue(std::int64_t& due) const;

    ManualClock clock_;
    Lateness lateness_ = Lateness::none;
    mutable std::mutex mutex_;
    std::vector<Item> items_;
    std::uint64_t nextOrder_ = 0;
    std::deque<std::unique_ptr<ManualQueue>> queues_;
};

} // namespace tovi::dispatch
