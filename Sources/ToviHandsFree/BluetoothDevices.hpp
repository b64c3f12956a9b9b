#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovi::handsfree {

// A paired Bluetooth device as the system knows it.
struct BluetoothDevice {
    std::string address; // as the system writes it: upper case with colons
    std::optional<std::string> name;
    std::optional<std::uint32_t> deviceClass; // the class of device, 24 bits
    bool connected = false;
    bool audioGateway = false;  // offers the hands-free audio gateway service
    std::optional<int> battery; // percent

    bool operator==(const BluetoothDevice&) const = default;
};

struct PairedList {
    enum class Status { on, off, notAllowed };
    Status status = Status::off;
    // In the system's order, also while the adapter is off; empty when Bluetooth is not allowed.
    std::vector<BluetoothDevice> devices;
};

// The computer's paired Bluetooth devices. Every call and answer runs on the main queue; each question gets
// exactly one answer.
class BluetoothDevices {
public:
    virtual ~BluetoothDevices() = default;

    virtual void paired(std::function<void(PairedList list)> answer) = 0;
    // Connects or disconnects the device at `address`; answers whether that worked.
    virtual void connect(const std::string& address, std::function<void(bool done)> answer) = 0;
    virtual void disconnect(const std::string& address, std::function<void(bool done)> answer) = 0;
    // From now on, `changed` runs whenever a paired device connects or disconnects. Once.
    virtual void watchConnections(std::function<void()> changed) = 0;
};

} // namespace tovi::handsfree
