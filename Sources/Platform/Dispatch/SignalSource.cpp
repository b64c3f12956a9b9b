#include "Platform/Dispatch/SignalSource.hpp"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace tovi::dispatch {

namespace {

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

} // namespace

void SignalSource::block(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : signals) {
        sigaddset(&set, signal);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct SignalSource::Watch {
    int signalDescriptor = -1;
    int stopDescriptor = -1;
    std::thread thread;

    ~Watch() {
        if (thread.joinable()) {
            const std::uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(stopDescriptor, &one, sizeof one);
            thread.join();
        }
        if (signalDescriptor >= 0) {
            ::close(signalDescriptor);
        }
        if (stopDescriptor >= 0) {
            ::close(stopDescriptor);
        }
    }
};

SignalSource::SignalSource(Queue& queue, int signal, std::function<void()> handler)
    : watch_(std::make_unique<Watch>()) {
    block({signal});
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    watch_->signalDescriptor = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (watch_->signalDescriptor < 0) {
        fail("signalfd");
    }
    watch_->stopDescriptor = eventfd(0, EFD_CLOEXEC);
    if (watch_->stopDescriptor < 0) {
        fail("eventfd");
    }
    watch_->thread = std::thread([&queue, handler = std::move(handler), watch = watch_.get()] {
        pollfd fds[2] = {{watch->signalDescriptor, POLLIN, 0}, {watch->stopDescriptor, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            signalfd_siginfo info{};
            bool arrived = false;
            while (::read(watch->signalDescriptor, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                arrived = true;
            }
            if (arrived) {
                queue.async(handler);
            }
        }
    });
}

SignalSource::~SignalSource() = default;

} // namespace tovi::dispatch
