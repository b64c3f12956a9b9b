#pragma once

#include "Platform/Dispatch/MainQueue.hpp"
#include "ToviHandsFree/BluetoothDevices.hpp"
#include "ToviHandsFree/HandsFreeRole.hpp"

#include <memory>

namespace tovi::handsfree {

// bluetoothd on the system bus, reached only when a command first needs Bluetooth: the bus connection, the
// mirror of org.bluez's objects, the hands-free role and the paired devices are made then. Without a
// system bus the role is not held and Bluetooth counts as off.
class SystemBluetooth final : public HandsFreeRole, public BluetoothDevices {
public:
    explicit SystemBluetooth(dispatch::MainQueue& main);
    ~SystemBluetooth() override;

    void hold(std::function<void(bool held)> answer) override;
    std::unique_ptr<HandsFreeDevice> makeDevice(const std::string& address,
                                                HandsFreeDevice::Events events) override;
    std::optional<int> callAudioDevice(const std::string& address) override;

    void paired(std::function<void(PairedList list)> answer) override;
    void connect(const std::string& address, std::function<void(bool done)> answer) override;
    void disconnect(const std::string& address, std::function<void(bool done)> answer) override;
    void watchConnections(std::function<void()> changed) override;

private:
    struct Session;
    Session* session();

    dispatch::MainQueue& main_;
    std::unique_ptr<Session> session_;
    bool unreachable_ = false;
};

} // namespace tovi::handsfree
