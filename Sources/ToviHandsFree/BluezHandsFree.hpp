#pragma once

#include "Platform/Bluetooth/BluezMirror.hpp"
#include "Platform/Dispatch/Clock.hpp"
#include "Platform/Dispatch/LifetimeGuard.hpp"
#include "ToviHandsFree/BluetoothDevices.hpp"
#include "ToviHandsFree/HandsFreeRole.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sdbus-c++/IObject.h>
#include <sdbus-c++/IProxy.h>
#include <string>
#include <vector>

namespace tovi::handsfree {

inline constexpr const char* handsFreeUuid = "0000111e-0000-1000-8000-00805f9b34fb";
inline constexpr const char* audioGatewayUuid = "0000111f-0000-1000-8000-00805f9b34fb";

class RfcommHandsFreeDevice;

// The hands-free role on bluetoothd: our org.bluez.Profile1 object, registered with
// ProfileManager1.RegisterProfile for the hands-free UUID when first needed, receives each phone's RFCOMM
// socket in NewConnection and hands it to that phone's device; Device1.ConnectProfile asks for it.
//
// bluetoothd forgets the registration when it ends, and another program may hold the role for a while, so the
// role is not taken once for all: once wanted, it is registered again whenever org.bluez gets a new owner,
// and a question while it isn't held registers again, unless the last attempt was less than retryInterval
// ago by `clock` (then that attempt's answer stands). bluetoothd releasing the profile counts as not held.
//
// Lives on the bus connection's queue (the main queue): D-Bus answers and calls of bluetoothd run there.
class BluezHandsFreeRole final : public HandsFreeRole {
public:
    static constexpr const char* profilePath = "/org/tovi/HandsFree";
    static constexpr std::chrono::seconds retryInterval{1};

    BluezHandsFreeRole(bluetooth::BluezMirror& mirror, const dispatch::Clock& clock);
    ~BluezHandsFreeRole() override;

    void hold(std::function<void(bool held)> answer) override;
    std::unique_ptr<HandsFreeDevice> makeDevice(const std::string& address,
                                                HandsFreeDevice::Events events) override;
    std::optional<int> callAudioDevice(const std::string& address) override;

private:
    class Device;
    void exportProfile();
    void take();
    void registered(std::uint64_t attempt, bool held);
    void ownerChanged(bool owned);
    void newConnection(const sdbus::ObjectPath& device, sdbus::UnixFd descriptor);
    void requestDisconnection(const sdbus::ObjectPath& device);
    RfcommHandsFreeDevice* deviceAt(const std::string& path);
    std::optional<std::string> pathOf(const std::string& address) const;

    bluetooth::BluezMirror& mirror_;
    const dispatch::Clock& clock_;
    std::unique_ptr<sdbus::IObject> profile_;
    std::unique_ptr<sdbus::IProxy> manager_;
    sdbus::Slot ownerWatch_;
    bool wanted_ = false;
    enum class Holding { notHeld, asking, held } holding_ = Holding::notHeld;
    std::optional<std::int64_t> lastAttempt_; // by clock_
    std::uint64_t attempt_ = 0;               // an answer to an earlier attempt is stale
    std::vector<std::function<void(bool)>> waiting_;
    // The devices made and not yet dropped, by address.
    std::map<std::string, RfcommHandsFreeDevice*> devices_;
    std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
    dispatch::LifetimeGuard lifetime_;
};

// The paired devices as bluetoothd's objects show them: Device1 with Paired set, in path order, and each
// one's Battery1; Device1.Connect and Disconnect.
class BluezBluetoothDevices final : public BluetoothDevices {
public:
    explicit BluezBluetoothDevices(bluetooth::BluezMirror& mirror);
    ~BluezBluetoothDevices() override;

    void paired(std::function<void(PairedList list)> answer) override;
    void connect(const std::string& address, std::function<void(bool done)> answer) override;
    void disconnect(const std::string& address, std::function<void(bool done)> answer) override;
    void watchConnections(std::function<void()> changed) override;

private:
    PairedList list() const;
    void call(const std::string& address, const char* method, std::function<void(bool done)> answer);

    bluetooth::BluezMirror& mirror_;
    std::size_t observation_;
    std::vector<std::function<void(PairedList)>> waiting_;
    std::function<void()> changed_;
    // One proxy per device called, kept: a proxy that goes cancels its calls.
    std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
    dispatch::LifetimeGuard lifetime_;
};

} // namespace tovi::handsfree
