/*
 * Answers the paired-device commands with JSON lines built from the paired list of
 * BluetoothDevices. A "bluetooth-list" command, a connect or a disconnect takes a Replies place
 * when it runs, and the asynchronous answer of `devices` fills that place later. A connection's
 * result, and every list sent after a device's change, go out as events instead. The first list
 * whose status is on starts watching connections, once for the object's life, and each reported
 * change sends a fresh list. Callbacks into this object are wrapped by lifetime_.
 */
#include "ToviHandsFree/PairedDevices.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace tovi::handsfree {

namespace {

constexpr std::uint32_t majorPeripheral = 5;
constexpr std::uint32_t majorAudioVideo = 4;

const char* statusText(PairedList::Status status) {
    switch (status) {
    case PairedList::Status::on:
        return "on";
    case PairedList::Status::off:
        return "off";
    case PairedList::Status::notAllowed:
        return "not-allowed";
    }
    // Reached only by a value outside the enum's three cases.
    return "off";
}

} // namespace

PairedDevices::PairedDevices(BluetoothDevices& devices, Replies& replies)
    : devices_(devices), replies_(replies) {}

std::string PairedDevices::kind(std::optional<std::uint32_t> deviceClass) {
    if (!deviceClass) {
        return "other";
    }
    // The major class is bits 8–12 and the minor bits 2–7 of the class of device. For example,
    // 0x240404 gives major 4 and minor 1, so "headphones", and 0x002540 gives major 5 and minor
    // 0x10, so "keyboard".
    const std::uint32_t major = (*deviceClass >> 8) & 0x1f;
    const std::uint32_t minor = (*deviceClass >> 2) & 0x3f;
    if (major == majorPeripheral) {
        // For a peripheral only the minor's top two bits count: 0x20 alone is "mouse", 0x10 or
        // both bits is "keyboard", and neither is "other".
        switch (minor & 0x30) {
        case 0x20:
            return "mouse";
        case 0x10:
        case 0x30:
            return "keyboard";
        default:
            return "other";
        }
    }
    if (major == majorAudioVideo) {
        // Every other audio/video minor, 0 included, is "headphones".
        return minor == 5 || minor == 7 || minor == 8 || minor == 10 ? "speaker" : "headphones";
    }
    return "other";
}

std::string PairedDevices::json(const PairedList& list) {
    nlohmann::json devices = nlohmann::json::array();
    // Any status but on lists no devices, whatever the list holds.
    if (list.status == PairedList::Status::on) {
        for (const auto& device : list.devices) {
            nlohmann::json entry = {
                {"address", device.address},
                {"name", device.name.value_or(device.address)},
                {"kind", kind(device.deviceClass)},
                {"connected", device.connected},
            };
            // A battery level of 0 is left out, just as a missing one is.
            if (device.battery && *device.battery != 0) {
                entry["battery"] = *device.battery;
            }
            devices.push_back(std::move(entry));
        }
    }
    // Names come from other devices and need not be valid UTF-8: such bytes become U+FFFD rather than
    // costing the whole line.
    return nlohmann::json{{"status", statusText(list.status)}, {"devices", std::move(devices)}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void PairedDevices::list() {
    // The place's fallback is the line of a default-constructed list, which is written if the end
    // of input stops waiting for bluetoothd.
    list(replies_.reserve("bluetooth " + json(PairedList{})));
}

void PairedDevices::list(std::optional<Replies::Place> place) {
    devices_.paired(lifetime_.guard([this, place = std::move(place)](const PairedList& paired) {
        // watching_ makes the subscription happen once, and a list that is not on never starts it.
        if (paired.status == PairedList::Status::on && !watching_) {
            watching_ = true;
            devices_.watchConnections(lifetime_.guard([this] { list(std::nullopt); }));
        }
        if (place) {
            place->say("bluetooth " + json(paired));
        } else {
            replies_.say("bluetooth " + json(paired));
        }
    }));
}

void PairedDevices::withDevice(const std::string& address, std::function<void(bool found)> then) {
    // Not found when the list is not on, even for an address that is paired.
    devices_.paired(lifetime_.guard([address, then = std::move(then)](const PairedList& paired) {
        then(paired.status == PairedList::Status::on &&
             std::any_of(paired.devices.begin(), paired.devices.end(),
                         [&address](const BluetoothDevice& device) { return device.address == address; }));
    }));
}

void PairedDevices::connect(const std::string& address) {
    change(address, true);
}

void PairedDevices::disconnect(const std::string& address) {
    change(address, false);
}

// An address of no paired device is refused in the command's place. A disconnection's result is its place's
// line too; a connection's result comes when the connection is made or fails, with a list after it (a
// disconnection's list comes from the device's own change).
void PairedDevices::change(const std::string& address, bool connecting) {
    // The fallback is the refusal, so a lookup still unanswered when the end of input gives up
    // ends as "no".
    const auto place = replies_.reserve("bluetooth-result " + address + " no");
    withDevice(address, [this, address, connecting, place](bool found) {
        if (!found) {
            place.say("bluetooth-result " + address + " no");
            return;
        }
        if (!connecting) {
            devices_.disconnect(address, [address, place](bool done) {
                place.say("bluetooth-result " + address + (done ? " yes" : " no"));
            });
            return;
        }
        // This place gets no line: once the captured copies go, it is given up and the lines
        // behind it move on, while the result comes later as an event followed by a fresh list.
        devices_.connect(address, lifetime_.guard([this, address](bool done) {
            replies_.say("bluetooth-result " + address + (done ? " yes" : " no"));
            list(std::nullopt);
        }));
    });
}

} // namespace tovi::handsfree
