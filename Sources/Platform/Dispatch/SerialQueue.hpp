#pragma once

#include "Platform/Dispatch/Queue.hpp"

#include <memory>
#include <string>

namespace tovi::dispatch {

// A serial queue with a thread of its own, so that work which blocks (a socket exchange, a write to a slow
// reader) holds up only this queue.
class SerialQueue final : public Queue {
public:
    explicit SerialQueue(std::string label);
    // Waits for the piece of work that is running; work not yet started is dropped. Never call it from the
    // queue's own work.
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const override { return label_; }
    void async(Work work) override;
    void asyncAt(std::int64_t deadline, Nanoseconds leeway, Work work) override;
    const Clock& clock() const override { return MonotonicClock::shared(); }
    asio::io_context* loop() override;

    // Runs `work` on the queue and waits until it has run; an exception it throws reaches the caller.
    // Calling it from the queue's own work would wait for ever, so that throws std::logic_error instead.
    void sync(const Work& work);

private:
    struct Engine;
    std::string label_;
    std::unique_ptr<Engine> engine_;
};

} // namespace tovi::dispatch
