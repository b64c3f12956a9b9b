/*
 * Runs a watcher thread that polls the watched descriptor together with an eventfd used only to
 * stop it. Data read is thrown away, and end of input or a read or poll error calls `ended` on
 * that thread. The destructor signals the eventfd and joins, so a stop makes run() return without
 * calling `ended`.
 */
#include "ToviAudio/Lifeline.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace tovi::audio {

struct Lifeline::Thread {
    Thread(int d, std::function<void()> e) : descriptor(d), ended(std::move(e)) {}

    int descriptor;
    std::function<void()> ended;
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

    void run() {
        std::array<char, 16384> discarded{};
        pollfd watched[2] = {{descriptor, POLLIN, 0}, {stopDescriptor, POLLIN, 0}};
        for (;;) {
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            // The stop is checked before any read, so it wins even when input is waiting at the
            // same time.
            if (watched[1].revents != 0) {
                return;
            }
            const ssize_t got = ::read(descriptor, discarded.data(), discarded.size());
            // Interrupted or would-block reads just poll again, so a non-blocking descriptor
            // counts as ended only on end of file or a real error.
            if (got > 0 || (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))) {
                continue;
            }
            break;
        }
        ended();
    }
};

Lifeline::Lifeline(int descriptor, std::function<void()> ended)
    : thread_(std::make_unique<Thread>(descriptor, std::move(ended))) {}

Lifeline::~Lifeline() = default;

void Lifeline::start() {
    // The thread holds a raw pointer to Thread; that pointer stays valid because ~Thread joins
    // before the object is freed.
    thread_->thread = std::thread([thread = thread_.get()] { thread->run(); });
}

} // namespace tovi::audio
