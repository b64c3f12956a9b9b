#pragma once

#include "Platform/Dispatch/DescriptorWatch.hpp"
#include "Platform/Dispatch/LifetimeGuard.hpp"
#include "Platform/Dispatch/MainQueue.hpp"

#include <functional>
#include <memory>
#include <sdbus-c++/IConnection.h>
#include <sdbus-c++/IProxy.h>
#include <sdbus-c++/Message.h>
#include <string>

namespace tovi::dbus {

// One D-Bus connection served from the program's main queue: sd-bus hands out its descriptor, the events it
// waits for and its next time-out, and the main queue's loop waits for them. So every reply handler, signal
// handler and exported method of this connection runs on the main queue, and what they touch needs no lock.
//
// Calls whose answer may come only after the peer has called us back (bluetoothd reads an application's
// objects before it answers RegisterApplication) must be made asynchronously, through call(): a blocking call
// would keep the main queue from answering the peer. The connection writes out what call() sends and waits
// for its answer's time-out by itself.
//
// Made, used and destroyed on the main queue (or before it runs).
class BusConnection final {
public:
    // A call's answer: the reply, or the error (the peer's, or the time-out's).
    using Reply = std::function<void(sdbus::MethodReply& reply, const sdbus::Error* error)>;

    // The system bus (sd-bus honours DBUS_SYSTEM_BUS_ADDRESS). Throws sdbus::Error when it can't connect.
    static std::unique_ptr<BusConnection> system(dispatch::MainQueue& queue);
    // A bus at an address, for tests with a private daemon.
    static std::unique_ptr<BusConnection> at(dispatch::MainQueue& queue, const std::string& address);

    BusConnection(dispatch::MainQueue& queue, std::unique_ptr<sdbus::IConnection> connection);
    ~BusConnection();
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    sdbus::IConnection& connection() { return *connection_; }
    dispatch::MainQueue& queue() { return queue_; }

    // Sends `method`, made by `proxy`, without waiting; `reply` runs with its answer as work of the main
    // queue, never inside this call. An answer that comes after `proxy` went is dropped. Throws sdbus::Error
    // when the message can't be sent.
    void call(sdbus::IProxy& proxy, const sdbus::MethodCall& method, Reply reply);

private:
    // Serves the connection once the queue comes round, so that a message still waiting to be written and a
    // new reply time-out are waited for. Several calls before then serve once.
    void poke();
    void serve();
    void arm();

    dispatch::MainQueue& queue_;
    std::unique_ptr<sdbus::IConnection> connection_;
    dispatch::DescriptorWatch watch_;
    bool poked_ = false;
    int failures_ = 0;
    dispatch::LifetimeGuard lifetime_;
};

} // namespace tovi::dbus
