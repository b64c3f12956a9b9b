#pragma once

#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace tovi::wifi {

// A refusal, in words fit for a note ("Join: " + what()): never the service's own text where that could
// quote what it was given.
class WifiError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The computer's Wi-Fi, as the join and leave need it. Every call blocks until it is done or its own bounded
// wait is over, so it is used from one worker thread at a time, never from the main queue. A call given a
// stop token also ends its wait as soon as a stop is asked for, as if the wait had run out.
class WifiNetworks {
public:
    virtual ~WifiNetworks() = default;

    // The first Wi-Fi interface's name ("wlan0"); absent when there is none (or the service can't be
    // reached).
    virtual std::optional<std::string> interfaceName() = 0;
    virtual bool isPoweredOn() = 0;
    // Throws WifiError when the radio can't be switched on.
    virtual void powerOn(std::stop_token stop) = 0;
    // Scans for the network and answers whether it was seen; a failed scan counts as not seen.
    virtual bool scanFinds(const std::string& name, std::stop_token stop) = 0;
    // Joins the network with the password (WPA personal), as a network that hides its name when `hidden`;
    // returns once joined and throws WifiError with the reason when not. The password is never stored. A
    // stop asked for before the network is up leaves it down, and throws.
    virtual void associate(const std::string& name, const std::string& password, bool hidden,
                           std::stop_token stop) = 0;
    // Drops the interface's association; quietly nothing when there is none.
    virtual void disassociate() = 0;
};

} // namespace tovi::wifi
