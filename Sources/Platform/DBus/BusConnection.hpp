#pragma once

#include "Platform/Dispatch/DescriptorWatch.hpp"
#include "Platform/Dispatch/MainQueue.hpp"

#include <memory>
#include <sdbus-c++/IConnection.h>
#include <string>

namespace tovi::dbus {

// One D-Bus connection served from the program's main queue: sd-bus hands out its descriptor, the events it
// waits for and its next time-out, and the main queue's loop waits for them. So every reply handler, signal
// handler and exported method of this connection runs on the main queue, and what they touch needs no lock.
//
// Calls whose answer may come only after the peer has called us back (bluetoothd reads an application's
// objects before it answers RegisterApplication) must be made asynchronously: a blocking call would keep the
// main queue from answering the peer.
//
// Made, used and destroyed on the main queue (or before it runs).
class BusConnection final {
public:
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

    // Work that sent something outside a handler of this connection calls this, so that a message still
    // waiting to be written and the new reply time-out are waited for. Cheap; several calls before the queue
    // comes round serve once.
    void poke();

private:
    void serve();
    void arm();

    dispatch::MainQueue& queue_;
    std::unique_ptr<sdbus::IConnection> connection_;
    dispatch::DescriptorWatch watch_;
    bool poked_ = false;
    int failures_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace tovi::dbus
