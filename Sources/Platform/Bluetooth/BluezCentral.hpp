#pragma once

#include "Platform/Bluetooth/BluezSession.hpp"
#include "Platform/Bluetooth/CentralManager.hpp"
#include "Platform/Dispatch/LifetimeGuard.hpp"

#include <map>
#include <memory>
#include <sdbus-c++/IProxy.h>
#include <set>
#include <string>

namespace tovi::bluetooth {

// Scanning and the GATT client on BlueZ. Scanning is discovery with the filter {Transport "le",
// DuplicateData true}; an advertisement is a Device1 that BlueZ adds or whose ServiceData or RSSI it
// updates. A peer is the mirror's Device1 with the peer's address; connecting is Device1.Connect, and
// discovery waits for ServicesResolved and then looks for the service and the characteristic among the
// device's GATT objects. Writes are WriteValue with type "request", each answered through its own reply.
// Connected turning false, or the device going, is a disconnection.
//
// Made, used and destroyed on the main queue; every handler runs there, never from inside a call of ours.
class BluezCentral final : public CentralManager {
public:
    BluezCentral(BluezSession& session, std::string serviceUuid, std::string characteristicUuid,
                 Handlers handlers);
    ~BluezCentral() override;

    AdapterState state() const override;
    void scan(bool wanted) override;
    bool retrieve(const std::string& peer) override;
    bool isConnected(const std::string& peer) const override;
    void connect(const std::string& peer) override;
    void discoverInbox(const std::string& peer) override;
    void write(const std::string& peer, const std::vector<std::uint8_t>& bytes,
               std::function<void(bool written)> done) override;

private:
    void mirrorChanged(const MirrorChange& change);
    void deviceChanged(const std::string& path, const std::vector<std::string>& properties, bool added);
    std::optional<std::string> devicePath(const std::string& peer) const;
    std::optional<std::string> peerOf(const std::string& path) const;
    void lookForInbox(const std::string& peer, const std::string& path);
    sdbus::IProxy& proxy(const std::string& path);
    void later(std::function<void()> work);

    BluezMirror* mirror_;
    std::string serviceUuid_;
    std::string characteristicUuid_;
    Handlers handlers_;
    std::size_t observation_ = 0;
    AdapterState lastState_ = AdapterState::unknown;
    bool scanning_ = false;
    // Peers we connect, discover or write to, by device path: their disconnection is reported.
    std::map<std::string, std::string> involved_;
    std::set<std::string> awaitingServices_;
    std::set<std::string> connecting_;           // device paths with a Connect under way
    std::map<std::string, std::string> inboxes_; // peer → characteristic path
    std::map<std::string, std::unique_ptr<sdbus::IProxy>> proxies_;
    dispatch::LifetimeGuard lifetime_;
};

} // namespace tovi::bluetooth
