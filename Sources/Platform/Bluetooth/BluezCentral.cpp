/*
 * Acts as a Bluetooth LE central over the org.bluez object mirror: it scans for peers, connects to
 * them, finds the inbox characteristic under the service, and writes bytes to it. Each peer-facing
 * call looks up the device path by matching the peer's address among mirrored devices on the
 * current adapter, then sends D-Bus calls through proxies cached per path. The mirror's
 * observation feeds mirrorChanged, which reports state changes, discoveries, resolved services and
 * disconnections to the handlers. involved_ maps each device path this object acted on to its
 * peer; connecting_, awaitingServices_ and inboxes_ hold per-peer progress and are dropped when
 * the device or org.bluez goes.
 */
#include "Platform/Bluetooth/BluezCentral.hpp"

#include "Platform/Bluetooth/PeerIdentifier.hpp"

#include <algorithm>
#include <sdbus-c++/Error.h>
#include <strings.h>

namespace tovi::bluetooth {

namespace {
// Compares only strings of equal length, ignoring case, so "0000ABCD" matches "0000abcd" but not
// "0000ab". It is also used for device addresses.
bool sameUuid(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Exact, case-sensitive membership test over interface or property names.
bool mentions(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Bounds the proxies kept for devices and characteristics; a proxy is only a name and its pending calls.
constexpr std::size_t maximumProxies = 256;
} // namespace

// Without a mirror nothing is observed and state() stays missing. lastState_ is seeded here so
// that the first mirror change reports a state change only if the state really moved.
BluezCentral::BluezCentral(BluezSession& session, std::string serviceUuid, std::string characteristicUuid,
                           Handlers handlers)
    : mirror_(session.mirror()), serviceUuid_(std::move(serviceUuid)),
      characteristicUuid_(std::move(characteristicUuid)), handlers_(std::move(handlers)) {
    if (mirror_) {
        observation_ = mirror_->observe([this](const MirrorChange& change) { mirrorChanged(change); });
        lastState_ = state();
    }
}

BluezCentral::~BluezCentral() {
    if (mirror_) {
        mirror_->forget(observation_);
    }
}

AdapterState BluezCentral::state() const {
    return mirror_ ? mirror_->state() : AdapterState::missing;
}

// Queues the work on the bus's queue instead of running it now, so handlers never run inside the
// caller's own call.
void BluezCentral::later(std::function<void()> work) {
    mirror_->bus().queue().async(lifetime_.guard(std::move(work)));
}

// One proxy per object path is reused for every call to that path. Once 256 are held the whole
// cache is emptied.
sdbus::IProxy& BluezCentral::proxy(const std::string& path) {
    auto found = proxies_.find(path);
    if (found == proxies_.end()) {
        if (proxies_.size() >= maximumProxies) {
            // Drops the calls still waiting with them; their sends time out on their own.
            proxies_.clear();
            // The pending Connect calls go away with their proxies, so their paths leave
            // connecting_. A later connect to the same device then sends a fresh Connect instead
            // of waiting for a reply that will not come.
            connecting_.clear();
        }
        found =
            proxies_.emplace(path, sdbus::createProxy(mirror_->bus().connection(), bluezService, path)).first;
    }
    return *found->second;
}

// With no adapter, scanning_ is left as it was and nothing is sent. Replies and errors of all
// three calls are ignored.
void BluezCentral::scan(bool wanted) {
    const auto adapter = mirror_ ? mirror_->adapterPath() : std::nullopt;
    if (!adapter) {
        return;
    }
    scanning_ = wanted;
    auto& proxy = this->proxy(*adapter);
    auto& bus = mirror_->bus();
    const auto ignored = [](sdbus::MethodReply&, const sdbus::Error*) {};
    if (wanted) {
        auto filter = proxy.createMethodCall(adapterInterface, "SetDiscoveryFilter");
        // The filter goes out before StartDiscovery. DuplicateData keeps repeated advertisements
        // coming in as RSSI and ServiceData changes, which deviceChanged turns into discoveries.
        filter << std::map<std::string, sdbus::Variant>{{"Transport", sdbus::Variant(std::string("le"))},
                                                        {"DuplicateData", sdbus::Variant(true)}};
        bus.call(proxy, filter, ignored);
        bus.call(proxy, proxy.createMethodCall(adapterInterface, "StartDiscovery"), ignored);
    } else {
        bus.call(proxy, proxy.createMethodCall(adapterInterface, "StopDiscovery"), ignored);
    }
}

std::optional<std::string> BluezCentral::peerOf(const std::string& path) const {
    auto address = mirror_->property<std::string>(path, deviceInterface, "Address");
    return address ? peerIdentifier(*address) : std::nullopt;
}

// Searches every mirrored object, keeping only devices whose Adapter is the current adapter. A
// peer with address "aa:bb:cc:dd:ee:ff" finds a device whose Address is "AA:BB:CC:DD:EE:FF".
std::optional<std::string> BluezCentral::devicePath(const std::string& peer) const {
    const auto address = addressOfPeer(peer);
    const auto adapter = mirror_ ? mirror_->adapterPath() : std::nullopt;
    if (!address || !adapter) {
        return std::nullopt;
    }
    for (const auto& [path, interfaces] : mirror_->objects()) {
        if (!interfaces.count(deviceInterface) ||
            mirror_->property<sdbus::ObjectPath>(path, deviceInterface, "Adapter") !=
                sdbus::ObjectPath(*adapter)) {
            continue;
        }
        auto own = mirror_->property<std::string>(path, deviceInterface, "Address");
        if (own && sameUuid(*own, *address)) { // the same rule: case doesn't matter
            return path;
        }
    }
    return std::nullopt;
}

bool BluezCentral::retrieve(const std::string& peer) {
    return devicePath(peer).has_value();
}

bool BluezCentral::isConnected(const std::string& peer) const {
    const auto path = devicePath(peer);
    return path && mirror_->property<bool>(*path, deviceInterface, "Connected").value_or(false);
}

void BluezCentral::connect(const std::string& peer) {
    const auto path = devicePath(peer);
    if (!path) {
        later([this, peer] { handlers_.failedToConnect(peer); });
        return;
    }
    // Recorded before the call, so a removal or a Connected change that arrives meanwhile is
    // reported as a disconnection.
    involved_[*path] = peer;
    // bluetoothd refuses a second Connect while one is under way; the first one's answer serves both.
    if (!connecting_.insert(*path).second) {
        // A duplicate is not answered by itself. The first call's reply reports for the peer
        // captured by that first call.
        return;
    }
    auto& device = proxy(*path);
    mirror_->bus().call(
        device, device.createMethodCall(deviceInterface, "Connect"),
        lifetime_.guard([this, peer, path = *path](sdbus::MethodReply&, const sdbus::Error* error) {
            connecting_.erase(path);
            // AlreadyConnected counts as a success.
            if (error && error->getName() != "org.bluez.Error.AlreadyConnected") {
                handlers_.failedToConnect(peer);
            } else {
                handlers_.connected(peer);
            }
        }));
}

void BluezCentral::discoverInbox(const std::string& peer) {
    const auto path = devicePath(peer);
    if (!path) {
        later([this, peer] { handlers_.inboxDiscovered(peer, false); });
        return;
    }
    involved_[*path] = peer;
    // If services are already resolved, the lookup is deferred so inboxDiscovered still arrives
    // asynchronously. Otherwise deviceChanged picks it up when ServicesResolved turns true.
    if (mirror_->property<bool>(*path, deviceInterface, "ServicesResolved").value_or(false)) {
        later([this, peer, path = *path] { lookForInbox(peer, path); });
    } else {
        awaitingServices_.insert(*path);
    }
}

// Takes the first service of this device whose UUID matches, then the first characteristic under
// that service whose UUID matches. Either search failing reports false, and inboxes_ is left
// unchanged.
void BluezCentral::lookForInbox(const std::string& peer, const std::string& device) {
    std::optional<std::string> service;
    for (const auto& [path, interfaces] : mirror_->objects()) {
        if (interfaces.count(gattServiceInterface) &&
            mirror_->property<sdbus::ObjectPath>(path, gattServiceInterface, "Device") ==
                sdbus::ObjectPath(device) &&
            sameUuid(mirror_->property<std::string>(path, gattServiceInterface, "UUID").value_or(""),
                     serviceUuid_)) {
            service = path;
            break;
        }
    }
    if (service) {
        for (const auto& [path, interfaces] : mirror_->objects()) {
            if (interfaces.count(gattCharacteristicInterface) &&
                mirror_->property<sdbus::ObjectPath>(path, gattCharacteristicInterface, "Service") ==
                    sdbus::ObjectPath(*service) &&
                sameUuid(
                    mirror_->property<std::string>(path, gattCharacteristicInterface, "UUID").value_or(""),
                    characteristicUuid_)) {
                inboxes_[peer] = path;
                handlers_.inboxDiscovered(peer, true);
                return;
            }
        }
    }
    handlers_.inboxDiscovered(peer, false);
}

// Needs an inbox from an earlier successful discovery. A missing one is answered with false,
// asynchronously.
void BluezCentral::write(const std::string& peer, const std::vector<std::uint8_t>& bytes,
                         std::function<void(bool written)> done) {
    auto inbox = inboxes_.find(peer);
    if (inbox == inboxes_.end()) {
        later([done] { done(false); });
        return;
    }
    auto& characteristic = proxy(inbox->second);
    auto call = characteristic.createMethodCall(gattCharacteristicInterface, "WriteValue");
    // The "request" type asks for a write with a response, so done(true) means bluetoothd reported
    // no error.
    call << bytes << std::map<std::string, sdbus::Variant>{{"type", sdbus::Variant(std::string("request"))}};
    mirror_->bus().call(
        characteristic, call,
        lifetime_.guard([done](sdbus::MethodReply&, const sdbus::Error* error) { done(error == nullptr); }));
}

void BluezCentral::mirrorChanged(const MirrorChange& change) {
    // Runs for every kind of change, before the change itself is handled.
    const AdapterState now = state();
    if (now != lastState_) {
        lastState_ = now;
        if (now != AdapterState::on) {
            scanning_ = false; // discovery ends with the adapter; the owner asks again on the next power-on
        }
        handlers_.stateChanged();
    }
    switch (change.kind) {
    case MirrorChange::Kind::reset: {
        // org.bluez went or came back: every connection we had is gone.
        auto involved = std::exchange(involved_, {});
        awaitingServices_.clear();
        connecting_.clear();
        inboxes_.clear();
        proxies_.clear();
        for (const auto& [path, peer] : involved) {
            handlers_.disconnected(peer);
        }
        break;
    }
    case MirrorChange::Kind::added:
        if (mentions(change.interfaces, deviceInterface)) {
            // A device that appears is treated as if ServiceData and RSSI had changed. While
            // scanning, it is reported at once.
            deviceChanged(change.path, {"ServiceData", "RSSI"}, true);
        }
        break;
    case MirrorChange::Kind::changed:
        if (mentions(change.interfaces, deviceInterface)) {
            deviceChanged(change.path, change.properties, false);
        }
        break;
    case MirrorChange::Kind::removed:
        if (mentions(change.interfaces, deviceInterface)) {
            // Only devices this object involved are cleaned up and reported.
            auto found = involved_.find(change.path);
            if (found != involved_.end()) {
                const std::string peer = found->second;
                involved_.erase(found);
                awaitingServices_.erase(change.path);
                inboxes_.erase(peer);
                proxies_.erase(change.path);
                connecting_.erase(change.path);
                handlers_.disconnected(peer);
            }
        }
        break;
    }
}

void BluezCentral::deviceChanged(const std::string& path, const std::vector<std::string>& properties,
                                 bool added) {
    // A discovery needs both a peer identifier and an RSSI, while ServiceData is optional. If
    // several entries match the service UUID, the last one wins.
    if (scanning_ && (mentions(properties, "ServiceData") || mentions(properties, "RSSI"))) {
        const auto peer = peerOf(path);
        const auto rssi = mirror_->property<std::int16_t>(path, deviceInterface, "RSSI");
        if (peer && rssi) {
            std::optional<std::vector<std::uint8_t>> data;
            if (auto serviceData = mirror_->property<ServiceData>(path, deviceInterface, "ServiceData")) {
                for (const auto& [uuid, value] : *serviceData) {
                    if (sameUuid(uuid, serviceUuid_)) {
                        data = value;
                    }
                }
            }
            handlers_.discovered(*peer, data, *rssi);
        }
    }
    // Newly added devices stop here: only property changes drive connection and service progress.
    if (added) {
        return;
    }
    auto involved = involved_.find(path);
    if (involved == involved_.end()) {
        return;
    }
    const std::string peer = involved->second;
    // On a disconnect, the proxy and the connecting_ entry stay. Only the per-peer progress is
    // dropped before the handler is told.
    if (mentions(properties, "Connected") &&
        !mirror_->property<bool>(path, deviceInterface, "Connected").value_or(false)) {
        involved_.erase(involved);
        awaitingServices_.erase(path);
        inboxes_.erase(peer);
        handlers_.disconnected(peer);
        return;
    }
    // The lookup runs only for a discoverInbox that is waiting, and runs synchronously within this
    // change.
    if (mentions(properties, "ServicesResolved") && awaitingServices_.count(path) &&
        mirror_->property<bool>(path, deviceInterface, "ServicesResolved").value_or(false)) {
        awaitingServices_.erase(path);
        lookForInbox(peer, path);
    }
}

} // namespace tovi::bluetooth
