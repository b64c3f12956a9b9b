#pragma once

#include "Platform/Bluetooth/AdapterState.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovi::bluetooth {

// A Bluetooth LE central: scanning for advertisements of one service, and writing to one characteristic
// of a peer's copy of that service. Peers are named by their identifiers (PeerIdentifier). Made by the
// program when a command first needs it; used and called back on the main queue.
class CentralManager {
public:
    struct Handlers {
        std::function<void()> stateChanged;
        // An advertisement while scanning: the service data under the service's UUID (absent when the
        // advertisement has none) and the signal strength.
        std::function<void(const std::string& peer,
                           const std::optional<std::vector<std::uint8_t>>& serviceData, int rssi)>
            discovered;
        std::function<void(const std::string& peer)> connected;
        std::function<void(const std::string& peer)> failedToConnect;
        // The connection dropped, or the peer went away.
        std::function<void(const std::string& peer)> disconnected;
        // The outcome of discoverInbox(): whether the peer offers the service with the characteristic.
        std::function<void(const std::string& peer, bool found)> inboxDiscovered;
    };

    virtual ~CentralManager() = default;

    virtual AdapterState state() const = 0;
    virtual void scan(bool wanted) = 0;
    // Whether the system knows the peer (it may be connected to).
    virtual bool retrieve(const std::string& peer) = 0;
    virtual bool isConnected(const std::string& peer) const = 0;
    virtual void connect(const std::string& peer) = 0;
    // Looks for the inbox among the peer's services once they are known; the answer comes to
    // inboxDiscovered.
    virtual void discoverInbox(const std::string& peer) = 0;
    // Writes with response to the peer's inbox; `done` runs once with the outcome, unless the peer's
    // connection drops first.
    virtual void write(const std::string& peer, const std::vector<std::uint8_t>& bytes,
                       std::function<void(bool written)> done) = 0;
};

} // namespace tovi::bluetooth
