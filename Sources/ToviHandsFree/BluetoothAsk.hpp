#pragma once

#include "ToviHandsFree/BluetoothDevices.hpp"
#include "ToviHandsFree/Replies.hpp"

namespace tovi::handsfree {

// The Bluetooth permission ("allow-bluetooth"). Linux asks no user for it: a program may use Bluetooth
// unless the system bus refuses it bluetoothd, and that is what the answer says.
//
// Lives on the main queue.
class BluetoothAsk final {
public:
    BluetoothAsk(BluetoothDevices& devices, Replies& replies) : devices_(devices), replies_(replies) {}
    BluetoothAsk(const BluetoothAsk&) = delete;
    BluetoothAsk& operator=(const BluetoothAsk&) = delete;

    // "allowed bluetooth yes" or "no", in the command's place among the lines.
    void ask();

private:
    BluetoothDevices& devices_;
    Replies& replies_;
};

} // namespace tovi::handsfree
