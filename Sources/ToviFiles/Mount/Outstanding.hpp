#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

namespace tovi::fileprovider {

// Counts the extension calls whose answers have not been sent yet, so that the mount host is not taken down
// under them. begin() and waitUntilNone() may be called from any thread; the token that begin() answers
// counts until its last copy goes.
class Outstanding final {
public:
    std::shared_ptr<void> begin();
    void waitUntilNone();

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t count_ = 0;
};

} // namespace tovi::fileprovider
