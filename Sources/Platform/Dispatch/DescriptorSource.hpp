#pragma once

#include "Platform/Dispatch/Queue.hpp"

#include <functional>
#include <memory>

namespace tovi::dispatch {

// Runs a handler on a queue whenever a descriptor can be read (or written), so that one loop serves a
// program's timers, signals, standard input and sockets without a thread for each. The queue must have a
// loop of its own (MainQueue, SerialQueue); any other throws std::logic_error.
//
// The source is level-triggered: while the descriptor stays ready the handler runs again after each return,
// so a handler may read as little as it likes. A descriptor that epoll cannot watch (a regular file,
// /dev/null) is always ready, as poll() says of it. The source does not own the descriptor; keep it open
// while the source exists.
//
// Destroying the source or calling cancel() on its queue guarantees that the handler is not called again;
// from another thread, a handler that is already running may finish.
class DescriptorSource final {
public:
    enum class Readiness {
        read,
        write,
        // The connection's end: the peer has shut its side (RDHUP), the socket hung up or has an error.
        // Data waiting to be read doesn't count, so a socket that another thread reads can be watched for
        // its end alone. A descriptor that epoll cannot watch never ends.
        hangUp,
    };

    DescriptorSource(Queue& queue, int descriptor, Readiness readiness, std::function<void()> handler);
    ~DescriptorSource();
    DescriptorSource(const DescriptorSource&) = delete;
    DescriptorSource& operator=(const DescriptorSource&) = delete;

    void cancel();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace tovi::dispatch
