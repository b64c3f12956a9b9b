/*
 * Counts pending calls under a mutex: begin() answers an empty shared_ptr whose deleter lowers the
 * count, and waitUntilNone() sleeps until it is zero.
 */
#include "ToviFiles/Mount/Outstanding.hpp"

namespace tovi::fileprovider {

std::shared_ptr<void> Outstanding::begin() {
    {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    return std::shared_ptr<void>(nullptr, [this](void*) {
        std::lock_guard lock(mutex_);
        if (--count_ == 0) {
            idle_.notify_all();
        }
    });
}

void Outstanding::waitUntilNone() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return count_ == 0; });
}

} // namespace tovi::fileprovider
