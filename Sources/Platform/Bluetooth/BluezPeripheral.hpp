#pragma once

#include "Platform/Bluetooth/BluezSession.hpp"
#include "Platform/Bluetooth/PeripheralManager.hpp"
#include "Platform/Dispatch/LifetimeGuard.hpp"

#include <map>
#include <memory>
#include <sdbus-c++/IObject.h>
#include <sdbus-c++/IProxy.h>
#include <string>
#include <vector>

namespace tovi::bluetooth {

// The GATT server and advertisement on BlueZ: our service is an application of exported objects
// (GattManager1.RegisterApplication) and the advertisement one more object
// (LEAdvertisingManager1.RegisterAdvertisement). bluetoothd reads those objects before it answers either
// call, so both are made asynchronously and answered on the main queue. A refusal of either is reported
// with bluetoothd's own words; after a refused application the next add() registers it again.
//
// BlueZ delivers each ATT write as one WriteValue, so a write reaches the handler as a list of one. An
// outside application can't answer with ATT's own "attribute not found": BlueZ sends what
// org.bluez.Error.NotPermitted stands for instead, org.bluez.Error.InvalidOffset for an offset past the end,
// and org.bluez.Error.InProgress for a write refused for now.
//
// Made, used and destroyed on the main queue.
class BluezPeripheral final : public PeripheralManager {
public:
    BluezPeripheral(BluezSession& session, Handlers handlers);
    ~BluezPeripheral() override;

    AdapterState state() const override;
    void add(const GattServiceSpec& service) override;
    void startAdvertising(const std::vector<std::string>& serviceUuids) override;
    void stopAdvertising() override;

private:
    struct Advertisement {
        std::unique_ptr<sdbus::IObject> object;
        bool registered = false;
        bool wanted = true;
    };

    void mirrorChanged();
    void exportService(const GattServiceSpec& service);
    void unregisterAdvertisement(std::uint64_t number);
    std::string centralOf(const std::map<std::string, sdbus::Variant>& options) const;
    sdbus::IProxy* adapterProxy();

    BluezMirror* mirror_;
    Handlers handlers_;
    std::size_t observation_ = 0;
    AdapterState lastState_ = AdapterState::unknown;
    std::unique_ptr<sdbus::IObject> root_;
    std::vector<std::unique_ptr<sdbus::IObject>> objects_;
    bool applicationRegistered_ = false;
    std::uint64_t registration_ = 0; // an answer to an earlier RegisterApplication is stale
    std::map<std::uint64_t, Advertisement> advertisements_;
    std::uint64_t nextAdvertisement_ = 0;
    std::unique_ptr<sdbus::IProxy> adapter_;
    dispatch::LifetimeGuard lifetime_;
};

} // namespace tovi::bluetooth
