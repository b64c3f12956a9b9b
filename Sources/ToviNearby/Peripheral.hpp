#pragma once

#include "Platform/Bluetooth/PeripheralManager.hpp"
#include "ToviNearby/Output.hpp"
#include "ToviNearby/Protocol.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace tovi::nearby {

// The GATT server side: on "advertise" it publishes the service (the token to read, the inbox to write)
// and, once the service is published, advertises it; every inbox write becomes a "received" line. A service
// or an advertisement that the system refuses is a note with its reason and "advertising no", and the next
// "advertise" tries again. The manager is made only when a command needs it; after that its state changes
// publish again (a power cycle drops the service and the advertisement, and the next power-on brings them
// back with an "advertising yes" no command asked for).
//
// While the replies not yet read by the main application reach inboxBacklog bytes, inbox writes are refused
// as busy, so that the phone writes them again later, instead of being kept without bound; a write that was
// taken always gets its "received" line.
//
// Used and called back on the main queue only.
class Peripheral final {
public:
    static constexpr std::size_t inboxBacklog = 8 << 20;

    using Factory =
        std::function<std::unique_ptr<bluetooth::PeripheralManager>(bluetooth::PeripheralManager::Handlers)>;

    Peripheral(Factory factory, Output output);

    // The "advertise" command's argument: hex token, "off", or empty (an empty token).
    void advertise(std::string_view argument);
    // Makes the manager when there is none.
    void start();

    const bluetooth::PeripheralManager* manager() const { return manager_.get(); }

private:
    void publish();
    void stateChanged();
    void serviceAdded(const std::optional<std::string>& error);
    void advertisingStarted(const std::optional<std::string>& error);
    void refused(const std::string& reason);
    bluetooth::ReadReply read(const std::string& characteristic, std::size_t offset) const;
    bluetooth::AttResult write(const std::vector<bluetooth::WriteRequest>& requests);

    Factory factory_;
    Output output_;
    std::unique_ptr<bluetooth::PeripheralManager> manager_;
    std::optional<Bytes> token_;
    // Since the manager last powered on: not added, asked to add, or added.
    enum class Service { none, adding, added } service_ = Service::none;
};

} // namespace tovi::nearby
