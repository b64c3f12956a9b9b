#pragma once

#include "Platform/Dispatch/MainQueue.hpp"

#include <chrono>
#include <exception>
#include <future>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace tovi::testing {

// A real main queue served by a thread of the test, for components whose callbacks must run on the main
// queue (a bus connection). The test thread hands work to it with sync() and waits for results with
// waitFor(); the limits only keep a broken test from hanging.
class MainQueueThread final {
public:
    MainQueueThread() : thread_([this] { queue_.run(); }) {}
    ~MainQueueThread() {
        queue_.stop();
        thread_.join();
    }
    MainQueueThread(const MainQueueThread&) = delete;
    MainQueueThread& operator=(const MainQueueThread&) = delete;

    dispatch::MainQueue& queue() { return queue_; }

    // Runs `work` on the main queue and answers its result (or throws what it threw).
    template <typename Work>
    auto sync(Work work) -> std::invoke_result_t<Work> {
        using Result = std::invoke_result_t<Work>;
        std::promise<Result> promise;
        auto future = promise.get_future();
        queue_.async([&] {
            try {
                if constexpr (std::is_void_v<Result>) {
                    work();
                    promise.set_value();
                } else {
                    promise.set_value(work());
                }
            } catch (...) {
                promise.set_exception(std::current_exception());
            }
        });
        return waitFor(future);
    }

    template <typename T>
    static T waitFor(std::future<T>& future, std::chrono::seconds limit = std::chrono::seconds(30)) {
        if (future.wait_for(limit) != std::future_status::ready) {
            throw std::runtime_error("the main queue never answered");
        }
        return future.get();
    }

private:
    dispatch::MainQueue queue_;
    std::thread thread_;
};

} // namespace tovi::testing
