/*
 * Puts the hands-free role and the paired-device list on bluetoothd over D-Bus. BluezHandsFreeRole
 * exports a Profile1 object and registers it through ProfileManager1 on the first hold(), and
 * again whenever org.bluez gets a new owner. It tracks the registration as notHeld, asking or
 * held, with an attempt counter that makes answers to superseded registrations stale. Devices made
 * by makeDevice() enter devices_ by address, so NewConnection and RequestDisconnection, which name
 * an object path, reach the right RfcommHandsFreeDevice through that path's Address property.
 * BluezBluetoothDevices reads the paired devices from the BluezMirror and forwards Connect and
 * Disconnect to each device's object.
 */
#include "ToviHandsFree/BluezHandsFree.hpp"

#include "Platform/Bluetooth/BluezOwner.hpp"
#include "ToviHandsFree/BluezErrors.hpp"
#include "ToviHandsFree/RfcommHandsFreeDevice.hpp"

#include <algorithm>
#include <cerrno>
#include <sdbus-c++/Error.h>
#include <sdbus-c++/Message.h>

namespace tovi::handsfree {

namespace {

constexpr const char* profileInterface = "org.bluez.Profile1";
constexpr const char* profileManagerInterface = "org.bluez.ProfileManager1";

// Each UUID is lowercased before comparing, so one written in capitals still matches
// audioGatewayUuid; the lambda takes the UUID by value so it lowercases its own copy.
bool isAudioGateway(const std::vector<std::string>& uuids) {
    return std::any_of(uuids.begin(), uuids.end(), [](std::string uuid) {
        std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return uuid == audioGatewayUuid;
    });
}

// The device of `address` among the mirror's objects.
std::optional<std::string> devicePath(const bluetooth::BluezMirror& mirror, const std::string& address) {
    // Walks every mirrored object and returns the first whose Device1 Address equals `address`; an
    // object without that property gives an empty optional, which never equals an address.
    for (const auto& [path, interfaces] : mirror.objects()) {
        if (mirror.property<std::string>(path, bluetooth::deviceInterface, "Address") == address) {
            return path;
        }
    }
    return std::nullopt;
}

// Makes a proxy for `path` on first use and keeps it in `proxies`, so later calls to the same
// device reuse it; operator[] leaves an empty slot that the next lines fill.
sdbus::IProxy& proxyFor(std::map<std::string, std::unique_ptr<sdbus::IProxy>>& proxies,
                        dbus::BusConnection& bus, const std::string& path) {
    auto& proxy = proxies[path];
    if (!proxy) {
        proxy = sdbus::createProxy(bus.connection(), bluetooth::bluezService, path);
    }
    return *proxy;
}

} // namespace

// A device that tells the role when it goes, so that a later NewConnection finds no stale device.
class BluezHandsFreeRole::Device final : public HandsFreeDevice {
public:
    // Enters the inner device in the role's devices_ under its address; makeDevice refuses an
    // address already there, so this never replaces another live device.
    Device(BluezHandsFreeRole& role, const std::string& address,
           std::unique_ptr<RfcommHandsFreeDevice> device)
        : role_(role), roleAlive_(role.lifetime_.token()), address_(address), device_(std::move(device)) {
        role_.devices_[address_] = device_.get();
    }
    // The entry is removed only while the role still exists, checked through the lifetime token,
    // since a Device may outlive the role that made it.
    ~Device() override {
        if (roleAlive_) {
            role_.devices_.erase(address_);
        }
    }
    // Each call forwards to the RFCOMM device unchanged; the wrapper only adds the registry entry
    // and its removal.
    void connect() override { device_->connect(); }
    void disconnect() override { device_->disconnect(); }
    void acceptCall() override { device_->acceptCall(); }
    void endCall() override { device_->endCall(); }
    void transferAudioToComputer() override { device_->transferAudioToComputer(); }
    void transferAudioToPhone() override { device_->transferAudioToPhone(); }
    bool isConnected() const override { return device_->isConnected(); }
    bool hasAudio() const override { return device_->hasAudio(); }
    std::optional<std::string> address() const override { return device_->address(); }

private:
    BluezHandsFreeRole& role_;
    dispatch::LifetimeGuard::Token roleAlive_;
    std::string address_;
    std::unique_ptr<RfcommHandsFreeDevice> device_;
};

// manager_ targets /org/bluez, where RegisterProfile is called; ownerWatch_ reports each change of
// org.bluez's owner to ownerChanged for as long as the slot lives.
BluezHandsFreeRole::BluezHandsFreeRole(bluetooth::BluezMirror& mirror, const dispatch::Clock& clock)
    : mirror_(mirror), clock_(clock),
      manager_(sdbus::createProxy(mirror.bus().connection(), bluetooth::bluezService, "/org/bluez")),
      ownerWatch_(bluetooth::watchBluezOwner(mirror.bus().connection(),
                                             [this](bool owned) { ownerChanged(owned); })) {}

BluezHandsFreeRole::~BluezHandsFreeRole() = default;

void BluezHandsFreeRole::hold(std::function<void(bool held)> answer) {
    wanted_ = true;
    // A new registration starts only from notHeld and once retryInterval has passed since the last
    // attempt, the clock difference counted as nanoseconds: with a one-second interval, a hold 0.4
    // s after a failed attempt (400000000 < 1000000000) is answered false without asking
    // bluetoothd.
    if (holding_ == Holding::notHeld &&
        (!lastAttempt_ || clock_.now() - *lastAttempt_ >= std::chrono::nanoseconds(retryInterval).count())) {
        take();
    }
    // While a registration is pending the answer waits for registered() or ownerChanged();
    // otherwise it is posted to the bus queue, so the caller is never answered from inside hold().
    if (holding_ == Holding::asking) {
        waiting_.push_back(std::move(answer));
        return;
    }
    mirror_.bus().queue().async(
        [answer = std::move(answer), held = holding_ == Holding::held] { answer(held); });
}

// Called only by take() while profile_ is empty, and profile_ is kept afterwards, so registrations
// after an owner change reuse the same exported object.
void BluezHandsFreeRole::exportProfile() {
    profile_ = sdbus::createObject(mirror_.bus().connection(), profilePath);
    profile_->registerMethod("NewConnection")
        .onInterface(profileInterface)
        .implementedAs([this](const sdbus::ObjectPath& device, sdbus::UnixFd descriptor,
                              const std::map<std::string, sdbus::Variant>&) {
            newConnection(device, std::move(descriptor));
        });
    profile_->registerMethod("RequestDisconnection")
        .onInterface(profileInterface)
        .implementedAs([this](const sdbus::ObjectPath& device) { requestDisconnection(device); });
    // bluetoothd gives the profile up (it is ending, or dropped it): the next question takes it again.
    profile_->registerMethod("Release").onInterface(profileInterface).implementedAs([this] {
        // Only a held profile is dropped: a Release arriving while a registration is pending
        // leaves that attempt's answer to decide.
        if (holding_ == Holding::held) {
            holding_ = Holding::notHeld;
        }
    });
    profile_->finishRegistration();
}

// Each call bumps attempt_ and keeps its number, so only the reply to the latest RegisterProfile
// changes holding_; the reply is guarded by lifetime_ and never reaches a destroyed role.
void BluezHandsFreeRole::take() {
    holding_ = Holding::asking;
    lastAttempt_ = clock_.now();
    const std::uint64_t attempt = ++attempt_;
    try {
        if (!profile_) {
            exportProfile();
        }
        const std::map<std::string, sdbus::Variant> options{
            {"Name", sdbus::Variant(std::string("Tovi hands-free"))},
            {"Version", sdbus::Variant(std::uint16_t{0x0107})},
            // Echo cancelling and noise reduction, three-way calling.
            {"Features", sdbus::Variant(std::uint16_t{0x0003})},
        };
        auto call = manager_->createMethodCall(profileManagerInterface, "RegisterProfile");
        call << sdbus::ObjectPath(profilePath) << std::string(handsFreeUuid) << options;
        mirror_.bus().call(
            *manager_, call, lifetime_.guard([this, attempt](sdbus::MethodReply&, const sdbus::Error* error) {
                // Registered already (an earlier answer was lost): held all the same.
                registered(attempt, error == nullptr || error->getName() == "org.bluez.Error.AlreadyExists");
            }));
    } catch (const sdbus::Error&) {
        // A failure thrown while sending is still answered through the queue: hold() pushes its
        // answer into waiting_ only after take() returns, and a synchronous registered() would
        // have emptied waiting_ before that answer arrived.
        mirror_.bus().queue().async(lifetime_.guard([this, attempt] { registered(attempt, false); }));
    }
}

void BluezHandsFreeRole::registered(std::uint64_t attempt, bool held) {
    if (attempt != attempt_) {
        return; // bluetoothd started again meanwhile, and is asked again
    }
    holding_ = held ? Holding::held : Holding::notHeld;
    // std::exchange empties waiting_ before any answer runs, so an answer that calls hold() again
    // fills a fresh list instead of the one being walked.
    for (auto& answer : std::exchange(waiting_, {})) {
        answer(held);
    }
}

// On a new owner with the role wanted, take() registers again and its new attempt number makes any
// reply still due from the old owner stale, while waiting answers stay for the new reply.
// Otherwise (no owner, or not yet wanted) pending attempts become stale and every waiting answer
// gets false.
void BluezHandsFreeRole::ownerChanged(bool owned) {
    // What the old owner had registered went with it.
    if (owned && wanted_) {
        take();
        return;
    }
    ++attempt_;
    holding_ = Holding::notHeld;
    for (auto& answer : std::exchange(waiting_, {})) {
        answer(false);
    }
}

std::unique_ptr<HandsFreeDevice> BluezHandsFreeRole::makeDevice(const std::string& address,
                                                                HandsFreeDevice::Events events) {
    // No device is made while the profile isn't held, nor a second one for an address that already
    // has one; both give nullptr.
    if (holding_ != Holding::held || devices_.contains(address)) {
        return nullptr;
    }
    // The RFCOMM device calls this to start its connection, and `refused` gets a negative errno on
    // failure; success is not reported here, since the socket arrives later through NewConnection.
    auto connectProfile = [this, address, alive = lifetime_.token()](std::function<void(int)> refused) {
        // A phone stays paired while the adapter is off; connecting to it then fails the same way whatever
        // bluetoothd would answer.
        if (mirror_.state() != bluetooth::AdapterState::on) {
            mirror_.bus().queue().async([refused] { refused(-ENETDOWN); });
            return;
        }
        const auto path = devicePath(mirror_, address);
        if (!path) {
            mirror_.bus().queue().async([refused] { refused(-ENODEV); });
            return;
        }
        auto& proxy = proxyFor(proxies_, mirror_.bus(), *path);
        auto call = proxy.createMethodCall(bluetooth::deviceInterface, "ConnectProfile");
        call << std::string(audioGatewayUuid);
        // The reply is only checked for an error, mapped by statusOfError, and ignored once the
        // role is gone; the lambda holds `refused` and the token, not the role.
        mirror_.bus().call(proxy, call, [refused, alive](sdbus::MethodReply&, const sdbus::Error* error) {
            if (error != nullptr && alive) {
                refused(statusOfError(error->getName()));
            }
        });
    };
    return std::make_unique<Device>(*this, address,
                                    std::make_unique<RfcommHandsFreeDevice>(mirror_.bus().queue(), address,
                                                                            std::move(events),
                                                                            std::move(connectProfile)));
}

std::optional<int> BluezHandsFreeRole::callAudioDevice(const std::string& address) {
    const auto found = devices_.find(address);
    // A negative descriptor means the device has no audio connection yet, so both that and an
    // unknown address give nothing.
    if (found == devices_.end() || found->second->audioDescriptor() < 0) {
        return std::nullopt;
    }
    return found->second->audioDescriptor();
}

// Maps bluetoothd's object path to a made device through the mirrored Address; a path the mirror
// doesn't know, or an address without a device, gives nullptr.
RfcommHandsFreeDevice* BluezHandsFreeRole::deviceAt(const std::string& path) {
    const auto address = mirror_.property<std::string>(path, bluetooth::deviceInterface, "Address");
    if (!address) {
        return nullptr;
    }
    const auto found = devices_.find(*address);
    return found == devices_.end() ? nullptr : found->second;
}

void BluezHandsFreeRole::newConnection(const sdbus::ObjectPath& device, sdbus::UnixFd descriptor) {
    RfcommHandsFreeDevice* target = deviceAt(device);
    // A connection nobody asked for (the phone connecting on its own) is refused: connecting is the main
    // application's choice.
    if (target == nullptr || !target->attach(descriptor.get())) {
        // Throwing from the handler sends bluetoothd this D-Bus error as the method's reply, and
        // descriptor, still owning the socket, closes it when it goes.
        throw sdbus::Error("org.bluez.Error.Rejected", "No hands-free connection was asked for");
    }
    descriptor.release(); // the device owns it now
}

void BluezHandsFreeRole::requestDisconnection(const sdbus::ObjectPath& device) {
    // A disconnection request for a device not made here is ignored.
    if (RfcommHandsFreeDevice* target = deviceAt(device)) {
        target->release();
    }
}

BluezBluetoothDevices::BluezBluetoothDevices(bluetooth::BluezMirror& mirror)
    : mirror_(mirror), observation_(mirror.observe([this](const bluetooth::MirrorChange& change) {
          // Answers queued by paired() while the adapter state was unknown are all sent, with one
          // shared list, on the first change after the state is known.
          if (mirror_.state() != bluetooth::AdapterState::unknown && !waiting_.empty()) {
              const auto now = list();
              for (auto& answer : std::exchange(waiting_, {})) {
                  answer(now);
              }
          }
          // changed_ fires only for a property change whose first interface is Device1, whose
          // changed properties include Connected, on a device the mirror shows as paired.
          if (changed_ && change.kind == bluetooth::MirrorChange::Kind::changed &&
              !change.interfaces.empty() && change.interfaces.front() == bluetooth::deviceInterface &&
              std::find(change.properties.begin(), change.properties.end(), "Connected") !=
                  change.properties.end() &&
              mirror_.property<bool>(change.path, bluetooth::deviceInterface, "Paired").value_or(false)) {
              changed_();
          }
      })) {}

// Ends the mirror's callbacks, which capture this object.
BluezBluetoothDevices::~BluezBluetoothDevices() {
    mirror_.forget(observation_);
}

PairedList BluezBluetoothDevices::list() const {
    const auto state = mirror_.state();
    // With Bluetooth not allowed the list is empty whatever the mirror holds.
    if (state == bluetooth::AdapterState::notAllowed) {
        return {PairedList::Status::notAllowed, {}};
    }
    // bluetoothd keeps the paired devices while the adapter is off.
    PairedList list{state == bluetooth::AdapterState::on ? PairedList::Status::on : PairedList::Status::off,
                    {}};
    for (const auto& [path, interfaces] : mirror_.objects()) {
        const auto address = mirror_.property<std::string>(path, bluetooth::deviceInterface, "Address");
        // Objects without a Device1 Address, and devices not paired, are skipped.
        if (!address || !mirror_.property<bool>(path, bluetooth::deviceInterface, "Paired").value_or(false)) {
            continue;
        }
        BluetoothDevice device;
        device.address = *address;
        device.name = mirror_.property<std::string>(path, bluetooth::deviceInterface, "Name");
        device.deviceClass = mirror_.property<std::uint32_t>(path, bluetooth::deviceInterface, "Class");
        device.connected =
            mirror_.property<bool>(path, bluetooth::deviceInterface, "Connected").value_or(false);
        device.audioGateway = isAudioGateway(
            mirror_.property<std::vector<std::string>>(path, bluetooth::deviceInterface, "UUIDs")
                .value_or(std::vector<std::string>{}));
        // battery stays unset for a device without a Battery1 Percentage.
        if (const auto percent =
                mirror_.property<std::uint8_t>(path, bluetooth::batteryInterface, "Percentage")) {
            device.battery = *percent;
        }
        list.devices.push_back(std::move(device));
    }
    return list;
}

void BluezBluetoothDevices::paired(std::function<void(PairedList list)> answer) {
    if (mirror_.state() == bluetooth::AdapterState::unknown) {
        waiting_.push_back(std::move(answer)); // the mirror's first answer brings it
        return;
    }
    // The list is taken when paired() is called but answered later on the bus queue.
    mirror_.bus().queue().async([answer = std::move(answer), now = list()] { answer(now); });
}

void BluezBluetoothDevices::call(const std::string& address, const char* method,
                                 std::function<void(bool done)> answer) {
    const auto path = devicePath(mirror_, address);
    if (!path) {
        // An address the mirror doesn't show is answered false without calling bluetoothd.
        mirror_.bus().queue().async([answer = std::move(answer)] { answer(false); });
        return;
    }
    auto& proxy = proxyFor(proxies_, mirror_.bus(), *path);
    auto message = proxy.createMethodCall(bluetooth::deviceInterface, method);
    // The reply is guarded by lifetime_, so `answer` is never called after this object goes; done
    // means bluetoothd returned no error.
    mirror_.bus().call(
        proxy, message,
        lifetime_.guard([answer = std::move(answer)](sdbus::MethodReply&, const sdbus::Error* error) {
            answer(error == nullptr);
        }));
}

void BluezBluetoothDevices::connect(const std::string& address, std::function<void(bool done)> answer) {
    call(address, "Connect", std::move(answer));
}

void BluezBluetoothDevices::disconnect(const std::string& address, std::function<void(bool done)> answer) {
    call(address, "Disconnect", std::move(answer));
}

void BluezBluetoothDevices::watchConnections(std::function<void()> changed) {
    // One watcher is kept: a later call replaces the earlier one.
    changed_ = std::move(changed);
}

} // namespace tovi::handsfree
