/*
 * Keeps a timer's state in a shared block that each scheduled firing captures, so pending work can
 * outlive the Timer. cancel() only sets an atomic flag, which fire() checks before and after the
 * handler. A repeating timer schedules its next firing itself.
 */
#include "Platform/Dispatch/Timer.hpp"

#include <atomic>

namespace tovi::dispatch {

struct Timer::State {
    State(Queue& q, std::int64_t i, Nanoseconds l, std::function<void()> h)
        : queue(q), interval(i), leeway(l), handler(std::move(h)) {}

    Queue& queue;
    std::int64_t interval;
    Nanoseconds leeway;
    std::function<void()> handler;
    std::atomic<bool> cancelled{false};
    std::int64_t deadline = 0;

    static void schedule(const std::shared_ptr<State>& state) {
        state->queue.asyncAt(state->deadline, state->leeway, [state] { state->fire(state); });
    }

    void fire(const std::shared_ptr<State>& self) {
        if (cancelled.load(std::memory_order_acquire)) {
            return;
        }
        handler();
        // Checked again because the handler may have cancelled its own timer.
        if (interval <= 0 || cancelled.load(std::memory_order_acquire)) {
            return;
        }
        deadline += interval;
        const std::int64_t now = queue.clock().now();
        // Skips missed firings but stays on the grid. With interval 10, deadline 20 and now 47,
        // the deadline becomes 20 + (27/10 + 1)·10 = 50.
        if (deadline <= now) {
            deadline += ((now - deadline) / interval + 1) * interval;
        }
        schedule(self);
    }
};

Timer::Timer(Queue& queue, Nanoseconds firstDelay, Nanoseconds interval, Nanoseconds leeway,
             std::function<void()> handler)
    : state_(std::make_shared<State>(queue, interval.count(), leeway, std::move(handler))) {
    state_->deadline = queue.clock().now() + firstDelay.count();
    State::schedule(state_);
}

Timer::~Timer() {
    cancel();
}

void Timer::cancel() {
    state_->cancelled.store(true, std::memory_order_release);
}

bool Timer::isCancelled() const {
    return state_->cancelled.load(std::memory_order_acquire);
}

} // namespace tovi::dispatch
