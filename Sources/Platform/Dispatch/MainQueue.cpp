/*
 * Serves the main queue from one Asio io_context on whichever thread calls run(); async() and
 * asyncAt() post work wrapped in perform(), so isCurrent() is true while it runs.
 */
#include "Platform/Dispatch/MainQueue.hpp"

#include "Platform/Dispatch/AsioTimers.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace tovi::dispatch {

struct MainQueue::Engine {
    asio::io_context context{1};
    // Keeps run() from returning while nothing is queued, so only stop() ends it.
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
};

MainQueue::MainQueue() : engine_(std::make_unique<Engine>()) {}

MainQueue::~MainQueue() = default;

void MainQueue::async(Work work) {
    asio::post(engine_->context, [this, work = std::move(work)] { perform(work); });
}

asio::io_context* MainQueue::loop() {
    return &engine_->context;
}

void MainQueue::asyncAt(std::int64_t deadline, Nanoseconds, Work work) {
    detail::runAt(engine_->context.get_executor(), deadline,
                  [this, work = std::move(work)] { perform(work); });
}

void MainQueue::run() {
    // Clears the stopped state an earlier stop() left, so the loop can be served again.
    engine_->context.restart();
    engine_->context.run();
}

void MainQueue::stop() {
    engine_->context.stop();
}

} // namespace tovi::dispatch
