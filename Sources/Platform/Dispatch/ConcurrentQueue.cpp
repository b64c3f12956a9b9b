#include "Platform/Dispatch/ConcurrentQueue.hpp"

#include "Platform/Dispatch/AsioTimers.hpp"
#include "Platform/Dispatch/ThreadName.hpp"

#include <asio/thread_pool.hpp>

namespace tovi::dispatch {

struct ConcurrentQueue::Engine {
    explicit Engine(std::size_t threads) : pool(threads) {}
    asio::thread_pool pool;
};

ConcurrentQueue::ConcurrentQueue(std::string label, std::size_t threads)
    : label_(std::move(label)), engine_(std::make_unique<Engine>(threads == 0 ? 1 : threads)) {}

ConcurrentQueue::~ConcurrentQueue() {
    engine_->pool.stop();
    engine_->pool.join();
}

ConcurrentQueue& ConcurrentQueue::global() {
    static ConcurrentQueue queue("global");
    return queue;
}

void ConcurrentQueue::async(Work work) {
    asio::post(engine_->pool, [this, work = std::move(work)] { performNamed(work); });
}

void ConcurrentQueue::asyncAt(std::int64_t deadline, Nanoseconds, Work work) {
    detail::runAt(engine_->pool.get_executor(), deadline,
                  [this, work = std::move(work)] { performNamed(work); });
}

// The pool starts its threads itself, so each names itself when it first runs a piece of this queue's work.
void ConcurrentQueue::performNamed(const Work& work) {
    thread_local bool named = false;
    if (!named) {
        nameThisThread(label_);
        named = true;
    }
    perform(work);
}

} // namespace tovi::dispatch
