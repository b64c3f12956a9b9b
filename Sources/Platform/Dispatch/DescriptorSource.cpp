#include "Platform/Dispatch/DescriptorSource.hpp"

#include "Platform/Process/UniqueFd.hpp"

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <poll.h>
#include <stdexcept>
#include <sys/epoll.h>
#include <system_error>

namespace tovi::dispatch {

// Asio's reactor waits edge-triggered: a wait started while the descriptor is already ready would wait for
// the next change. So each round first asks poll() without waiting, and only a descriptor that is not ready
// yet waits on the loop; a change after that poll() is still reported, since the loop collects events only
// between pieces of work, after the wait is in place.
//
// Asio's reactor wakes a read wait on any input, so the end of a connection is waited for through an epoll
// instance of the source's own that watches the descriptor for RDHUP alone (HUP and errors always count):
// that instance becomes readable only at the end.
struct DescriptorSource::State : std::enable_shared_from_this<State> {
    State(Queue& q, asio::io_context& loop, int d, Readiness r, std::function<void()> h)
        : queue(q), descriptor(loop), number(d), readiness(r), handler(std::move(h)) {}

    ~State() { release(); }

    Queue& queue;
    asio::posix::stream_descriptor descriptor;
    int number;
    Readiness readiness;
    std::function<void()> handler;
    std::atomic<bool> cancelled{false};
    process::UniqueFd endPoll; // for Readiness::hangUp, what the loop waits on

    // Gives the number back without closing it; the descriptor belongs to whoever made the source.
    void release() {
        if (descriptor.is_open()) {
            std::error_code ignored;
            descriptor.cancel(ignored);
            descriptor.release();
        }
    }

    bool isReady() const {
        pollfd fd{number, eventsFor(readiness), 0};
        int answer;
        while ((answer = ::poll(&fd, 1, 0)) < 0 && errno == EINTR) {
        }
        // A descriptor poll() cannot look at is left to the handler's own read or write to report.
        return answer != 0;
    }

    void arm() {
        if (cancelled.load(std::memory_order_acquire)) {
            return;
        }
        auto self = shared_from_this();
        if (!descriptor.is_open() || isReady()) {
            queue.async([self] { self->fire(); });
            return;
        }
        descriptor.async_wait(readiness == Readiness::write ? asio::posix::descriptor_base::wait_write
                                                            : asio::posix::descriptor_base::wait_read,
                              [self](const std::error_code& error) {
                                  if (error != asio::error::operation_aborted) {
                                      self->queue.async([self] { self->fire(); });
                                  }
                              });
    }

    static short eventsFor(Readiness readiness) {
        switch (readiness) {
        case Readiness::read:
            return POLLIN;
        case Readiness::write:
            return POLLOUT;
        case Readiness::hangUp:
            return POLLRDHUP;
        }
        return 0;
    }

    void fire() {
        if (cancelled.load(std::memory_order_acquire)) {
            return;
        }
        handler();
        arm();
    }
};

DescriptorSource::DescriptorSource(Queue& queue, int descriptor, Readiness readiness,
                                   std::function<void()> handler) {
    asio::io_context* loop = queue.loop();
    if (loop == nullptr) {
        throw std::logic_error("queue " + queue.label() + " has no loop to wait on descriptors");
    }
    state_ = std::make_shared<State>(queue, *loop, descriptor, readiness, std::move(handler));
    int waitedOn = descriptor;
    if (readiness == Readiness::hangUp) {
        state_->endPoll.reset(::epoll_create1(EPOLL_CLOEXEC));
        if (!state_->endPoll) {
            throw std::system_error(errno, std::generic_category(), "a descriptor source");
        }
        epoll_event end{};
        end.events = EPOLLRDHUP;
        if (::epoll_ctl(state_->endPoll.get(), EPOLL_CTL_ADD, descriptor, &end) < 0 && errno != EPERM) {
            throw std::system_error(errno, std::generic_category(), "a descriptor source");
        }
        waitedOn = state_->endPoll.get();
    }
    std::error_code error;
    state_->descriptor.assign(waitedOn, error);
    if (error && error != std::errc::operation_not_permitted) {
        throw std::system_error(error, "a descriptor source");
    }
    // epoll refuses regular files and /dev/null (EPERM); poll() calls them always ready, so they never need
    // the loop's wait.
    auto state = state_;
    asio::post(*loop, [state] { state->arm(); });
}

DescriptorSource::~DescriptorSource() {
    cancel();
}

void DescriptorSource::cancel() {
    if (state_->cancelled.exchange(true, std::memory_order_acq_rel)) {
        return;
    }
    // The wait that may be pending belongs to the loop's thread; stop it there, so the descriptor is given
    // back at once rather than when it next becomes ready.
    auto state = state_;
    asio::post(state->descriptor.get_executor(), [state] { state->release(); });
}

} // namespace tovi::dispatch
