/*
 * Turns a signal into readiness of a signalfd that a DescriptorSource watches on the queue's loop.
 * The constructor blocks the signal and opens a non-blocking signalfd for that signal alone. It
 * hands the source a closure that reads every waiting arrival before it calls the handler once.
 */
#include "Platform/Dispatch/SignalSource.hpp"

#include "Platform/Dispatch/DescriptorSource.hpp"
#include "Platform/Process/UniqueFd.hpp"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

namespace tovi::dispatch {

void SignalSource::block(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : signals) {
        sigaddset(&set, signal);
    }
    // Changes only the calling thread's mask; threads started later inherit it, while threads
    // already running keep their own.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

namespace {

// The signalfd goes with the last of the source and a handler that may still be running.
struct SignalDescriptor {
    explicit SignalDescriptor(int signal) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, signal);
        // Non-blocking, so drain() stops once nothing is queued instead of waiting.
        descriptor.reset(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
        if (!descriptor) {
            throw std::system_error(errno, std::generic_category(), "signalfd");
        }
    }

    // Takes every arrival waiting; answers whether there was one.
    bool drain() const {
        signalfd_siginfo info{};
        bool arrived = false;
        // Each read takes one whole signalfd_siginfo; a short read or an error, EAGAIN included,
        // ends the loop.
        while (::read(descriptor.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            arrived = true;
        }
        return arrived;
    }

    process::UniqueFd descriptor;
};

} // namespace

struct SignalSource::Watch {
    std::unique_ptr<DescriptorSource> source;
};

SignalSource::SignalSource(Queue& queue, int signal, std::function<void()> handler)
    : watch_(std::make_unique<Watch>()) {
    block({signal});
    auto signals = std::make_shared<const SignalDescriptor>(signal);
    const int number = signals->descriptor.get();
    watch_->source =
        std::make_unique<DescriptorSource>(queue, number, DescriptorSource::Readiness::read,
                                           [signals = std::move(signals), handler = std::move(handler)] {
                                               // The source is level-triggered, so emptying the
                                               // signalfd keeps the handler from running again for
                                               // the same arrivals. A wake-up with nothing to read
                                               // calls nothing.
                                               if (signals->drain()) {
                                                   handler();
                                               }
                                           });
}

SignalSource::~SignalSource() = default;

} // namespace tovi::dispatch
