#pragma once

#include "Platform/Bluetooth/BluezMirror.hpp"
#include "Platform/DBus/BusConnection.hpp"

#include <functional>
#include <memory>

namespace tovi::bluetooth {

// The system bus connection and the mirror of org.bluez that a program's Bluetooth backends share, made
// when the first of them needs it, so that a program that never uses Bluetooth never touches the bus.
//
// Made, used and destroyed on the main queue.
class BluezSession final {
public:
    using Open = std::function<std::unique_ptr<dbus::BusConnection>(dispatch::MainQueue&)>;

    explicit BluezSession(dispatch::MainQueue& queue, Open open = &dbus::BusConnection::system);
    ~BluezSession();
    BluezSession(const BluezSession&) = delete;
    BluezSession& operator=(const BluezSession&) = delete;

    // The mirror, made on the first call; absent when the bus can't be reached (then Bluetooth is missing).
    BluezMirror* mirror();

private:
    dispatch::MainQueue& queue_;
    Open open_;
    bool tried_ = false;
    std::unique_ptr<dbus::BusConnection> bus_;
    std::unique_ptr<BluezMirror> mirror_;
};

} // namespace tovi::bluetooth
