#pragma once

#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Process/LineWriter.hpp"
#include "ToviNearby/Output.hpp"

#include <atomic>
#include <cstddef>

namespace tovi::nearby {

// Standard output and error written from a queue of their own, so that a reader that stops reading holds up
// only that queue, never the main queue or the Wi-Fi worker. Lines keep the order in which they were given.
// Replies and notes are always written; a line given through sayIfRoom is dropped while `roomy` lines or
// more are still waiting (a scan's "seen" lines come many a second and stale ones help nobody).
//
// Safe from any thread.
class OutputLines final {
public:
    OutputLines(process::LineWriter& output, process::LineWriter& error, std::size_t roomy = 256);

    Output output();

private:
    void write(process::LineWriter& writer, std::string_view line);

    process::LineWriter& output_;
    process::LineWriter& error_;
    std::size_t roomy_;
    std::atomic<std::size_t> waiting_{0};
    dispatch::SerialQueue queue_{"now.zentorvik.nearby.output"};
};

} // namespace tovi::nearby
