#pragma once

#include "Platform/Dispatch/MainQueue.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace tovi::dispatch {

// Waits on the main queue's own loop for a descriptor to become ready, so that a library which hands out a
// descriptor, the events it wants and a deadline (sd-bus, for one) is served where the program's other work
// runs, without a thread of its own.
//
// Used only on the main queue (or before run()); the descriptor stays the caller's and must outlive the
// watch. Destroying the watch, or cancel(), guarantees that a waiting handler is never called.
class DescriptorWatch final {
public:
    DescriptorWatch(MainQueue& queue, int descriptor);
    ~DescriptorWatch();
    DescriptorWatch(const DescriptorWatch&) = delete;
    DescriptorWatch& operator=(const DescriptorWatch&) = delete;

    // Runs `ready` once, as work of the main queue, when the descriptor is ready for any of `events`
    // (POLLIN, POLLOUT) or when the monotonic clock reaches `deadline` (nanoseconds), whichever comes first.
    // A new wait replaces the one before it.
    void wait(short events, std::optional<std::int64_t> deadline, Work ready);
    void cancel();

private:
    struct Engine;
    std::shared_ptr<Engine> engine_;
};

} // namespace tovi::dispatch
