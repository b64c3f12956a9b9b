#pragma once

#include "Platform/Dispatch/Queue.hpp"
#include "Platform/Process/LineSplitter.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tovi::process {

// Reads lines from a descriptor on a queue's own loop (an InputReader: no thread of its own) and hands each
// one, in order, to the queue; after the last line it hands over the end of input.
class LineReader final {
public:
    struct Handlers {
        // Runs on the queue for every line, without its line end (LF, or CR LF).
        std::function<void(std::string line)> line;
        // Runs on the queue after every line, once, when the input has ended or reading has stopped.
        std::function<void()> end;
        // Asked on the queue before a line is handed over: true stops reading after that line, so later
        // lines are never handed over, even those read already. Absent: read to the end of input.
        std::function<bool(std::string_view line)> stopsAfter;
        // A longer line is not kept whole (LineSplitter): its start goes to `longLine`, the rest is skipped.
        std::size_t lineLimit = LineSplitter::unlimited;
        // Runs on the queue, in order with the other lines, for each line over lineLimit, with its first
        // bytes (LineSplitter::keptOfLongLine at most); stopsAfter isn't asked about it. Absent: such a line
        // is skipped without a word.
        std::function<void(std::string start)> longLine = {};
    };

    LineReader(int descriptor, dispatch::Queue& queue, Handlers handlers);
    // Stops reading. From another thread than the queue's, a line being handed over may still be.
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    void start();
    // As InputReader's: on the queue, lines already read are still handed over after pause().
    void pause();
    void resume();

private:
    struct Lines;
    std::shared_ptr<Lines> lines_;
};

} // namespace tovi::process
