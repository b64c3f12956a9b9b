#include "Platform/FileProvider/Progress.hpp"

namespace tovi::fileprovider {

bool Progress::isFinished() const {
    const std::int64_t total = totalUnitCount();
    return total > 0 && completedUnitCount() >= total;
}

void Progress::cancel() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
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
