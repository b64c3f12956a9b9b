#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tovi::fileprovider {

// The progress of one piece of work, counted in units (bytes of a download, items of a request), and the
// way to cancel it. Shared between the party doing the work and the one waiting for it; safe from any thread.
// Cancelling only marks the progress and calls the cancellation handler: the work looks at isCancelled()
// where it can stop.
class Progress final {
public:
    explicit Progress(std::int64_t totalUnitCount = 0) : total_(totalUnitCount) {}
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    static std::shared_ptr<Progress> make(std::int64_t totalUnitCount) {
        return std::make_shared<Progress>(totalUnitCount);
    }

    std::int64_t totalUnitCount() const { return total_.load(std::memory_order_acquire); }
    void setTotalUnitCount(std::int64_t count);

    std::int64_t completedUnitCount() const { return completed_.load(std::memory_order_acquire); }
    void setCompletedUnitCount(std::int64_t count);
    void addCompletedUnitCount(std::int64_t count);

    // The file the work is about (a download's destination), once the work names it.
    std::optional<std::filesystem::path> fileURL() const;
    void setFileURL(std::filesystem::path file);

    // Called on the updating thread after every change of the unit counts, so that someone waiting for the
    // work can follow it (a reader of a download that is still arriving). One observer at a time.
    void setObserver(std::function<void()> observer);

    bool isFinished() const;

    void cancel();
    bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

    // Called once, on the cancelling thread, when the progress is cancelled; at once when it already is.
    void setCancellationHandler(std::function<void()> handler);

private:
    void changed();

    std::atomic<std::int64_t> total_;
    std::atomic<std::int64_t> completed_{0};
    std::atomic<bool> cancelled_{false};
    mutable std::mutex mutex_;
    std::function<void()> cancellationHandler_;
    std::optional<std::filesystem::path> fileURL_;
    std::shared_ptr<const std::function<void()>> observer_;
};

} // namespace tovi::fileprovider
