/*
 * Runs posted and timed work on one Asio io_context served by a fixed pool of threads, each piece
 * through the Queue's perform(). The work guard keeps each run() from returning while the context
 * is idle. The destructor stops the context and joins every thread, so queued work that has not
 * started is dropped.
 */
#include "Platform/Dispatch/ConcurrentQueue.hpp"

#include "Platform/Dispatch/AsioTimers.hpp"
#include "Platform/Dispatch/ThreadName.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>
#include <vector>

namespace tovi::dispatch {

// One context served by all the threads, each named from the label as it is made.
struct ConcurrentQueue::Engine {
    // The thread count is also the context's concurrency hint.
    Engine(std::size_t count, const std::string& label) : context(static_cast<int>(count)) {
        threads.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            threads.emplace_back([this] { context.run(); });
            nameThread(threads.back(), label);
        }
    }

    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::vector<std::thread> threads;
};

ConcurrentQueue::ConcurrentQueue(std::string label, std::size_t threads)
    : label_(std::move(label)), engine_(std::make_unique<Engine>(threads == 0 ? 1 : threads, label_)) {}

ConcurrentQueue::~ConcurrentQueue() {
    // stop() makes every run() return, and the joins then wait for the work still running.
    engine_->context.stop();
    for (auto& thread : engine_->threads) {
        thread.join();
    }
}

ConcurrentQueue& ConcurrentQueue::global() {
    static ConcurrentQueue queue("global");
    return queue;
}

void ConcurrentQueue::async(Work work) {
    asio::post(engine_->context, [this, work = std::move(work)] { perform(work); });
}

void ConcurrentQueue::asyncAt(std::int64_t deadline, Nanoseconds, Work work) {
    // The leeway is ignored; the timer fires at the deadline.
    detail::runAt(engine_->context.get_executor(), deadline,
                  [this, work = std::move(work)] { perform(work); });
}

} // namespace tovi::dispatch
