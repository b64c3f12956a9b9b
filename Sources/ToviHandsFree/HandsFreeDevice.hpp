#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tovi::handsfree {

// The computer's hands-free connection to one phone (the phone is the audio gateway): the service-level
// connection over RFCOMM and the call audio connection (SCO) beside it.
//
// Every call and every event runs on the main queue. Events report through the handlers given when the
// device is made; statuses are 0 for success, else a negative errno (absent when there is none). Dropping
// the object ends its link without an event.
class HandsFreeDevice {
public:
    struct Events {
        std::function<void(std::optional<int> status)> connected;
        std::function<void(std::optional<int> status)> disconnected;
        std::function<void(std::optional<int> status)> audioOpened;
        std::function<void()> audioClosed;
        std::function<void(std::optional<int> value)> serviceAvailable;
        std::function<void(std::optional<int> value)> callActive;
        std::function<void(std::optional<int> value)> callSetup;
    };

    virtual ~HandsFreeDevice() = default;

    // Connects; the outcome is `connected` (or, for a link that ends later, `disconnected`).
    virtual void connect() = 0;
    virtual void disconnect() = 0;
    virtual void acceptCall() = 0;
    virtual void endCall() = 0;
    virtual void transferAudioToComputer() = 0;
    virtual void transferAudioToPhone() = 0;

    virtual bool isConnected() const = 0;
    // True while the call audio connection is open.
    virtual bool hasAudio() const = 0;
    // The phone's Bluetooth address, as the system writes it.
    virtual std::optional<std::string> address() const = 0;
};

} // namespace tovi::handsfree
