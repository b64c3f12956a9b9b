#pragma once

#include "Platform/Dispatch/LifetimeGuard.hpp"
#include "ToviHandsFree/BluetoothDevices.hpp"
#include "ToviHandsFree/Replies.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tovi::handsfree {

// The computer's paired Bluetooth devices for the main application: the "bluetooth " line with their JSON,
// kept current by a fresh line whenever one of them connects or disconnects, and connecting and
// disconnecting one by its address (compared exactly, letter case included).
//
// Lives on the main queue: every call and every answer of `devices` runs there.
class PairedDevices final {
public:
    PairedDevices(BluetoothDevices& devices, Replies& replies);
    PairedDevices(const PairedDevices&) = delete;
    PairedDevices& operator=(const PairedDevices&) = delete;

    // "bluetooth-list": the list, in this command's place among the lines.
    void list();
    void connect(const std::string& address);
    void disconnect(const std::string& address);

    // The compact JSON object of a list: {"status":…,"devices":[…]}.
    static std::string json(const PairedList& list);
    // "headphones", "speaker", "keyboard", "mouse" or "other" by the class of device.
    static std::string kind(std::optional<std::uint32_t> deviceClass);

private:
    // The list as the command's line (`place`) or as an event.
    void list(std::optional<Replies::Place> place);
    void withDevice(const std::string& address, std::function<void(bool found)> then);
    void change(const std::string& address, bool connecting);

    BluetoothDevices& devices_;
    Replies& replies_;
    bool watching_ = false;
    dispatch::LifetimeGuard lifetime_;
};

} // namespace tovi::handsfree
