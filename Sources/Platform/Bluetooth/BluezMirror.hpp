#pragma once

#include "Platform/Bluetooth/AdapterState.hpp"
#include "Platform/Bluetooth/BluezProperties.hpp"
#include "Platform/DBus/BusConnection.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sdbus-c++/IProxy.h>
#include <sdbus-c++/Types.h>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::bluetooth {

// What changed in the mirror; observers read the new state from the mirror itself.
struct MirrorChange {
    enum class Kind {
        reset,   // everything was replaced: the first answer, org.bluez went away or came back
        added,   // `interfaces` of `path` appeared (with their properties)
        removed, // `interfaces` of `path` went away; the object went when it has none left
        changed, // `properties` of `interfaces.front()` on `path` changed
    };
    Kind kind;
    std::string path;
    std::vector<std::string> interfaces;
    std::vector<std::string> properties;
};

// A copy of org.bluez's objects: one GetManagedObjects, then InterfacesAdded, InterfacesRemoved and
// PropertiesChanged as org.bluez sends them, and again from the start whenever org.bluez gets a new owner.
// Shared by every Bluetooth backend of a program, so that the daemon is asked once.
//
// bluetoothd is a peer like any other, and what it sends is bounded before it is kept: only what
// BluezProperties keeps of its objects is kept, and the objects are bounded in number and in bytes (later
// ones are ignored until removed objects make room). An object with none of the kept interfaces isn't kept.
// A message of the wrong shape changes nothing. Once something was ignored for want of room, a change of a
// kept interface that the mirror lacks (a phone that keeps advertising) has that interface read again
// (Properties.GetAll) while there is room, a few at a time, so that an object announced while the mirror
// was full is kept once room frees.
//
// Made, used and destroyed on the bus connection's queue (the main queue); observers run there.
class BluezMirror final {
public:
    using Observer = std::function<void(const MirrorChange&)>;
    static constexpr std::size_t maximumObjects = 4096;
    static constexpr std::size_t maximumBytes = 16 << 20;
    // Interfaces read again at once, at most.
    static constexpr std::size_t maximumRereads = 16;

    explicit BluezMirror(dbus::BusConnection& bus);
    ~BluezMirror();
    BluezMirror(const BluezMirror&) = delete;
    BluezMirror& operator=(const BluezMirror&) = delete;

    dbus::BusConnection& bus() { return bus_; }

    // Observers are called in the order they were added, for every change, until removed.
    std::size_t observe(Observer observer);
    void forget(std::size_t observation);

    // The adapter's state; `needs` lists interfaces the adapter must offer for a role (GattManager1 for a
    // GATT server...), and without one of them it is missing.
    AdapterState state(std::initializer_list<std::string_view> needs = {}) const;
    // The first Adapter1 by path.
    std::optional<std::string> adapterPath() const;

    const std::map<std::string, Interfaces>& objects() const { return objects_; }
    const Interfaces* object(const std::string& path) const;
    const Properties* interface(const std::string& path, std::string_view name) const;

    // A property of the expected type (one of PropertyValue's); absent when missing or of another type.
    template <typename T>
    std::optional<T> property(const std::string& path, std::string_view interfaceName,
                              const std::string& name) const {
        const Properties* properties = interface(path, interfaceName);
        if (!properties) {
            return std::nullopt;
        }
        auto found = properties->find(name);
        if (found == properties->end()) {
            return std::nullopt;
        }
        const T* value = std::get_if<T>(&found->second);
        return value ? std::optional<T>(*value) : std::nullopt;
    }

private:
    void fetch();
    void setObjects(sdbus::MethodReply& reply);
    // Keeps `interfaces` on `path` (merged with what it has) when there is room; answers whether it did.
    bool merge(const std::string& path, Interfaces interfaces);
    void erase(std::map<std::string, Interfaces>::iterator object);
    void clear(AdapterState state);
    void interfacesAdded(sdbus::Message& message);
    void interfacesRemoved(sdbus::Message& message);
    void propertiesChanged(sdbus::Message& message);
    void readAgain(const std::string& path, const std::string& interfaceName);
    void readAgainAnswered(const std::string& path, const std::string& interfaceName,
                           sdbus::MethodReply& reply);
    void ownerChanged(bool owned);
    void tell(const MirrorChange& change);

    dbus::BusConnection& bus_;
    std::unique_ptr<sdbus::IProxy> root_;
    std::vector<sdbus::Slot> matches_;
    std::map<std::string, Interfaces> objects_;
    std::size_t bytes_ = 0; // what objects_ holds: paths, names and values
    // Something was ignored for want of room since objects_ was last filled from the start.
    bool overflowed_ = false;
    // Interfaces being read again, by path: the proxy that owns each call.
    std::map<std::string, std::unique_ptr<sdbus::IProxy>> rereads_;
    std::vector<std::unique_ptr<sdbus::IProxy>> spent_; // of rereads answered
    // Unknown until the first answer; then missing, not-allowed or fetched (whose word comes from the
    // adapter's own properties).
    enum class Fetch { waiting, fetched, missing, notAllowed } fetch_ = Fetch::waiting;
    std::uint64_t fetchGeneration_ = 0;
    std::map<std::size_t, std::shared_ptr<Observer>> observers_;
    std::size_t nextObservation_ = 0;
};

} // namespace tovi::bluetooth
