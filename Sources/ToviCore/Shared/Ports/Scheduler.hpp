#pragma once

#include <functional>

namespace tovi::core {

// Where a model's work runs: port calls on a background queue, results back on the main queue.
class Scheduler {
public:
    virtual ~Scheduler() = default;

    // Runs `work` on a background queue, later.
    virtual void background(std::function<void()> work) = 0;
    // Runs `work` on the main queue, later.
    virtual void main(std::function<void()> work) = 0;
    // Runs `work` on the main queue after `seconds`.
    virtual void main(double seconds, std::function<void()> work) = 0;
};

} // namespace tovi::core
