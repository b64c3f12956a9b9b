/*
 * Keeps the unit counts in atomics that need no lock, and the file path, observer and cancellation
 * handler behind one mutex. Callbacks are taken out under that lock and run after it is released.
 */
#include "Platform/FileProvider/Progress.hpp"

namespace tovi::fileprovider {

void Progress::setTotalUnitCount(std::int64_t count) {
    total_.store(count, std::memory_order_release);
    changed();
}

void Progress::setCompletedUnitCount(std::int64_t count) {
    completed_.store(count, std::memory_order_release);
    changed();
}

void Progress::addCompletedUnitCount(std::int64_t count) {
    completed_.fetch_add(count, std::memory_order_acq_rel);
    changed();
}

// The observer is copied out under the lock and called after it is released, so an observer may
// call back into this Progress, and one replaced meanwhile stays alive while it runs.
void Progress::changed() {
    std::shared_ptr<const std::function<void()>> observer;
    {
        std::lock_guard lock(mutex_);
        observer = observer_;
    }
    if (observer) {
        (*observer)();
    }
}

std::optional<std::filesystem::path> Progress::fileURL() const {
    std::lock_guard lock(mutex_);
    return fileURL_;
}

void Progress::setFileURL(std::filesystem::path file) {
    std::lock_guard lock(mutex_);
    fileURL_ = std::move(file);
}

void Progress::setObserver(std::function<void()> observer) {
    std::lock_guard lock(mutex_);
    observer_ = observer ? std::make_shared<const std::function<void()>>(std::move(observer)) : nullptr;
}

// A total of zero never counts as finished; with a total of 10, a count of 10 or 12 is finished
// and 9 is not.
bool Progress::isFinished() const {
    const std::int64_t total = totalUnitCount();
    return total > 0 && completedUnitCount() >= total;
}

void Progress::cancel() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        // Only the first cancel gets past the exchange and moves the handler out, so the handler
        // runs at most once.
        if (cancelled_.exchange(true, std::memory_order_acq_rel)) {
            return;
        }
        handler = std::move(cancellationHandler_);
    }
    if (handler) {
        handler();
    }
}

void Progress::setCancellationHandler(std::function<void()> handler) {
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock cancel() takes, so a handler is either stored before cancel()
        // moves it out or run here at once.
        if (!isCancelled()) {
            cancellationHandler_ = std::move(handler);
            return;
        }
    }
    if (handler) {
        handler();
    }
}

} // namespace tovi::fileprovider
