#pragma once

#include "Platform/Dispatch/Queue.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace tovi::dispatch {

// A queue whose work runs on a pool of threads, several pieces at once; blocking work holds one thread each.
class ConcurrentQueue final : public Queue {
public:
    explicit ConcurrentQueue(std::string label, std::size_t threads = 16);
    // Waits for running work; work not yet started is dropped.
    ~ConcurrentQueue() override;
    ConcurrentQueue(const ConcurrentQueue&) = delete;
    ConcurrentQueue& operator=(const ConcurrentQueue&) = delete;

    // The process-wide queue for background work of default priority.
    static ConcurrentQueue& global();

    const std::string& label() const override { return label_; }
    void async(Work work) override;
    void asyncAt(std::int64_t deadline, Nanoseconds leeway, Work work) override;
    const Clock& clock() const override { return MonotonicClock::shared(); }

private:
    struct Engine;
    std::string label_;
    std::unique_ptr<Engine> engine_;
};

} // namespace tovi::dispatch
