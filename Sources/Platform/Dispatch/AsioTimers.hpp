#pragma once

// Private to the Dispatch backend: deadlines on Asio executors.

#include "Platform/Dispatch/Queue.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>

namespace tovi::dispatch::detail {

// steady_clock reads CLOCK_MONOTONIC, the same clock as MonotonicClock, so a deadline converts one to one.
inline std::chrono::steady_clock::time_point steadyTime(std::int64_t deadline) {
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(deadline)));
}

template <typename Executor, typename Run>
void runAt(const Executor& executor, std::int64_t deadline, Run run) {
    auto timer = std::make_shared<asio::steady_timer>(executor, steadyTime(deadline));
    timer->async_wait([timer, run = std::move(run)](const std::error_code& error) mutable {
        if (!error) {
            run();
        }
    });
}

} // namespace tovi::dispatch::detail
