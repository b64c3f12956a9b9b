/*
 * Keeps a bounded copy of org.bluez's objects and tells observers what changed. The constructor
 * subscribes to the owner watch and the three signals, then asks GetManagedObjects. Signals are
 * ignored until that answer is in, and its generation number drops answers superseded by a newer
 * fetch or an owner change. Every object enters through merge, which enforces the count and byte
 * limits. bytes_ is kept equal to what objects_ holds. Objects refused for want of room set
 * overflowed_, which lets readAgain fetch single interfaces later through proxies parked in
 * rereads_.
 */
#include "Platform/Bluetooth/BluezMirror.hpp"

#include "Platform/Bluetooth/BluezOwner.hpp"
#include "Platform/Bluetooth/BluezProperties.hpp"
#include "Platform/DBus/MessageReader.hpp"

#include <algorithm>
#include <sdbus-c++/Error.h>
#include <sdbus-c++/Message.h>

namespace tovi::bluetooth {

namespace {
constexpr const char* objectManagerInterface = "org.freedesktop.DBus.ObjectManager";

// For example, ("org.freedesktop.DBus.ObjectManager", "InterfacesAdded") lets through only that
// signal from org.bluez.
std::string matchFromBluez(std::string_view interfaceName, std::string_view member) {
    return "type='signal',sender='org.bluez',interface='" + std::string(interfaceName) + "',member='" +
           std::string(member) + "'";
}

} // namespace

BluezMirror::BluezMirror(dbus::BusConnection& bus)
    : bus_(bus), root_(sdbus::createProxy(bus.connection(), bluezService, "/")) {
    auto& connection = bus.connection();
    // Each slot ends its subscription when destroyed, and the slots go with the mirror, so the
    // handlers capturing this stop with it.
    matches_.push_back(watchBluezOwner(connection, [this](bool owned) { ownerChanged(owned); }));
    matches_.push_back(connection.addMatch(matchFromBluez(objectManagerInterface, "InterfacesAdded"),
                                           [this](sdbus::Message& message) { interfacesAdded(message); }));
    matches_.push_back(connection.addMatch(matchFromBluez(objectManagerInterface, "InterfacesRemoved"),
                                           [this](sdbus::Message& message) { interfacesRemoved(message); }));
    matches_.push_back(
        connection.addMatch(matchFromBluez("org.freedesktop.DBus.Properties", "PropertiesChanged"),
                            [this](sdbus::Message& message) { propertiesChanged(message); }));
    // Subscribing first means changes made after bluetoothd answers still reach the handlers.
    fetch();
}

BluezMirror::~BluezMirror() = default;

// Keys count up from zero and are never reused. std::map then calls observers in the order they
// were added.
std::size_t BluezMirror::observe(Observer observer) {
    observers_.emplace(nextObservation_, std::make_shared<Observer>(std::move(observer)));
    return nextObservation_++;
}

void BluezMirror::forget(std::size_t observation) {
    observers_.erase(observation);
}

void BluezMirror::tell(const MirrorChange& change) {
    // An observer may add or forget observers while it runs.
    std::vector<std::size_t> keys;
    for (const auto& [key, observer] : observers_) {
        keys.push_back(key);
    }
    for (std::size_t key : keys) {
        auto found = observers_.find(key);
        // An observer forgotten by an earlier one during this change is skipped. One added during
        // it waits for the next change.
        if (found != observers_.end()) {
            auto observer = found->second; // stays alive if it forgets itself
            (*observer)(change);
        }
    }
}

// ownerChanged also bumps the generation, so an answer from an older fetch or an older bluetoothd
// finds a newer number and is dropped.
void BluezMirror::fetch() {
    const std::uint64_t generation = ++fetchGeneration_;
    fetch_ = Fetch::waiting;
    auto call = root_->createMethodCall(objectManagerInterface, "GetManagedObjects");
    bus_.call(*root_, call, [this, generation](sdbus::MethodReply& reply, const sdbus::Error* error) {
        if (generation != fetchGeneration_) {
            return;
        }
        if (error) {
            // Access denied becomes notAllowed; any other error becomes missing.
            clear(error->getName() == "org.freedesktop.DBus.Error.AccessDenied" ? AdapterState::notAllowed
                                                                                : AdapterState::missing);
            return;
        }
        // A reply of the wrong shape can leave objects_ half filled, so clear empties it.
        try {
            setObjects(reply);
        } catch (const sdbus::Error&) {
            clear(AdapterState::missing);
        }
    });
}

void BluezMirror::setObjects(sdbus::MethodReply& reply) {
    // The limits and pending rereads belong to the old contents. A reread answer still to come
    // finds no entry and is ignored.
    objects_.clear();
    bytes_ = 0;
    overflowed_ = false;
    rereads_.clear();
    dbus::MessageReader in(reply);
    in.enter('a', "{oa{sa{sv}}}");
    while (in.enter('e', "oa{sa{sv}}")) {
        const std::string path(in.text('o'));
        // An object refused here sets overflowed_, which later lets a change on it trigger
        // readAgain.
        merge(path, readInterfaces(in));
        in.exit();
    }
    in.exit();
    fetch_ = Fetch::fetched;
    // One reset stands for the whole first answer; observers read everything again.
    tell({MirrorChange::Kind::reset, {}, {}, {}});
}

// The new total is worked out before anything changes. For example, an object keeping interface A
// at 100 bytes, sent A at 120 and B at 50, grows by 120 - 100 + 50 = 70. The path counts only for
// a new object. A new path is refused once 4096 objects are kept, and anything that would pass 16
// MiB is refused whole. Interfaces not named in the argument keep their values.
bool BluezMirror::merge(const std::string& path, Interfaces interfaces) {
    if (interfaces.empty()) {
        return false;
    }
    auto found = objects_.find(path);
    if (found == objects_.end() && objects_.size() >= maximumObjects) {
        overflowed_ = true;
        return false;
    }
    std::size_t bytes = bytes_ + (found == objects_.end() ? path.size() : 0);
    for (const auto& [name, properties] : interfaces) {
        bytes += interfaceBytes(name, properties);
        if (found != objects_.end()) {
            if (auto before = found->second.find(name); before != found->second.end()) {
                bytes -= interfaceBytes(name, before->second);
            }
        }
    }
    if (bytes > maximumBytes) {
        overflowed_ = true;
        return false;
    }
    bytes_ = bytes;
    if (found == objects_.end()) {
        found = objects_.emplace(path, Interfaces{}).first;
    }
    for (auto& [name, properties] : interfaces) {
        found->second.insert_or_assign(name, std::move(properties));
    }
    return true;
}

// Subtracts exactly what merge added: the path plus each interface.
void BluezMirror::erase(std::map<std::string, Interfaces>::iterator object) {
    bytes_ -= object->first.size();
    for (const auto& [name, properties] : object->second) {
        bytes_ -= interfaceBytes(name, properties);
    }
    objects_.erase(object);
}

// Only unknown maps to waiting, for a fetch on its way. Any state other than notAllowed or unknown
// maps to missing.
void BluezMirror::clear(AdapterState state) {
    objects_.clear();
    bytes_ = 0;
    overflowed_ = false;
    rereads_.clear();
    fetch_ = state == AdapterState::notAllowed ? Fetch::notAllowed
             : state == AdapterState::unknown  ? Fetch::waiting
                                               : Fetch::missing;
    tell({MirrorChange::Kind::reset, {}, {}, {}});
}

// The bump cancels an answer still in flight even when the name is lost. A new owner first empties
// the mirror, so the old bluetoothd's objects go and state() says unknown until the fresh answer.
void BluezMirror::ownerChanged(bool owned) {
    ++fetchGeneration_;
    if (!owned) {
        clear(AdapterState::missing);
    } else {
        clear(AdapterState::unknown);
        fetch();
    }
}

void BluezMirror::interfacesAdded(sdbus::Message& message) {
    if (fetch_ != Fetch::fetched) {
        return; // the answer still to come holds it
    }
    std::string path;
    Interfaces interfaces;
    try {
        dbus::MessageReader in(message);
        path = in.text('o');
        interfaces = readInterfaces(in);
    } catch (const sdbus::Error&) {
        return;
    }
    rereads_.erase(path); // what it announces is newer than what a read would bring
    // The change lists every announced interface, kept ones included, since merge replaces their
    // properties too.
    MirrorChange change{MirrorChange::Kind::added, path, {}, {}};
    for (const auto& [name, properties] : interfaces) {
        change.interfaces.push_back(name);
    }
    if (merge(path, std::move(interfaces))) {
        tell(change);
    }
}

void BluezMirror::interfacesRemoved(sdbus::Message& message) {
    if (fetch_ != Fetch::fetched) {
        return;
    }
    sdbus::ObjectPath path;
    std::vector<std::string> names;
    try {
        // Interfaces the mirror lacks are skipped. An object left with none is erased, which also
        // takes its path out of bytes_.
        message >> path >> names;
    } catch (const sdbus::Error&) {
        return;
    }
    rereads_.erase(path); // an answer would bring it back
    auto found = objects_.find(path);
    if (found == objects_.end()) {
        return;
    }
    std::vector<std::string> removed;
    for (auto& name : names) {
        if (auto interface = found->second.find(name); interface != found->second.end()) {
            bytes_ -= interfaceBytes(name, interface->second);
            found->second.erase(interface);
            removed.push_back(std::move(name));
        }
    }
    if (found->second.empty()) {
        erase(found);
    }
    if (!removed.empty()) {
        tell({MirrorChange::Kind::removed, path, std::move(removed), {}});
    }
}

void BluezMirror::propertiesChanged(sdbus::Message& message) {
    if (fetch_ != Fetch::fetched) {
        return;
    }
    // The body is (s a{sv} as): the interface, the changed values, the invalidated names.
    const std::string path = message.getPath();
    auto object = objects_.find(path);
    std::string name;
    Properties changed;
    std::vector<std::string> gone;
    try {
        dbus::MessageReader in(message);
        name = in.text();
        // A partial change can't build an interface the mirror lacks, so it may be fetched whole
        // instead.
        if (object == objects_.end() || !object->second.count(name)) {
            readAgain(path, name);
            return;
        }
        changed = readProperties(in, name, &gone);
        in.enter('a', "s");
        while (in.peek() != 0) {
            const auto key = in.text();
            if (keepsProperty(name, key)) {
                gone.emplace_back(key);
            }
        }
        in.exit();
    } catch (const sdbus::Error&) {
        return;
    }
    // Each kept property once: its new value, or none when it went or was dropped.
    std::map<std::string, std::optional<PropertyValue>> updates;
    for (auto& [key, value] : changed) {
        // Gone entries are applied last, so a key both changed and invalidated ends up absent.
        updates.insert_or_assign(key, std::move(value));
    }
    for (auto& key : gone) {
        updates.insert_or_assign(std::move(key), std::nullopt);
    }
    // at() can't throw: an absent interface returned above.
    Properties& properties = object->second.at(name);
    // Computed on a copy, so a change that would pass maximumBytes is dropped whole and the
    // interface keeps its old values.
    std::size_t bytes = bytes_;
    for (const auto& [key, value] : updates) {
        if (auto old = properties.find(key); old != properties.end()) {
            bytes -= propertyBytes(key, old->second);
        }
        if (value) {
            bytes += propertyBytes(key, *value);
        }
    }
    if (bytes > maximumBytes) {
        return;
    }
    bytes_ = bytes;
    MirrorChange change{MirrorChange::Kind::changed, path, {name}, {}};
    for (auto& [key, value] : updates) {
        change.properties.push_back(key);
        if (value) {
            properties.insert_or_assign(key, std::move(*value));
        } else {
            properties.erase(key);
        }
    }
    if (!change.properties.empty()) {
        tell(change);
    }
}

void BluezMirror::readAgain(const std::string& path, const std::string& interfaceName) {
    // Frees the proxies of earlier answers, whatever is decided next.
    spent_.clear();
    // It reads only after an overflow, and only for a kept interface. It needs fewer than 16 reads
    // pending, none already for this path, and room for a new object. Bytes are checked by merge
    // on the answer.
    if (!overflowed_ || !keepsInterface(interfaceName) || rereads_.size() >= maximumRereads ||
        rereads_.count(path) || (!objects_.count(path) && objects_.size() >= maximumObjects)) {
        return;
    }
    auto proxy = sdbus::createProxy(bus_.connection(), bluezService, path);
    auto call = proxy->createMethodCall("org.freedesktop.DBus.Properties", "GetAll");
    call << interfaceName;
    bus_.call(*proxy, call,
              [this, path, interfaceName](sdbus::MethodReply& reply, const sdbus::Error* error) {
                  // A missing entry means a fetch, clear or signal for this path came since, and
                  // this answer would be older.
                  auto found = rereads_.find(path);
                  if (found == rereads_.end()) {
                      return;
                  }
                  // A proxy can't go while its own answer is handled: it goes with the next read.
                  spent_.push_back(std::move(found->second));
                  rereads_.erase(found);
                  if (!error) {
                      readAgainAnswered(path, interfaceName, reply);
                  }
              });
    // The entry owns the proxy until the answer and blocks a second read of the path.
    rereads_.emplace(path, std::move(proxy));
}

void BluezMirror::readAgainAnswered(const std::string& path, const std::string& interfaceName,
                                    sdbus::MethodReply& reply) {
    Properties properties;
    try {
        dbus::MessageReader in(reply);
        properties = readProperties(in, interfaceName);
    } catch (const sdbus::Error&) {
        return;
    }
    Interfaces interfaces;
    interfaces.emplace(interfaceName, std::move(properties));
    // merge can still refuse it if room ran out meanwhile; observers see a success as an
    // appearance.
    if (merge(path, std::move(interfaces))) {
        tell({MirrorChange::Kind::added, path, {interfaceName}, {}});
    }
}

std::optional<std::string> BluezMirror::adapterPath() const {
    // std::map order makes /org/bluez/hci0 win over /org/bluez/hci1.
    for (const auto& [path, interfaces] : objects_) {
        if (interfaces.count(adapterInterface)) {
            return path;
        }
    }
    return std::nullopt;
}

const Interfaces* BluezMirror::object(const std::string& path) const {
    auto found = objects_.find(path);
    return found == objects_.end() ? nullptr : &found->second;
}

const Properties* BluezMirror::interface(const std::string& path, std::string_view name) const {
    const Interfaces* interfaces = object(path);
    if (!interfaces) {
        return nullptr;
    }
    auto found = interfaces->find(std::string(name));
    return found == interfaces->end() ? nullptr : &found->second;
}

// Once fetched: without an adapter, or without a needed interface, it is missing. Powered true
// gives on. Powered false, absent or not a bool gives off.
AdapterState BluezMirror::state(std::initializer_list<std::string_view> needs) const {
    switch (fetch_) {
    case Fetch::waiting:
        return AdapterState::unknown;
    case Fetch::missing:
        return AdapterState::missing;
    case Fetch::notAllowed:
        return AdapterState::notAllowed;
    case Fetch::fetched:
        break;
    }
    const auto adapter = adapterPath();
    if (!adapter) {
        return AdapterState::missing;
    }
    // Never null: adapterPath returned a kept path.
    const Interfaces& interfaces = *object(*adapter);
    for (auto need : needs) {
        if (!interfaces.count(std::string(need))) {
            return AdapterState::missing;
        }
    }
    return property<bool>(*adapter, adapterInterface, "Powered").value_or(false) ? AdapterState::on
                                                                                 : AdapterState::off;
}

} // namespace tovi::bluetooth
