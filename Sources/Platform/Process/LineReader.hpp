#pragma once

#include "Platform/Dispatch/Queue.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tovi::process {

// Reads lines from a descriptor on a thread of its own and hands each one, in order, to a queue; after the
// last line it hands over the end of input. The reader thread only reads: all handling runs on the queue.
class LineReader final {
public:
    struct Handlers {
        // Runs on the queue for every line, without its line end (LF, or CR LF).
        std::function<void(std::string line)> line;
        // Runs on the queue after every line, once, when the input has ended or reading has stopped.
        std::function<void()> end;
        // Asked on the reader thread after a line has been handed over: true stops reading there, so later
        // lines are never read. Absent: read to the end of input.
        std::function<bool(std::string_view line)> stopsAfter;
    };

    LineReader(int descriptor, dispatch::Queue& queue, Handlers handlers);
    // Stops reading (a line being handed over is still handed over) and waits for the thread.
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    void start();

private:
    struct Thread;
    std::unique_ptr<Thread> thread_;
};

} // namespace tovi::process
