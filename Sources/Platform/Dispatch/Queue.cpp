/*
 * Tracks, per thread, the queue whose work is running; perform() sets it and restores the outer
 * one even when the work throws.
 */
#include "Platform/Dispatch/Queue.hpp"

namespace tovi::dispatch {

namespace {
thread_local const Queue* current = nullptr;
}

bool Queue::isCurrent() const {
    return current == this;
}

void Queue::perform(const Work& work) {
    const Queue* outer = current;
    current = this;
    struct Restore {
        const Queue* outer;
        ~Restore() { current = outer; }
    } restore{outer};
    work();
}

} // namespace tovi::dispatch
