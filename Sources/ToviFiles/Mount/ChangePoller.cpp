/*
 * Runs the pass callback on one queue, from a timer and on request. Every queued block holds the
 * shared state and checks its stop flag first. Each pass bumps the schedule counter, so a timed
 * block whose number no longer matches is stale and does nothing.
 */
#include "ToviFiles/Mount/ChangePoller.hpp"

namespace tovi::fileprovider {

ChangePoller::ChangePoller(dispatch::Queue& queue, dispatch::Nanoseconds interval, std::function<void()> pass)
    : queue_(queue), interval_(interval), pass_(std::move(pass)), shared_(std::make_shared<Shared>()) {}

ChangePoller::~ChangePoller() {
    stop();
}

void ChangePoller::start() {
    queue_.async([this, shared = shared_] {
        if (!shared->stopped.load()) {
            scheduleNext();
        }
    });
}

void ChangePoller::requestPass() {
    shared_->requested.store(true);
    queue_.async([this, shared = shared_] {
        // Only the first queued request after the flag was set runs a pass. The later ones, and
        // any request a timed pass has already covered, find the flag cleared.
        if (!shared->stopped.load() && shared->requested.exchange(false)) {
            runPass();
        }
    });
}

void ChangePoller::stop() {
    shared_->stopped.store(true);
}

void ChangePoller::runPass() {
    // A pass resets the schedule: the next timed one comes an interval after this one ends.
    ++shared_->schedule;
    pass_();
    scheduleNext();
}

void ChangePoller::scheduleNext() {
    if (interval_.count() <= 0) {
        return;
    }
    const std::uint64_t schedule = ++shared_->schedule;
    queue_.asyncAfter(interval_, [this, shared = shared_, schedule] {
        if (!shared->stopped.load() && shared->schedule == schedule) {
            shared->requested.store(false);
            runPass();
        }
    });
}

} // namespace tovi::fileprovider
