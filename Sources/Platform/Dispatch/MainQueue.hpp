#pragma once

#include "Platform/Dispatch/Queue.hpp"

#include <memory>
#include <string>

namespace asio {
class io_context;
}

namespace tovi::dispatch {

class DescriptorWatch;

// The queue served by the program's main thread. A program makes one in main(), hands it to whoever needs
// it, and then calls run(), which serves it until stop() (a program normally ends through its end latch
// instead, so run() is where its main thread stays).
class MainQueue final : public Queue {
public:
    MainQueue();
    ~MainQueue() override;
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    const std::string& label() const override { return label_; }
    void async(Work work) override;
    void asyncAt(std::int64_t deadline, Nanoseconds leeway, Work work) override;
    const Clock& clock() const override { return MonotonicClock::shared(); }
    asio::io_context* loop() override;

    // Serves the queue on the calling thread until stop() is called.
    void run();
    // Makes run() return once the piece of work that is running ends. Safe from any thread.
    void stop();

private:
    // Runs its handlers as this queue's work.
    friend class DescriptorWatch;

    struct Engine;
    std::string label_{"main"};
    std::unique_ptr<Engine> engine_;
};

} // namespace tovi::dispatch
