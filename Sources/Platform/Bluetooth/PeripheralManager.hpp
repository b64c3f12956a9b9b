#pragma once

#include "Platform/Bluetooth/AdapterState.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovi::bluetooth {

struct GattCharacteristicSpec {
    std::string uuid;               // lower or upper case; compared without case
    std::vector<std::string> flags; // BlueZ's words: "read", "write"...
};

struct GattServiceSpec {
    std::string uuid;
    std::vector<GattCharacteristicSpec> characteristics; // in this order
};

// The answer to a read or write of one of our characteristics, in ATT's terms; `busy` refuses a write for
// now, one that the central may make again later.
enum class AttResult { success, invalidOffset, attributeNotFound, busy };

struct ReadReply {
    AttResult result = AttResult::attributeNotFound;
    std::vector<std::uint8_t> value;
};

struct WriteRequest {
    std::string characteristic; // UUID as given in the service
    std::string central;        // the writing central's identifier (PeerIdentifier)
    std::vector<std::uint8_t> value;
};

// A Bluetooth LE peripheral: one GATT service of ours and its advertisement. Made by the program when a
// command first needs it; used and called back on the main queue.
class PeripheralManager {
public:
    struct Handlers {
        // The adapter's state changed; read state().
        std::function<void()> stateChanged;
        // The service given to add() is published (no error) or was refused (the reason).
        std::function<void(std::optional<std::string> error)> serviceAdded;
        // An advertisement asked for by startAdvertising() started (no error) or didn't (the reason): once
        // for each start, also one stopped or replaced before its outcome came, unless the adapter stops
        // being on first.
        std::function<void(std::optional<std::string> error)> advertisingStarted;
        // A central reads a characteristic at an offset.
        std::function<ReadReply(const std::string& characteristic, std::size_t offset)> read;
        // A central writes; one call per request as the platform delivers them, answered with one result.
        std::function<AttResult(const std::vector<WriteRequest>& requests)> write;
    };

    virtual ~PeripheralManager() = default;

    // "on" only when the adapter is powered and can serve GATT and advertise.
    virtual AdapterState state() const = 0;
    // Publishes the service; it lasts until the adapter stops being on. The outcome comes to serviceAdded,
    // unless the adapter stops being on first.
    virtual void add(const GattServiceSpec& service) = 0;
    // (Re)starts advertising these service UUIDs; the outcome comes to advertisingStarted.
    virtual void startAdvertising(const std::vector<std::string>& serviceUuids) = 0;
    virtual void stopAdvertising() = 0;
};

} // namespace tovi::bluetooth
