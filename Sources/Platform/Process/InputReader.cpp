#include "Platform/Process/InputReader.hpp"

#include "Platform/Dispatch/DescriptorSource.hpp"

#include <array>
#include <cerrno>
#include <mutex>
#include <unistd.h>

namespace tovi::process {

struct InputReader::State : std::enable_shared_from_this<State> {
    explicit State(Handlers h) : handlers(std::move(h)) {}

    Handlers handlers;
    std::array<std::byte, 65536> buffer{};
    // Guards `source`: on a queue of its own thread the source may call readOnce before start() has
    // stored it.
    std::mutex sourceMutex;
    std::unique_ptr<dispatch::DescriptorSource> source;
    bool stopped = false;
    bool paused = false;

    void cancelSource() {
        std::lock_guard lock(sourceMutex);
        if (source) {
            source->cancel();
        }
    }

    // The source holds the state only while a read runs, so a reader that goes mid-read leaves it whole.
    void watch(dispatch::Queue& queue, int descriptor) {
        std::lock_guard lock(sourceMutex);
        source = std::make_unique<dispatch::DescriptorSource>(queue, descriptor,
                                                              dispatch::DescriptorSource::Readiness::read,
                                                              [state = weak_from_this(), descriptor] {
                                                                  if (auto held = state.lock()) {
                                                                      held->readOnce(descriptor);
                                                                  }
                                                              });
    }

    // Called by the source each time the descriptor is ready: one read, so other work on the queue goes on
    // between pieces of a long input.
    void readOnce(int descriptor) {
        ssize_t got;
        while ((got = ::read(descriptor, buffer.data(), buffer.size())) < 0 && errno == EINTR) {
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;
        }
        if (got > 0) {
            if (handlers.bytes) {
                handlers.bytes(std::span<const std::byte>(buffer.data(), static_cast<std::size_t>(got)));
            }
            return;
        }
        if (!stopped) {
            stopped = true;
            cancelSource();
            if (handlers.end) {
                handlers.end();
            }
        }
    }
};

InputReader::InputReader(int descriptor, dispatch::Queue& queue, Handlers handlers)
    : descriptor_(descriptor), queue_(queue), state_(std::make_shared<State>(std::move(handlers))) {}

InputReader::~InputReader() {
    state_->cancelSource();
}

void InputReader::start() {
    state_->watch(queue_, descriptor_);
}

void InputReader::stop() {
    state_->stopped = true;
    state_->cancelSource();
}

void InputReader::pause() {
    if (!state_->paused && !state_->stopped) {
        state_->paused = true;
        state_->cancelSource();
    }
}

void InputReader::resume() {
    if (!state_->paused || state_->stopped) {
        return;
    }
    state_->paused = false;
    // Once the paused source has given the descriptor back to the loop, as cancelling it asked there.
    queue_.async([state = std::weak_ptr<State>(state_), &queue = queue_, descriptor = descriptor_] {
        if (auto held = state.lock(); held && !held->paused && !held->stopped) {
            held->watch(queue, descriptor);
        }
    });
}

} // namespace tovi::process
