#pragma once

#include <functional>
#include <memory>

namespace tovi::audio {

// Watches a descriptor whose end is the order to end: reads and discards whatever comes, on a thread of its
// own, and calls `ended` there once the input ends (or can no longer be read).
class Lifeline final {
public:
    Lifeline(int descriptor, std::function<void()> ended);
    // Stops watching and waits for the thread.
    ~Lifeline();
    Lifeline(const Lifeline&) = delete;
    Lifeline& operator=(const Lifeline&) = delete;

    void start();

private:
    struct Thread;
    std::unique_ptr<Thread> thread_;
};

} // namespace tovi::audio
