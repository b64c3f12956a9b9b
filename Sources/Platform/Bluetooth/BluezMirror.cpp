#include "Platform/Bluetooth/BluezMirror.hpp"

#include <algorithm>
#include <sdbus-c++/Error.h>
#include <sdbus-c++/Message.h>

namespace tovi::bluetooth {

namespace {
constexpr const char* objectManagerInterface = "org.freedesktop.DBus.ObjectManager";

std::string matchFromBluez(std::string_view interfaceName, std::string_view member) {
    return "type='signal',sender='org.bluez',interface='" + std::string(interfaceName) + "',member='" +
           std::string(member) + "'";
}
} // namespace

BluezMirror::BluezMirror(dbus::BusConnection& bus)
    : bus_(bus), root_(sdbus::createProxy(bus.connection(), bluezService, "/")) {
    auto& connection = bus.connection();
    matches_.push_back(connection.addMatch("type='signal',sender='org.freedesktop.DBus',interface='org."
                                           "freedesktop.DBus',member='NameOwnerChanged',"
                                           "arg0='org.bluez'",
                                           [this](sdbus::Message& message) { ownerChanged(message); }));
    matches_.push_back(connection.addMatch(matchFromBluez(objectManagerInterface, "InterfacesAdded"),
                                           [this](sdbus::Message& message) { interfacesAdded(message); }));
    matches_.push_back(connection.addMatch(matchFromBluez(objectManagerInterface, "InterfacesRemoved"),
                                           [this](sdbus::Message& message) { interfacesRemoved(message); }));
    matches_.push_back(
        connection.addMatch(matchFromBluez("org.freedesktop.DBus.Properties", "PropertiesChanged"),
                            [this](sdbus::Message& message) { propertiesChanged(message); }));
    fetch();
}

BluezMirror::~BluezMirror() = default;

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
        if (found != observers_.end()) {
            auto observer = found->second; // stays alive if it forgets itself
            (*observer)(change);
        }
    }
}

void BluezMirror::fetch() {
    const std::uint64_t generation = ++fetchGeneration_;
    fetch_ = Fetch::waiting;
    auto call = root_->createMethodCall(objectManagerInterface, "GetManagedObjects");
    root_->callMethod(call, [this, generation](sdbus::MethodReply& reply, const sdbus::Error* error) {
        if (generation != fetchGeneration_) {
            return;
        }
        if (error) {
            clear(error->getName() == "org.freedesktop.DBus.Error.AccessDenied" ? AdapterState::notAllowed
                                                                                : AdapterState::missing);
            return;
        }
        std::map<sdbus::ObjectPath, Interfaces> objects;
        try {
            reply >> objects;
        } catch (const sdbus::Error&) {
            clear(AdapterState::missing);
            return;
        }
        setObjects(std::move(objects));
    });
    bus_.poke();
}

void BluezMirror::setObjects(std::map<sdbus::ObjectPath, Interfaces> objects) {
    objects_.clear();
    for (auto& [path, interfaces] : objects) {
        if (objects_.size() == maximumObjects) {
            break;
        }
        objects_.emplace(path, std::move(interfaces));
    }
    fetch_ = Fetch::fetched;
    tell({MirrorChange::Kind::reset, {}, {}, {}});
}

void BluezMirror::clear(AdapterState state) {
    objects_.clear();
    fetch_ = state == AdapterState::notAllowed ? Fetch::notAllowed
             : state == AdapterState::unknown  ? Fetch::waiting
                                               : Fetch::missing;
    tell({MirrorChange::Kind::reset, {}, {}, {}});
}

void BluezMirror::ownerChanged(sdbus::Message& message) {
    std::string name, before, after;
    try {
        message >> name >> before >> after;
    } catch (const sdbus::Error&) {
        return;
    }
    if (name != bluezService) {
        return;
    }
    ++fetchGeneration_;
    if (after.empty()) {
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
    sdbus::ObjectPath path;
    Interfaces interfaces;
    try {
        message >> path >> interfaces;
    } catch (const sdbus::Error&) {
        return;
    }
    auto found = objects_.find(path);
    if (found == objects_.end()) {
        if (objects_.size() >= maximumObjects) {
            return;
        }
        found = objects_.emplace(path, Interfaces{}).first;
    }
    MirrorChange change{MirrorChange::Kind::added, path, {}, {}};
    for (auto& [name, properties] : interfaces) {
        change.interfaces.push_back(name);
        found->second[name] = std::move(properties);
    }
    tell(change);
}

void BluezMirror::interfacesRemoved(sdbus::Message& message) {
    if (fetch_ != Fetch::fetched) {
        return;
    }
    sdbus::ObjectPath path;
    std::vector<std::string> names;
    try {
        message >> path >> names;
    } catch (const sdbus::Error&) {
        return;
    }
    auto found = objects_.find(path);
    if (found == objects_.end()) {
        return;
    }
    for (const auto& name : names) {
        found->second.erase(name);
    }
    if (found->second.empty()) {
        objects_.erase(found);
    }
    tell({MirrorChange::Kind::removed, path, std::move(names), {}});
}

void BluezMirror::propertiesChanged(sdbus::Message& message) {
    if (fetch_ != Fetch::fetched) {
        return;
    }
    std::string name;
    Properties changed;
    std::vector<std::string> invalidated;
    try {
        message >> name >> changed >> invalidated;
    } catch (const sdbus::Error&) {
        return;
    }
    const std::string path = message.getPath();
    auto object = objects_.find(path);
    if (object == objects_.end()) {
        return;
    }
    auto properties = object->second.find(name);
    if (properties == object->second.end()) {
        return;
    }
    MirrorChange change{MirrorChange::Kind::changed, path, {name}, {}};
    for (auto& [key, value] : changed) {
        change.properties.push_back(key);
        properties->second[key] = std::move(value);
    }
    for (const auto& key : invalidated) {
        change.properties.push_back(key);
        properties->second.erase(key);
    }
    tell(change);
}

std::optional<std::string> BluezMirror::adapterPath() const {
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
