/*
 * Writes each line on a serial queue of its own, counting it from when it is given until it is
 * written; sayIfRoom drops a line while roomy or more are still waiting.
 */
#include "ToviNearby/OutputLines.hpp"

#include <string>

namespace tovi::nearby {

OutputLines::OutputLines(process::LineWriter& output, process::LineWriter& error, std::size_t roomy)
    : output_(output), error_(error), roomy_(roomy) {}

void OutputLines::write(process::LineWriter& writer, std::string_view line) {
    waiting_.fetch_add(1, std::memory_order_relaxed);
    // The line is copied because the caller's view may be gone by the time the queue runs it.
    queue_.async([this, &writer, line = std::string(line)] {
        writer.write(line);
        waiting_.fetch_sub(1, std::memory_order_relaxed);
    });
}

Output OutputLines::output() {
    return {
        [this](std::string_view line) { write(output_, line); },
        [this](std::string_view line) {
            if (waiting_.load(std::memory_order_relaxed) < roomy_) {
                write(output_, line);
            }
        },
        [this](std::string_view line) { write(error_, line); },
    };
}

} // namespace tovi::nearby
