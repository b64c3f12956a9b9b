// What bluetoothd sends about its objects (InterfacesAdded, PropertiesChanged, GetManagedObjects' answer) as
// the BlueZ mirror reads it: a message body built from the input, of the shape expected or another, holding
// any D-Bus values (interface and property names mostly the ones that are kept, values of every type and of
// sizes past the limit), read with readInterfaces or readProperties. What is kept must be of kept names and
// within the size of a property; anything else may only throw sdbus::Error.

#include "Platform/Bluetooth/BluezProperties.hpp"
#include "Platform/DBus/MessageReader.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sdbus-c++/Error.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

using namespace tovi;

namespace {

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t next() {
        if (size_ == 0) {
            return 0;
        }
        --size_;
        return *data_++;
    }
    template <std::size_t N>
    const char* pick(const char* const (&choices)[N]) {
        return choices[next() % N];
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
};

const char* const interfaceNames[] = {
    "org.bluez.Adapter1",
    "org.bluez.Device1",
    "org.bluez.Battery1",
    "org.bluez.GattManager1",
    "org.bluez.GattService1",
    "org.bluez.GattCharacteristic1",
    "org.freedesktop.DBus.Properties",
    "org.bluez.MediaControl1",
};
const char* const propertyNames[] = {
    "Powered", "Address", "Adapter",     "Name",       "Class", "Paired", "Connected", "ServicesResolved",
    "UUIDs",   "RSSI",    "ServiceData", "Percentage", "UUID",  "Device", "Service",   "ManufacturerData",
    "Alias",
};
// What a variant may hold.
const char* const heldTypes[] = {"b",    "y", "n",   "q",         "u",  "i",  "x",     "t",
                                 "d",    "s", "o",   "g",         "as", "ay", "a{sv}", "a{qv}",
                                 "(sv)", "v", "aay", "a{sa{sv}}", "ai", "h"};

// The length of the complete type at the start of `signature`.
std::size_t typeLength(std::string_view signature) {
    if (signature.empty()) {
        return 0;
    }
    if (signature[0] == 'a') {
        return 1 + typeLength(signature.substr(1));
    }
    if (signature[0] == '(' || signature[0] == '{') {
        const char close = signature[0] == '(' ? ')' : '}';
        std::size_t at = 1;
        while (at < signature.size() && signature[at] != close) {
            at += typeLength(signature.substr(at));
        }
        return at + 1;
    }
    return 1;
}

void append(sd_bus_message* message, std::string_view type, Input& in, int depth);

// A text: mostly a name the reader looks for, else one of the input's own length and bytes, up to past the
// size of a property.
std::string text(Input& in, const char* const* names, std::size_t count) {
    const std::uint8_t how = in.next();
    if (how < 192) {
        return names[how % count];
    }
    return std::string(static_cast<std::size_t>(in.next()) * 300, static_cast<char>('a' + how % 26));
}

void appendBasic(sd_bus_message* message, char type, Input& in) {
    switch (type) {
    case 's': {
        const std::string value = text(in, propertyNames, std::size(propertyNames));
        sd_bus_message_append_basic(message, 's', value.c_str());
        break;
    }
    case 'o':
        sd_bus_message_append_basic(message, 'o',
                                    in.next() % 2 ? "/org/bluez/hci0" : "/org/bluez/hci0/dev_1");
        break;
    case 'g':
        sd_bus_message_append_basic(message, 'g', "a{sv}");
        break;
    case 'h':
        sd_bus_message_append_basic(message, 'y', "\0"); // a descriptor can't be made up: a byte instead
        break;
    default: {
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            value = value << 8 | in.next();
        }
        if (type == 'b') {
            value &= 1;
        }
        sd_bus_message_append_basic(message, type, &value);
        break;
    }
    }
}

void append(sd_bus_message* message, std::string_view type, Input& in, int depth) {
    switch (type[0]) {
    case 'a': {
        const std::string element(type.substr(1, typeLength(type.substr(1))));
        if (element == "y") {
            const std::size_t size = static_cast<std::size_t>(in.next()) * 300; // to 76 KB
            const std::string bytes(size, 'z');
            sd_bus_message_append_array(message, 'y', bytes.data(), bytes.size());
            break;
        }
        sd_bus_message_open_container(message, 'a', element.c_str());
        for (int count = depth > 3 ? 0 : in.next() % 5; count > 0; --count) {
            append(message, element, in, depth + 1);
        }
        sd_bus_message_close_container(message);
        break;
    }
    case '{': {
        const std::string contents(type.substr(1, type.size() - 2));
        sd_bus_message_open_container(message, 'e', contents.c_str());
        if (contents[0] == 's') {
            const bool interfaces = contents == "sa{sv}";
            const std::string key = interfaces ? text(in, interfaceNames, std::size(interfaceNames))
                                               : text(in, propertyNames, std::size(propertyNames));
            sd_bus_message_append_basic(message, 's', key.c_str());
        } else {
            appendBasic(message, contents[0], in);
        }
        append(message, std::string_view(contents).substr(1), in, depth + 1);
        sd_bus_message_close_container(message);
        break;
    }
    case '(': {
        const std::string contents(type.substr(1, type.size() - 2));
        sd_bus_message_open_container(message, 'r', contents.c_str());
        for (std::size_t at = 0; at < contents.size();) {
            const std::size_t length = typeLength(std::string_view(contents).substr(at));
            append(message, std::string_view(contents).substr(at, length), in, depth + 1);
            at += length;
        }
        sd_bus_message_close_container(message);
        break;
    }
    case 'v': {
        const char* held = depth > 3 ? "s" : in.pick(heldTypes);
        const std::string_view heldType = std::string_view(held) == "h" ? "y" : held;
        const std::string contents(heldType);
        sd_bus_message_open_container(message, 'v', contents.c_str());
        append(message, contents, in, depth + 1);
        sd_bus_message_close_container(message);
        break;
    }
    default:
        appendBasic(message, type[0], in);
        break;
    }
}

sd_bus* unconnectedBus() {
    static sd_bus* bus = [] {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
            std::abort();
        }
        sd_bus* made = nullptr;
        sd_bus_new(&made);
        sd_bus_set_fd(made, ends[0], ends[0]);
        sd_bus_start(made); // messages can be made on it; none is ever sent
        return made;
    }();
    return bus;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::uint8_t shape = in.next();
    const bool interfaces = shape % 4 != 0; // else one interface's properties
    const char* bodyType = shape % 8 == 1   ? "a{sv}"
                           : shape % 8 == 2 ? "a{sa{sv}}"
                           : interfaces     ? "a{sa{sv}}"
                                            : "a{sv}";
    sd_bus_message* message = nullptr;
    if (sd_bus_message_new_signal(unconnectedBus(), &message, "/org/bluez/hci0",
                                  "org.freedesktop.DBus.ObjectManager", "InterfacesAdded") < 0) {
        std::abort();
    }
    append(message, bodyType, in, 0);
    sd_bus_message_seal(message, 1, 0);
    sd_bus_message_rewind(message, 1);
    dbus::MessageReader reader(message);
    try {
        if (interfaces) {
            for (const auto& [name, properties] : bluetooth::readInterfaces(reader)) {
                for (const auto& [property, value] : properties) {
                    if (!bluetooth::keepsProperty(name, property) ||
                        bluetooth::propertyBytes(property, value) >
                            property.size() + bluetooth::maximumPropertyBytes) {
                        std::abort();
                    }
                }
            }
        } else {
            const char* interface = in.pick(interfaceNames);
            for (const auto& [property, value] : bluetooth::readProperties(reader, interface)) {
                if (!bluetooth::keepsProperty(interface, property)) {
                    std::abort();
                }
            }
        }
    } catch (const sdbus::Error&) {
        // The shape wasn't the one expected: the mirror ignores such a message.
    }
    sd_bus_message_unref(message);
    return 0;
}
