/*
 * Reaches bluetoothd only when the first call needs it, then forwards the role and device calls to
 * that session. If building the session throws sdbus::Error, unreachable_ latches and no later
 * call retries. From then on every call answers as if Bluetooth were off: false, an empty list,
 * nullptr, nullopt, or, for watchConnections, nothing at all. Those asynchronous answers are
 * posted to the main queue rather than called inline, so an answer never runs inside the caller's
 * own call.
 */
#include "ToviHandsFree/SystemBluetooth.hpp"

#include "Platform/Bluetooth/BluezMirror.hpp"
#include "Platform/DBus/BusConnection.hpp"
#include "ToviHandsFree/BluezHandsFree.hpp"

#include <sdbus-c++/Error.h>

namespace tovi::handsfree {

// Members are built in declaration order: mirror needs *bus, and role and devices need mirror.
// Reordering the fields would hand them unbuilt objects, and they are destroyed in reverse order.
struct SystemBluetooth::Session {
    explicit Session(dispatch::MainQueue& main)
        : bus(dbus::BusConnection::system(main)), mirror(*bus), role(mirror, main.clock()), devices(mirror) {}

    std::unique_ptr<dbus::BusConnection> bus;
    bluetooth::BluezMirror mirror;
    BluezHandsFreeRole role;
    BluezBluetoothDevices devices;
};

SystemBluetooth::SystemBluetooth(dispatch::MainQueue& main) : main_(main) {}

SystemBluetooth::~SystemBluetooth() = default;

// Only sdbus::Error is caught. Any other exception from building the session propagates and leaves
// unreachable_ false, so a later call tries again.
SystemBluetooth::Session* SystemBluetooth::session() {
    if (!session_ && !unreachable_) {
        try {
            session_ = std::make_unique<Session>(main_);
        } catch (const sdbus::Error&) {
            unreachable_ = true;
        }
    }
    return session_.get();
}

void SystemBluetooth::hold(std::function<void(bool held)> answer) {
    if (Session* bluez = session()) {
        bluez->role.hold(std::move(answer));
        return;
    }
    main_.async([answer = std::move(answer)] { answer(false); });
}

std::unique_ptr<HandsFreeDevice> SystemBluetooth::makeDevice(const std::string& address,
                                                             HandsFreeDevice::Events events) {
    Session* bluez = session();
    return bluez != nullptr ? bluez->role.makeDevice(address, std::move(events)) : nullptr;
}

std::optional<int> SystemBluetooth::callAudioDevice(const std::string& address) {
    Session* bluez = session();
    return bluez != nullptr ? bluez->role.callAudioDevice(address) : std::nullopt;
}

void SystemBluetooth::paired(std::function<void(PairedList list)> answer) {
    if (Session* bluez = session()) {
        bluez->devices.paired(std::move(answer));
        return;
    }
    main_.async([answer = std::move(answer)] { answer(PairedList{}); });
}

void SystemBluetooth::connect(const std::string& address, std::function<void(bool done)> answer) {
    if (Session* bluez = session()) {
        bluez->devices.connect(address, std::move(answer));
        return;
    }
    main_.async([answer = std::move(answer)] { answer(false); });
}

void SystemBluetooth::disconnect(const std::string& address, std::function<void(bool done)> answer) {
    if (Session* bluez = session()) {
        bluez->devices.disconnect(address, std::move(answer));
        return;
    }
    main_.async([answer = std::move(answer)] { answer(false); });
}

// Without a session, `changed` is dropped and never called.
void SystemBluetooth::watchConnections(std::function<void()> changed) {
    if (Session* bluez = session()) {
        bluez->devices.watchConnections(std::move(changed));
    }
}

} // namespace tovi::handsfree
