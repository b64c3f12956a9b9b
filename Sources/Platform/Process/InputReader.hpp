#pragma once

#include "Platform/Dispatch/Queue.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <span>

namespace tovi::process {

// Reads a descriptor (standard input, most often) on a queue's own loop, with no thread of its own, and
// hands what comes to the queue in order; after the last bytes it calls `end` once, when the input ends or
// can no longer be read. The queue must have a loop (MainQueue, SerialQueue; see DescriptorSource). A
// non-blocking descriptor that has nothing yet is waited for, not taken for an end.
class InputReader final {
public:
    struct Handlers {
        // Runs on the queue with each piece read, at most 64 KiB. Absent: what comes is discarded.
        std::function<void(std::span<const std::byte> bytes)> bytes;
        // Runs on the queue once, after every piece, when the input has ended or a read failed.
        std::function<void()> end;
    };

    InputReader(int descriptor, dispatch::Queue& queue, Handlers handlers);
    // Stops reading. From another thread than the queue's, a handler that is running may finish.
    ~InputReader();
    InputReader(const InputReader&) = delete;
    InputReader& operator=(const InputReader&) = delete;

    void start();
    // Reads nothing more and never calls `end`; on the queue (a handler may call it).
    void stop();
    // Reads nothing until resume(), so that what comes waits in the descriptor (for a pipe, its writer
    // waits); the end of the input is seen only once reading resumes. Both on the queue (a handler may call
    // them).
    void pause();
    void resume();

private:
    struct State;
    int descriptor_;
    dispatch::Queue& queue_;
    std::shared_ptr<State> state_;
};

} // namespace tovi::process
