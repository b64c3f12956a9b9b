#pragma once

#include "Platform/Dispatch/Clock.hpp"
#include "Platform/Wifi/WifiNetworks.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <sdbus-c++/IConnection.h>
#include <sdbus-c++/IProxy.h>
#include <string>

namespace tovi::wifi {

// Wi-Fi through NetworkManager on the system bus, with a connection of its own that it serves itself while
// it waits. Blocking: made and used on one worker thread.
//
// The first device whose DeviceType is Wi-Fi is the interface. A join adds a volatile connection
// (AddAndActivateConnection2 with "persist" "volatile"), so the password lives only in NetworkManager's
// memory while the connection is up, and reaches it only inside a D-Bus message.
//
// Every wait is bounded: a wait for the service (the radio switching on, a scan, an activation) reads its
// deadline from the clock it was given and passes the time in between with `pause`, serving the connection
// after each pause and looking at its stop token. The real pause polls the connection's descriptor; a
// test's may move a manual clock.
//
// NetworkManager's refusals are noted by their error name and a description of ours, never by its message,
// which could quote the password (in any form) it was given in this call or an earlier one.
class NetworkManagerWifi final : public WifiNetworks {
public:
    struct Limits {
        std::chrono::milliseconds call{10'000};     // each D-Bus call
        std::chrono::milliseconds powerOn{10'000};  // for the radio to say it is on
        std::chrono::milliseconds scan{15'000};     // for a requested scan to finish
        std::chrono::milliseconds activate{60'000}; // for a connection to come up or fail
    };

    // Returns once `descriptor` is ready for `events` (poll(2) flags) or `most` has passed on the waits'
    // clock, whichever is first. Called on the thread that uses the object.
    using Pause = std::function<void(int descriptor, short events, std::chrono::milliseconds most)>;

    NetworkManagerWifi() : NetworkManagerWifi(Limits{}) {}
    explicit NetworkManagerWifi(Limits limits);
    // On the bus at `address` (empty: the system bus), timing its waits by `clock` (which must outlive it).
    NetworkManagerWifi(Limits limits, std::string address, const dispatch::Clock& clock, Pause pause);
    ~NetworkManagerWifi() override;

    std::optional<std::string> interfaceName() override;
    bool isPoweredOn() override;
    void powerOn(std::stop_token stop) override;
    bool scanFinds(const std::string& name, std::stop_token stop) override;
    void associate(const std::string& name, const std::string& password, bool hidden,
                   std::stop_token stop) override;
    void disassociate() override;

private:
    bool connect();
    std::optional<std::string> findDevice();
    // Serves the connection until `done` answers true, `limit` passes or a stop is asked for; answers the
    // last `done`.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                   const std::stop_token& stop);

    Limits limits_;
    std::string address_;
    const dispatch::Clock& clock_;
    Pause pause_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> manager_;
    std::unique_ptr<sdbus::IProxy> device_;
    std::string devicePath_;
    sdbus::Slot wake_;
};

} // namespace tovi::wifi
