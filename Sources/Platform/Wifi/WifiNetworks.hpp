#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace tovi::wifi {

// A refusal with the service's own words ("Join: " + what()).
class WifiError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The computer's Wi-Fi, as the join and leave need it. Every call blocks until it is done or its own bounded
// wait is over, so it is used from one worker thread at a time, never from the main queue.
class WifiNetworks {
public:
    virtual ~WifiNetworks() = default;

    // The first Wi-Fi interface's name ("wlan0"); absent when there is none (or the service can't be
    // reached).
    virtual std::optional<std::string> interfaceName() = 0;
    virtual bool isPoweredOn() = 0;
    // Throws WifiError when the radio can't be switched on.
    virtual void powerOn() = 0;
    // Scans for the network and answers whether it was seen; a failed scan counts as not seen.
    virtual bool scanFinds(const std::string& name) = 0;
    // Joins the network with the password (WPA personal), as a network that hides its name when `hidden`;
    // returns once joined and throws WifiError with the reason when not. The password is never stored.
    virtual void associate(const std::string& name, const std::string& password, bool hidden) = 0;
    // Drops the interface's association; quietly nothing when there is none.
    virtual void disassociate() = 0;
};

} // namespace tovi::wifi
