#include "Platform/Process/ReplyBackpressure.hpp"

namespace tovi::process {

ReplyBackpressure::ReplyBackpressure(OutputLines& lines, dispatch::Queue& queue, std::size_t bound,
                                     std::function<void(bool hold)> hold)
    : lines_(lines), queue_(queue), bound_(bound), hold_(std::move(hold)) {}

void ReplyBackpressure::check() {
    if (holding_ || lines_.waitingOutput() <= bound_) {
        return;
    }
    holding_ = true;
    hold_(true);
    waitForDrain();
}

void ReplyBackpressure::waitForDrain() {
    // Called on standard output's thread (or here, when they have drained already): back to the queue.
    lines_.whenOutputBelow(bound_ + 1, [&queue = queue_, release = lifetime_.guard([this] { release(); })] {
        queue.async(release);
    });
}

void ReplyBackpressure::release() {
    // The lines read with the one that went over the bound may have brought more since they drained.
    if (lines_.waitingOutput() > bound_) {
        waitForDrain();
        return;
    }
    holding_ = false;
    hold_(false);
}

} // namespace tovi::process
