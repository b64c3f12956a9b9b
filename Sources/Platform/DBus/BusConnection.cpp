#include "Platform/DBus/BusConnection.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <sdbus-c++/Error.h>

namespace tovi::dbus {

namespace {
// Messages handled in one turn before the queue's other work gets its turn; a peer that floods the bus then
// can't starve the program's commands.
constexpr int messagesPerTurn = 64;
constexpr int maximumFailures = 64;
} // namespace

std::unique_ptr<BusConnection> BusConnection::system(dispatch::MainQueue& queue) {
    return std::make_unique<BusConnection>(queue, sdbus::createSystemBusConnection());
}

std::unique_ptr<BusConnection> BusConnection::at(dispatch::MainQueue& queue, const std::string& address) {
    return std::make_unique<BusConnection>(queue, sdbus::createSessionBusConnectionWithAddress(address));
}

BusConnection::BusConnection(dispatch::MainQueue& queue, std::unique_ptr<sdbus::IConnection> connection)
    : queue_(queue), connection_(std::move(connection)),
      watch_(queue, connection_->getEventLoopPollData().fd) {
    arm();
}

BusConnection::~BusConnection() {
    watch_.cancel();
}

void BusConnection::call(sdbus::IProxy& proxy, const sdbus::MethodCall& method, Reply reply) {
    proxy.callMethod(method, std::move(reply));
    // Outside a handler of this connection nothing else would look at what the call left to do.
    poke();
}

void BusConnection::poke() {
    if (poked_) {
        return;
    }
    poked_ = true;
    queue_.async(lifetime_.guard([this] {
        poked_ = false;
        serve();
    }));
}

void BusConnection::serve() {
    for (int handled = 0; handled < messagesPerTurn; ++handled) {
        bool more = false;
        try {
            more = connection_->processPendingRequest();
            failures_ = 0;
        } catch (const sdbus::Error&) {
            // A handler refused a message of the wrong shape and the connection goes on; a connection that
            // fails turn after turn is broken (the bus went away) and is no longer waited for.
            if (++failures_ >= maximumFailures) {
                watch_.cancel();
                return;
            }
        }
        if (!more) {
            arm();
            return;
        }
    }
    // More is waiting: come back after the queue's other work.
    watch_.cancel();
    poke();
}

void BusConnection::arm() {
    const auto poll = connection_->getEventLoopPollData();
    std::optional<std::int64_t> deadline;
    if (poll.timeout_usec != std::numeric_limits<std::uint64_t>::max()) {
        const auto capped =
            std::min<std::uint64_t>(poll.timeout_usec, std::numeric_limits<std::int64_t>::max() / 1000);
        deadline = static_cast<std::int64_t>(capped) * 1000;
    }
    watch_.wait(poll.events, deadline, [this] { serve(); });
}

} // namespace tovi::dbus
