/*
 * Publishes one GATT service and LE advertisements as D-Bus objects under applicationPath and
 * registers them with the adapter. The state is read from the shared mirror, with both the GATT
 * manager and the advertising manager interfaces required. Leaving on discards the registration
 * flag and the advertisement entries. add exports the service objects once, then registers the
 * application, unregistering an earlier registration first. Each startAdvertising exports a new
 * advertisement object and registers it. Answers are matched against registration_ or the
 * advertisement's number, so those arriving after the adapter went down or after a newer request
 * are dropped. ReadValue and WriteValue calls go to handlers_, and their results become BlueZ
 * errors.
 */
#include "Platform/Bluetooth/BluezPeripheral.hpp"

#include "Platform/Bluetooth/PeerIdentifier.hpp"

#include <algorithm>
#include <sdbus-c++/Error.h>

namespace tovi::bluetooth {

namespace {
constexpr const char* applicationPath = "/now/zentorvik/nearby";
constexpr const char* advertisementInterface = "org.bluez.LEAdvertisement1";
const std::initializer_list<std::string_view> roles = {gattManagerInterface, advertisingManagerInterface};

// So UUIDs given in any case are published lowercase, e.g. "ABCD" as "abcd".
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// bluetoothd's words for a refusal: its message, else the error's name.
std::string reason(const sdbus::Error& error) {
    // An empty message falls back to the error's name.
    return error.getMessage().empty() ? error.getName() : error.getMessage();
}

// The offset may come as a 16-bit or 32-bit unsigned value; when missing or of another type it
// counts as 0.
std::size_t offsetOf(const std::map<std::string, sdbus::Variant>& options) {
    auto found = options.find("offset");
    if (found == options.end()) {
        return 0;
    }
    if (found->second.containsValueOfType<std::uint16_t>()) {
        return found->second.get<std::uint16_t>();
    }
    if (found->second.containsValueOfType<std::uint32_t>()) {
        return found->second.get<std::uint32_t>();
    }
    return 0;
}
} // namespace

// Without a mirror it reports missing and observes nothing. lastState_ is seeded so that only real
// transitions reach the handler.
BluezPeripheral::BluezPeripheral(BluezSession& session, Handlers handlers)
    : mirror_(session.mirror()), handlers_(std::move(handlers)) {
    if (mirror_) {
        observation_ = mirror_->observe([this](const MirrorChange&) { mirrorChanged(); });
        lastState_ = state();
    }
}

BluezPeripheral::~BluezPeripheral() {
    if (mirror_) {
        mirror_->forget(observation_);
    }
}

AdapterState BluezPeripheral::state() const {
    return mirror_ ? mirror_->state(roles) : AdapterState::missing;
}

// Every mirror change recomputes the state, but handlers hear only transitions.
void BluezPeripheral::mirrorChanged() {
    const AdapterState now = state();
    if (now == lastState_) {
        return;
    }
    lastState_ = now;
    if (now != AdapterState::on) {
        // bluetoothd forgets an adapter's applications and advertisements when it goes down.
        applicationRegistered_ = false;
        // A RegisterApplication answer still to come then finds a newer number and is dropped.
        ++registration_;
        // Pending RegisterAdvertisement answers then find no entry, and the advertisement objects
        // are destroyed with their entries.
        advertisements_.clear();
    }
    handlers_.stateChanged();
}

sdbus::IProxy* BluezPeripheral::adapterProxy() {
    const auto adapter = mirror_ ? mirror_->adapterPath() : std::nullopt;
    if (!adapter) {
        return nullptr;
    }
    // One proxy for the adapter: it owns the calls still waiting for their answers.
    if (!adapter_ || adapter_->getObjectPath() != *adapter) {
        adapter_ = sdbus::createProxy(mirror_->bus().connection(), bluezService, *adapter);
    }
    return adapter_.get();
}

// Answers an empty string when the device option is missing, isn't an object path, or yields no
// identifier.
std::string BluezPeripheral::centralOf(const std::map<std::string, sdbus::Variant>& options) const {
    auto found = options.find("device");
    if (found == options.end() || !found->second.containsValueOfType<sdbus::ObjectPath>()) {
        return {};
    }
    const std::string device = found->second.get<sdbus::ObjectPath>();
    auto address = mirror_->property<std::string>(device, deviceInterface, "Address");
    if (!address) {
        // Not in the mirror yet: BlueZ names a device's object after its address.
        const auto slash = device.rfind("/dev_");
        if (slash == std::string::npos) {
            return {};
        }
        // slash + 5 skips "/dev_"; underscores then become the address's colons.
        address = device.substr(slash + 5);
        std::replace(address->begin(), address->end(), '_', ':');
    }
    return peerIdentifier(*address).value_or("");
}

void BluezPeripheral::exportService(const GattServiceSpec& service) {
    auto& connection = mirror_->bus().connection();
    // The ObjectManager on the root lets bluetoothd find the service and its characteristics when
    // the application is registered. Keeping the objects in objects_ keeps them exported.
    root_ = sdbus::createObject(connection, applicationPath);
    root_->addObjectManager();
    root_->finishRegistration();

    const std::string servicePath = std::string(applicationPath) + "/service0";
    auto serviceObject = sdbus::createObject(connection, servicePath);
    serviceObject->registerProperty("UUID")
        .onInterface(gattServiceInterface)
        .withGetter([uuid = lower(service.uuid)] { return uuid; });
    serviceObject->registerProperty("Primary").onInterface(gattServiceInterface).withGetter([] {
        return true;
    });
    serviceObject->finishRegistration();
    objects_.push_back(std::move(serviceObject));

    for (std::size_t index = 0; index < service.characteristics.size(); ++index) {
        const auto& characteristic = service.characteristics[index];
        // Characteristics are numbered in spec order, e.g. the third is at service0/char2.
        const std::string path = servicePath + "/char" + std::to_string(index);
        auto object = sdbus::createObject(connection, path);
        object->registerProperty("UUID")
            .onInterface(gattCharacteristicInterface)
            .withGetter([uuid = lower(characteristic.uuid)] { return uuid; });
        object->registerProperty("Service")
            .onInterface(gattCharacteristicInterface)
            .withGetter([servicePath] { return sdbus::ObjectPath(servicePath); });
        object->registerProperty("Flags")
            .onInterface(gattCharacteristicInterface)
            .withGetter([flags = characteristic.flags] { return flags; });
        object->registerMethod("ReadValue")
            .onInterface(gattCharacteristicInterface)
            .withInputParamNames("options")
            .withOutputParamNames("value")
            .implementedAs(
                [this, uuid = characteristic.uuid](const std::map<std::string, sdbus::Variant>& options) {
                    // The handler gets the UUID as given, not lowercased. Not-found and busy both
                    // become NotPermitted.
                    const ReadReply reply = handlers_.read(uuid, offsetOf(options));
                    switch (reply.result) {
                    case AttResult::success:
                        return reply.value;
                    case AttResult::invalidOffset:
                        throw sdbus::Error("org.bluez.Error.InvalidOffset", "Invalid offset");
                    case AttResult::attributeNotFound:
                    case AttResult::busy:
                        break;
                    }
                    throw sdbus::Error("org.bluez.Error.NotPermitted", "Attribute not found");
                });
        object->registerMethod("WriteValue")
            .onInterface(gattCharacteristicInterface)
            .withInputParamNames("value", "options")
            .implementedAs(
                [this, uuid = characteristic.uuid](const std::vector<std::uint8_t>& value,
                                                   const std::map<std::string, sdbus::Variant>& options) {
                    // The central's identifier is empty when it can't be derived. Busy becomes
                    // InProgress so the central may write again.
                    switch (handlers_.write({{uuid, centralOf(options), value}})) {
                    case AttResult::success:
                        return;
                    case AttResult::busy:
                        throw sdbus::Error("org.bluez.Error.InProgress", "Busy: write again later");
                    case AttResult::invalidOffset:
                    case AttResult::attributeNotFound:
                        break;
                    }
                    throw sdbus::Error("org.bluez.Error.NotPermitted", "Attribute not found");
                });
        object->finishRegistration();
        objects_.push_back(std::move(object));
    }
}

void BluezPeripheral::add(const GattServiceSpec& service) {
    auto* adapter = adapterProxy();
    // The number is taken before the adapter check, so even the no-adapter answer is dropped if a
    // newer add follows.
    const std::uint64_t registration = ++registration_;
    if (!adapter) {
        // Posted to the queue so serviceAdded never runs inside add.
        mirror_->bus().queue().async(lifetime_.guard([this, registration] {
            if (registration == registration_) {
                handlers_.serviceAdded("No Bluetooth adapter");
            }
        }));
        return;
    }
    if (!root_) {
        // Only the first add exports; later adds register the objects first exported.
        exportService(service);
    }
    auto& bus = mirror_->bus();
    if (applicationRegistered_) {
        auto unregister = adapter->createMethodCall(gattManagerInterface, "UnregisterApplication");
        unregister << sdbus::ObjectPath(applicationPath);
        // The unregister's answer is ignored; the path is registered once at a time.
        bus.call(*adapter, unregister, [](sdbus::MethodReply&, const sdbus::Error*) {});
        applicationRegistered_ = false;
    }
    auto call = adapter->createMethodCall(gattManagerInterface, "RegisterApplication");
    call << sdbus::ObjectPath(applicationPath) << std::map<std::string, sdbus::Variant>{};
    bus.call(*adapter, call,
             lifetime_.guard([this, registration](sdbus::MethodReply&, const sdbus::Error* error) {
                 if (registration != registration_) {
                     return; // the adapter went down meanwhile
                 }
                 // A failed registration isn't unregistered later.
                 applicationRegistered_ = error == nullptr;
                 handlers_.serviceAdded(error ? std::optional<std::string>(reason(*error)) : std::nullopt);
             }));
}

void BluezPeripheral::startAdvertising(const std::vector<std::string>& serviceUuids) {
    auto* adapter = adapterProxy();
    if (!adapter) {
        return;
    }
    // A fresh number per call lets a new advertisement register while an old one is still being
    // unregistered.
    const std::uint64_t number = nextAdvertisement_++;
    const std::string path = std::string(applicationPath) + "/advertisement" + std::to_string(number);
    auto object = sdbus::createObject(mirror_->bus().connection(), path);
    std::vector<std::string> uuids;
    for (const auto& uuid : serviceUuids) {
        uuids.push_back(lower(uuid));
    }
    object->registerProperty("Type").onInterface(advertisementInterface).withGetter([] {
        return std::string("peripheral");
    });
    object->registerProperty("ServiceUUIDs").onInterface(advertisementInterface).withGetter([uuids] {
        return uuids;
    });
    // Release is accepted and does nothing.
    object->registerMethod("Release").onInterface(advertisementInterface).implementedAs([] {});
    object->finishRegistration();
    advertisements_[number] = Advertisement{std::move(object), false, true};

    auto call = adapter->createMethodCall(advertisingManagerInterface, "RegisterAdvertisement");
    call << sdbus::ObjectPath(path) << std::map<std::string, sdbus::Variant>{};
    mirror_->bus().call(
        *adapter, call, lifetime_.guard([this, number](sdbus::MethodReply&, const sdbus::Error* error) {
            auto found = advertisements_.find(number);
            if (found == advertisements_.end()) {
                return; // the adapter went down meanwhile
            }
            if (error) {
                // Erasing the entry destroys the exported object before the reason is reported.
                advertisements_.erase(found);
                handlers_.advertisingStarted(reason(*error));
                return;
            }
            found->second.registered = true;
            if (!found->second.wanted) {
                unregisterAdvertisement(number); // stopped or replaced while bluetoothd read it
            }
            // It started, however briefly: each start is answered.
            handlers_.advertisingStarted(std::nullopt);
        }));
}

void BluezPeripheral::stopAdvertising() {
    std::vector<std::uint64_t> registered;
    // Advertisements still awaiting their answer are only marked; their answer unregisters them.
    for (auto& [number, advertisement] : advertisements_) {
        advertisement.wanted = false;
        if (advertisement.registered) {
            registered.push_back(number);
        }
    }
    // Numbers are collected first because unregistering erases from advertisements_.
    for (auto number : registered) {
        unregisterAdvertisement(number);
    }
}

void BluezPeripheral::unregisterAdvertisement(std::uint64_t number) {
    auto* adapter = adapterProxy();
    const std::string path = std::string(applicationPath) + "/advertisement" + std::to_string(number);
    if (adapter) {
        auto call = adapter->createMethodCall(advertisingManagerInterface, "UnregisterAdvertisement");
        call << sdbus::ObjectPath(path);
        mirror_->bus().call(*adapter, call, [](sdbus::MethodReply&, const sdbus::Error*) {});
    }
    // The entry goes whether or not the call could be sent, and the call's answer is ignored.
    advertisements_.erase(number);
}

} // namespace tovi::bluetooth
