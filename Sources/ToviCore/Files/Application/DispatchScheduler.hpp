#pragma once

#include "Platform/Dispatch/Queue.hpp"
#include "ToviCore/Shared/Ports/Scheduler.hpp"

namespace tovi::files {

// The scheduler on the dispatch runtime: background work on the process's concurrent queue (or the one
// given), main-queue work on the program's main queue, which a program makes for itself.
class DispatchScheduler final : public core::Scheduler {
public:
    explicit DispatchScheduler(dispatch::Queue& main);
    DispatchScheduler(dispatch::Queue& main, dispatch::Queue& background);

    void background(std::function<void()> work) override;
    void main(std::function<void()> work) override;
    void main(double seconds, std::function<void()> work) override;

private:
    dispatch::Queue& main_;
    dispatch::Queue& background_;
};

} // namespace tovi::files
