/*
 * Drives NetworkManager over D-Bus through sdbus-c++ proxies. connect() opens the bus connection
 * and the manager proxy once, and findDevice() picks and stores the Wi-Fi device proxy that
 * scanFinds, associate and disassociate use. Each wait for the service goes through waitUntil,
 * which re-reads a property until a deadline taken from clock_, pausing on the connection's
 * descriptor and serving pending messages between reads. Service errors become WifiError texts of
 * this file's own, or plain false or empty results.
 */
#include "Platform/Wifi/NetworkManagerWifi.hpp"

#include "Platform/Process/Utf8Text.hpp"

#include <algorithm>
#include <map>
#include <poll.h>
#include <sdbus-c++/Error.h>
#include <sdbus-c++/Types.h>
#include <vector>

namespace tovi::wifi {

namespace {
constexpr const char* service = "org.freedesktop.NetworkManager";
constexpr const char* managerPath = "/org/freedesktop/NetworkManager";
constexpr const char* managerInterface = "org.freedesktop.NetworkManager";
constexpr const char* deviceInterface = "org.freedesktop.NetworkManager.Device";
constexpr const char* wirelessInterface = "org.freedesktop.NetworkManager.Device.Wireless";
constexpr const char* accessPointInterface = "org.freedesktop.NetworkManager.AccessPoint";
constexpr const char* activeInterface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
constexpr std::uint32_t wifiDeviceType = 2;
// Values of the active connection's State property that end the wait in associate.
constexpr std::uint32_t activated = 2;
constexpr std::uint32_t deactivated = 4;
// A bound on what the service may list, so that an answer can't make us ask about without end.
constexpr std::size_t maximumListed = 1024;
// A quiet service is looked at again this often while a wait lasts; any of its signals wakes the wait sooner.
constexpr std::chrono::milliseconds lookAgain{200};

using Settings = std::map<std::string, std::map<std::string, sdbus::Variant>>;

// NetworkManager's device state reasons, as its own tools word them, for the ones a join meets.
std::string reasonText(std::uint32_t reason) {
    switch (reason) {
    case 7:
        return "Secrets were required, but not provided";
    case 8:
        return "802.1X supplicant disconnected";
    case 9:
        return "802.1X supplicant configuration failed";
    case 10:
        return "802.1X supplicant failed";
    case 11:
        return "802.1X supplicant took too long to authenticate";
    case 53:
        return "The Wi-Fi network could not be found";
    default:
        // Any other code is shown by number, e.g. 12 gives "Activation failed (reason 12)".
        return "Activation failed (reason " + std::to_string(reason) + ")";
    }
}

template <typename T>
T get(sdbus::IProxy& proxy, const char* interfaceName, const char* name, std::chrono::milliseconds limit) {
    sdbus::Variant value;
    proxy.callMethod("Get")
        .onInterface(propertiesInterface)
        .withTimeout(limit)
        .withArguments(interfaceName, name)
        .storeResultsTo(value);
    return value.get<T>();
}

// A network interface's name as Linux gives them: 1 to 15 printable ASCII characters, none of them a blank,
// "/" or ":".
bool isInterfaceName(std::string_view name) {
    // e.g. "wlan0" passes, while "wl an0", an empty name or a 16-character one fails.
    return !name.empty() && name.size() <= 15 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return c > ' ' && c < 0x7f && c != '/' && c != ':';
    });
}

// A refusal told by its error's name and a description of ours: NetworkManager's own message is never
// shown, since it may quote (in any form) what it was given.
WifiError refusal(const sdbus::Error& error, const std::string& description) {
    return WifiError(description + " (" + process::readable(error.getName(), 256) + ")");
}

// The real Pause: one poll whose result is not looked at, since waitUntil reads the property again
// either way.
void pollDescriptor(int descriptor, short events, std::chrono::milliseconds most) {
    pollfd entry{descriptor, events, 0};
    ::poll(&entry, 1, static_cast<int>(most.count()));
}
} // namespace

NetworkManagerWifi::NetworkManagerWifi(Limits limits)
    : NetworkManagerWifi(limits, {}, dispatch::MonotonicClock::shared(), pollDescriptor) {}

NetworkManagerWifi::NetworkManagerWifi(Limits limits, std::string address, const dispatch::Clock& clock,
                                       Pause pause)
    : limits_(limits), address_(std::move(address)), clock_(clock), pause_(std::move(pause)) {}

NetworkManagerWifi::~NetworkManagerWifi() = default;

// Connects once; later calls return true while the connection exists. On an sdbus error the
// half-made connection is dropped, so the next call tries again.
bool NetworkManagerWifi::connect() {
    if (connection_) {
        return true;
    }
    try {
        connection_ = address_.empty() ? sdbus::createSystemBusConnection()
                                       : sdbus::createSessionBusConnectionWithAddress(address_);
        manager_ = sdbus::createProxy(*connection_, service, managerPath);
        // Any signal of the service wakes a wait, which then looks again.
        wake_ = connection_->addMatch("type='signal',sender='org.freedesktop.NetworkManager'",
                                      [](sdbus::Message&) {});
        return true;
    } catch (const sdbus::Error&) {
        connection_.reset();
        return false;
    }
}

// Asks for all devices each time and keeps the first Wi-Fi one whose interface name passes
// isInterfaceName; on no match or any error device_ is cleared, so later calls see no device.
std::optional<std::string> NetworkManagerWifi::findDevice() {
    if (!connect()) {
        return std::nullopt;
    }
    try {
        std::vector<sdbus::ObjectPath> devices;
        manager_->callMethod("GetDevices")
            .onInterface(managerInterface)
            .withTimeout(limits_.call)
            .storeResultsTo(devices);
        // e.g. 5000 paths are cut to the first 1024 before any is asked about.
        devices.resize(std::min(devices.size(), maximumListed));
        for (const auto& path : devices) {
            auto device = sdbus::createProxy(*connection_, service, path);
            if (get<std::uint32_t>(*device, deviceInterface, "DeviceType", limits_.call) != wifiDeviceType) {
                continue;
            }
            auto name = get<std::string>(*device, deviceInterface, "Interface", limits_.call);
            if (!isInterfaceName(name)) {
                continue; // it would go into a reply line as it is
            }
            device_ = std::move(device);
            devicePath_ = path;
            return name;
        }
    } catch (const sdbus::Error&) {
    }
    device_.reset();
    return std::nullopt;
}

std::optional<std::string> NetworkManagerWifi::interfaceName() {
    return findDevice();
}

bool NetworkManagerWifi::isPoweredOn() {
    try {
        return get<bool>(*manager_, managerInterface, "WirelessEnabled", limits_.call);
    } catch (const sdbus::Error&) {
        return false;
    }
}

// Sets WirelessEnabled, then waits for it to read true within limits_.powerOn; a stop also ends
// the wait and gives the same error.
void NetworkManagerWifi::powerOn(std::stop_token stop) {
    try {
        manager_->callMethod("Set")
            .onInterface(propertiesInterface)
            .withTimeout(limits_.call)
            .withArguments(managerInterface, "WirelessEnabled", sdbus::Variant(true));
    } catch (const sdbus::Error& error) {
        throw refusal(error, "NetworkManager did not switch Wi-Fi on");
    }
    // The radio comes up a little after the switch.
    if (!waitUntil([&] { return isPoweredOn(); }, limits_.powerOn, stop)) {
        throw WifiError("Wi-Fi did not switch on");
    }
}

// Notes LastScan, asks for a scan of just this SSID, waits until LastScan changes, then compares
// each listed access point's Ssid with the name's bytes. The wait's outcome is not checked, so a
// scan that did not finish in time still looks at the current list.
bool NetworkManagerWifi::scanFinds(const std::string& name, std::stop_token stop) {
    if (!device_) {
        return false;
    }
    const std::vector<std::uint8_t> ssid(name.begin(), name.end());
    try {
        const auto before = get<std::int64_t>(*device_, wirelessInterface, "LastScan", limits_.call);
        std::map<std::string, sdbus::Variant> options{{"ssids", sdbus::Variant(std::vector{ssid})}};
        device_->callMethod("RequestScan")
            .onInterface(wirelessInterface)
            .withTimeout(limits_.call)
            .withArguments(options);
        waitUntil(
            [&] {
                return get<std::int64_t>(*device_, wirelessInterface, "LastScan", limits_.call) != before;
            },
            limits_.scan, stop);
        std::vector<sdbus::ObjectPath> points;
        device_->callMethod("GetAllAccessPoints")
            .onInterface(wirelessInterface)
            .withTimeout(limits_.call)
            .storeResultsTo(points);
        points.resize(std::min(points.size(), maximumListed));
        for (const auto& path : points) {
            auto point = sdbus::createProxy(*connection_, service, path);
            if (get<std::vector<std::uint8_t>>(*point, accessPointInterface, "Ssid", limits_.call) == ssid) {
                return true;
            }
        }
    } catch (const sdbus::Error&) {
        // A scan that fails finds nothing.
    }
    return false;
}

void NetworkManagerWifi::associate(const std::string& name, const std::string& password, bool hidden,
                                   std::stop_token stop) {
    if (!device_) {
        throw WifiError("No Wi-Fi device");
    }
    if (stop.stop_requested()) {
        throw WifiError("The join was given up");
    }
    // The settings make an unsaved WPA-PSK profile named after the network that never connects by
    // itself.
    const std::vector<std::uint8_t> ssid(name.begin(), name.end());
    Settings settings{
        {"connection",
         {{"id", sdbus::Variant(name)},
          {"type", sdbus::Variant(std::string("802-11-wireless"))},
          {"autoconnect", sdbus::Variant(false)}}},
        {"802-11-wireless",
         {{"ssid", sdbus::Variant(ssid)},
          {"mode", sdbus::Variant(std::string("infrastructure"))},
          {"hidden", sdbus::Variant(hidden)}}},
        {"802-11-wireless-security",
         {{"key-mgmt", sdbus::Variant(std::string("wpa-psk"))}, {"psk", sdbus::Variant(password)}}},
    };
    std::map<std::string, sdbus::Variant> options{{"persist", sdbus::Variant(std::string("volatile"))}};
    sdbus::ObjectPath connectionPath, activePath;
    std::map<std::string, sdbus::Variant> result;
    try {
        manager_->callMethod("AddAndActivateConnection2")
            .onInterface(managerInterface)
            .withTimeout(limits_.call)
            .withArguments(settings, sdbus::ObjectPath(devicePath_), sdbus::ObjectPath("/"), options)
            .storeResultsTo(connectionPath, activePath, result);
    } catch (const sdbus::Error& error) {
        throw refusal(error, "NetworkManager refused the connection");
    }

    auto active = sdbus::createProxy(*connection_, service, activePath);
    std::uint32_t state = 0;
    // Ends early on either final state or a stop; state keeps the last value read, which the steps
    // below branch on.
    const bool settled = waitUntil(
        [&] {
            try {
                state = get<std::uint32_t>(*active, activeInterface, "State", limits_.call);
            } catch (const sdbus::Error&) {
                state = deactivated; // the active connection is gone: it failed
            }
            return state == activated || state == deactivated;
        },
        limits_.activate, stop);
    // Success needs all three: the wait ended on its own, the last state was activated, and no
    // stop came meanwhile.
    if (settled && state == activated && !stop.stop_requested()) {
        return;
    }
    // Timed out or stopped in a non-final state, or stopped after activation: the active
    // connection is deactivated before throwing.
    if (state != deactivated) {
        // Given up on: it must not come up later behind our "failed".
        try {
            manager_->callMethod("DeactivateConnection")
                .onInterface(managerInterface)
                .withTimeout(limits_.call)
                .withArguments(activePath);
        } catch (const sdbus::Error&) {
        }
        throw WifiError(stop.stop_requested() ? "The join was given up"
                                              : "The connection took too long to come up");
    }
    // For a deactivated connection the reason is the second member of the device's StateReason; if
    // it can't be read, reason 0 gives the "reason 0" text.
    std::uint32_t reason = 0;
    try {
        reason = std::get<1>(get<sdbus::Struct<std::uint32_t, std::uint32_t>>(*device_, deviceInterface,
                                                                              "StateReason", limits_.call));
    } catch (const sdbus::Error&) {
    }
    throw WifiError(reasonText(reason));
}

void NetworkManagerWifi::disassociate() {
    // Looks the device up again first, so it works even when no earlier call found one; no device
    // means nothing to do.
    if (!findDevice()) {
        return;
    }
    try {
        device_->callMethod("Disconnect").onInterface(deviceInterface).withTimeout(limits_.call);
    } catch (const sdbus::Error&) {
        // Not connected: nothing to drop.
    }
}

// Checks done first, so a condition already true returns without pausing; then the stop, then the
// deadline. Each pause lasts the time left rounded up to whole milliseconds, capped at lookAgain:
// with 350 ms left it waits 200 ms, then at most 150 ms.
bool NetworkManagerWifi::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit,
                                   const std::stop_token& stop) {
    // The deadline is in the clock's nanoseconds: a 10 s limit adds 10,000,000,000.
    const std::int64_t deadline = clock_.now() + std::chrono::nanoseconds(limit).count();
    for (;;) {
        if (done()) {
            return true;
        }
        if (stop.stop_requested()) {
            return false;
        }
        const std::chrono::nanoseconds left(deadline - clock_.now());
        if (left.count() <= 0) {
            return false;
        }
        const auto poll = connection_->getEventLoopPollData();
        pause_(poll.fd, poll.events, std::min(std::chrono::ceil<std::chrono::milliseconds>(left), lookAgain));
        try {
            // Handles every queued message so the descriptor is not left readable, which would
            // make the next pause return at once; errors are ignored since done reads again.
            while (connection_->processPendingRequest()) {
            }
        } catch (const sdbus::Error&) {
        }
    }
}

} // namespace tovi::wifi
