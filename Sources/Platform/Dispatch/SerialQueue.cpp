/*
 * Gives each serial queue its own thread, which runs a single-threaded io_context, so posted and
 * timed work runs one piece at a time in order. The work guard keeps the thread alive while it is
 * idle, and the destructor stops the loop and joins the thread.
 */
#include "Platform/Dispatch/SerialQueue.hpp"

#include "Platform/Dispatch/AsioTimers.hpp"
#include "Platform/Dispatch/ThreadName.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <future>
#include <stdexcept>
#include <thread>

namespace tovi::dispatch {

struct SerialQueue::Engine {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> guard{context.get_executor()};
    std::thread thread;
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), engine_(std::make_unique<Engine>()) {
    engine_->thread = std::thread([context = &engine_->context] { context->run(); });
    nameThread(engine_->thread, label_);
}

SerialQueue::~SerialQueue() {
    engine_->context.stop();
    engine_->thread.join();
}

void SerialQueue::async(Work work) {
    asio::post(engine_->context, [this, work = std::move(work)] { perform(work); });
}

asio::io_context* SerialQueue::loop() {
    return &engine_->context;
}

void SerialQueue::asyncAt(std::int64_t deadline, Nanoseconds, Work work) {
    detail::runAt(engine_->context.get_executor(), deadline,
                  [this, work = std::move(work)] { perform(work); });
}

void SerialQueue::sync(const Work& work) {
    if (isCurrent()) {
        throw std::logic_error("sync on queue " + label_ + " from its own work would never return");
    }
    // The posted handler refers to this task on the caller's frame, which stays alive because
    // get() blocks until the task has run. get() then rethrows any exception the work threw.
    std::packaged_task<void()> task(work);
    auto done = task.get_future();
    asio::post(engine_->context, [this, &task] { perform([&task] { task(); }); });
    done.get();
}

} // namespace tovi::dispatch
