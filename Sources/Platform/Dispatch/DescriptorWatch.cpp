#include "Platform/Dispatch/DescriptorWatch.hpp"

#include "Platform/Dispatch/AsioTimers.hpp"

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <poll.h>

namespace tovi::dispatch {

struct DescriptorWatch::Engine {
    Engine(MainQueue& mainQueue, int descriptor)
        : queue(mainQueue), stream(*mainQueue.loop(), descriptor), timer(*mainQueue.loop()) {}
    // The descriptor is only lent to Asio: it must not close it.
    ~Engine() {
        std::error_code ignored;
        stream.cancel(ignored);
        stream.release();
    }

    MainQueue& queue;
    asio::posix::stream_descriptor stream;
    asio::steady_timer timer;
    // Each wait has its own number; a completion of an earlier wait (or of a cancelled one) finds a newer
    // number and does nothing.
    std::uint64_t generation = 0;
    std::shared_ptr<Work> ready;

    void fire(std::uint64_t of) {
        if (of != generation || !ready) {
            return;
        }
        auto work = std::move(ready);
        ready.reset();
        ++generation;
        std::error_code ignored;
        stream.cancel(ignored);
        timer.cancel();
        queue.perform(*work);
    }
};

DescriptorWatch::DescriptorWatch(MainQueue& queue, int descriptor)
    : engine_(std::make_shared<Engine>(queue, descriptor)) {}

DescriptorWatch::~DescriptorWatch() = default;

void DescriptorWatch::wait(short events, std::optional<std::int64_t> deadline, Work ready) {
    cancel();
    Engine& engine = *engine_;
    engine.ready = std::make_shared<Work>(std::move(ready));
    const std::uint64_t generation = engine.generation;
    // A completion may already be on its way when the watch goes, so the handlers hold the engine weakly.
    auto onReady = [weak = std::weak_ptr<Engine>(engine_), generation](const std::error_code& error) {
        if (auto alive = weak.lock(); alive && !error) {
            alive->fire(generation);
        }
    };
    if (events & POLLIN) {
        engine.stream.async_wait(asio::posix::descriptor_base::wait_read, onReady);
    }
    if (events & POLLOUT) {
        engine.stream.async_wait(asio::posix::descriptor_base::wait_write, onReady);
    }
    if (deadline) {
        engine.timer.expires_at(detail::steadyTime(*deadline));
        engine.timer.async_wait(onReady);
    }
}

void DescriptorWatch::cancel() {
    Engine& engine = *engine_;
    ++engine.generation;
    engine.ready.reset();
    std::error_code ignored;
    engine.stream.cancel(ignored);
    engine.timer.cancel();
}

} // namespace tovi::dispatch
