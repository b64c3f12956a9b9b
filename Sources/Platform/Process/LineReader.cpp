#include "Platform/Process/LineReader.hpp"

#include "Platform/Process/LineSplitter.hpp"

#include <array>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace tovi::process {

struct LineReader::Thread {
    Thread(int d, dispatch::Queue& q, Handlers h)
        : descriptor(d), queue(q), handlers(std::make_shared<const Handlers>(std::move(h))) {}

    int descriptor;
    dispatch::Queue& queue;
    // Shared with the work handed to the queue, which may still run after the reader is gone.
    std::shared_ptr<const Handlers> handlers;
    int stopDescriptor = ::eventfd(0, EFD_CLOEXEC);
    std::thread thread;

    ~Thread() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(stopDescriptor, &one, sizeof one);
            thread.join();
        }
        ::close(stopDescriptor);
    }

    // Answers false when reading must stop.
    bool handOver(std::string line) {
        const bool stops = handlers->stopsAfter && handlers->stopsAfter(line);
        queue.async(
            [handlers = handlers, line = std::move(line)]() mutable { handlers->line(std::move(line)); });
        return !stops;
    }

    // Waits until the input can be read or the reader is stopped; false when stopped.
    bool waitForInput() {
        pollfd fds[2] = {{descriptor, POLLIN, 0}, {stopDescriptor, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) >= 0) {
                return fds[1].revents == 0;
            }
            if (errno != EINTR) {
                return true; // let read() report what is wrong
            }
        }
    }

    void run() {
        LineSplitter splitter;
        std::array<std::byte, 65536> buffer{};
        for (;;) {
            if (!waitForInput()) {
                return;
            }
            const ssize_t got = ::read(descriptor, buffer.data(), buffer.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
                continue;
            }
            if (got <= 0) {
                std::string last;
                if (splitter.finish(last)) {
                    handOver(std::move(last));
                }
                break;
            }
            for (auto& line : splitter.feed(std::span(buffer.data(), static_cast<std::size_t>(got)))) {
                if (!handOver(std::move(line))) {
                    handOverEnd();
                    return;
                }
            }
        }
        handOverEnd();
    }

    void handOverEnd() {
        queue.async([handlers = handlers] { handlers->end(); });
    }
};

LineReader::LineReader(int descriptor, dispatch::Queue& queue, Handlers handlers)
    : thread_(std::make_unique<Thread>(descriptor, queue, std::move(handlers))) {}

LineReader::~LineReader() = default;

void LineReader::start() {
    thread_->thread = std::thread([thread = thread_.get()] { thread->run(); });
}

} // namespace tovi::process
