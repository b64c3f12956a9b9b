#pragma once

#include "ToviHandsFree/HandsFreeDevice.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tovi::handsfree {

// The hands-free role on this computer: who may act as a phone's hands-free device, and the devices made
// for it. Every call and answer runs on the main queue.
class HandsFreeRole {
public:
    virtual ~HandsFreeRole() = default;

    // Answers whether this program holds the role now, taking it first when it isn't held (at most so often:
    // a question soon after a failed attempt gets that attempt's answer). Once asked for, the role is kept:
    // taken again whenever the system's Bluetooth service starts again.
    virtual void hold(std::function<void(bool held)> answer) = 0;

    // A hands-free device for the phone at `address` reporting through `events`; nothing when the role is
    // not held.
    virtual std::unique_ptr<HandsFreeDevice> makeDevice(const std::string& address,
                                                        HandsFreeDevice::Events events) = 0;

    // The call audio connection of the phone at `address` (a descriptor the device keeps open until it
    // reports the audio closed), when it is open.
    virtual std::optional<int> callAudioDevice(const std::string& address) = 0;
};

} // namespace tovi::handsfree
