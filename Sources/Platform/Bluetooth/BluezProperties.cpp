/*
 * Cuts bluetoothd's property messages down to a fixed table of interfaces and typed properties,
 * reading through a dbus::MessageReader and copying nothing that isn't kept. readInterfaces walks
 * an a{sa{sv}} and passes each kept interface's a{sv} to readProperties. readProperties looks each
 * name up in keptProperties and hands its variant to readValue, skipping every entry that isn't
 * kept where it lies. readValue accepts only the signature that the table's Kind gives.
 * propertyBytes and interfaceBytes measure what was kept, counting texts and service data as
 * readValue does.
 */
#include "Platform/Bluetooth/BluezProperties.hpp"

#include "Platform/DBus/MessageReader.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <type_traits>

namespace tovi::bluetooth {

namespace {

// The D-Bus type a backend reads a property as, by its signature.
enum class Kind { flag, byte, int16, uint32, text, path, texts, serviceData };

// This is the one signature readValue accepts for the kind: a property sent in any other type, say
// an "i" where "n" is listed, is dropped rather than converted.
constexpr std::string_view signatureOf(Kind kind) {
    switch (kind) {
    case Kind::flag:
        return "b";
    case Kind::byte:
        return "y";
    case Kind::int16:
        return "n";
    case Kind::uint32:
        return "u";
    case Kind::text:
        return "s";
    case Kind::path:
        return "o";
    case Kind::texts:
        return "as";
    case Kind::serviceData:
        return "a{sv}";
    }
    return "";
}

struct KeptProperty {
    std::string_view interface;
    std::string_view name;
    Kind kind;
};

// Every property that a backend reads (Platform/Bluetooth, ToviHandsFree), and the interfaces whose
// presence they look at; nothing else of bluetoothd's is kept.
constexpr KeptProperty keptProperties[] = {
    {adapterInterface, "Powered", Kind::flag},
    {deviceInterface, "Address", Kind::text},
    {deviceInterface, "Adapter", Kind::path},
    {deviceInterface, "Name", Kind::text},
    {deviceInterface, "Class", Kind::uint32},
    {deviceInterface, "Paired", Kind::flag},
    {deviceInterface, "Connected", Kind::flag},
    {deviceInterface, "ServicesResolved", Kind::flag},
    {deviceInterface, "UUIDs", Kind::texts},
    {deviceInterface, "RSSI", Kind::int16},
    {deviceInterface, "ServiceData", Kind::serviceData},
    {batteryInterface, "Percentage", Kind::byte},
    {gattServiceInterface, "UUID", Kind::text},
    {gattServiceInterface, "Device", Kind::path},
    {gattCharacteristicInterface, "UUID", Kind::text},
    {gattCharacteristicInterface, "Service", Kind::path},
};
constexpr std::string_view keptInterfaces[] = {
    adapterInterface,
    deviceInterface,
    batteryInterface,
    gattManagerInterface,
    advertisingManagerInterface,
    gattServiceInterface,
    gattCharacteristicInterface,
};

// A linear search that matches interface and name exactly, so the same name under two interfaces,
// like UUID on GattService1 and on GattCharacteristic1, needs its own entry for each.
const KeptProperty* keptProperty(std::string_view interfaceName, std::string_view name) {
    for (const auto& kept : keptProperties) {
        if (kept.interface == interfaceName && kept.name == name) {
            return &kept;
        }
    }
    return nullptr;
}

// Text length for strings and paths; one extra byte per element for a list of texts, so {"ab",
// "c"} counts 5; key plus data length for service data; the object's size for scalars.
std::size_t valueBytes(const PropertyValue& value) {
    return std::visit(
        [](const auto& held) -> std::size_t {
            using Held = std::decay_t<decltype(held)>;
            if constexpr (std::is_same_v<Held, std::string> || std::is_same_v<Held, sdbus::ObjectPath>) {
                return held.size();
            } else if constexpr (std::is_same_v<Held, std::vector<std::string>>) {
                std::size_t bytes = 0;
                for (const auto& text : held) {
                    bytes += text.size() + 1;
                }
                return bytes;
            } else if constexpr (std::is_same_v<Held, ServiceData>) {
                std::size_t bytes = 0;
                for (const auto& [key, data] : held) {
                    bytes += key.size() + data.size();
                }
                return bytes;
            } else {
                return sizeof held;
            }
        },
        value);
}

// Reads the variant that holds a kept property's value: absent, and passed over, when it holds another type
// or more than maximumPropertyBytes. Texts are measured where they lie before they are copied.
std::optional<PropertyValue> readValue(dbus::MessageReader& in, Kind kind) {
    constexpr std::size_t most = maximumPropertyBytes;
    std::string_view held;
    // peek reads the signature inside the variant without consuming it; on a mismatch the whole
    // variant is skipped, which leaves the reader at the end of the dict entry that the caller
    // then exits.
    in.peek(&held);
    const std::string signature(signatureOf(kind));
    if (held != signature) {
        in.skip();
        return std::nullopt;
    }
    in.enter('v', signature.c_str());
    std::optional<PropertyValue> value;
    switch (kind) {
    case Kind::flag:
        value = in.flag();
        break;
    case Kind::byte:
        value = in.byte();
        break;
    case Kind::int16:
        value = in.int16();
        break;
    case Kind::uint32:
        value = in.uint32();
        break;
    case Kind::text:
        if (const auto text = in.text(); text.size() <= most) {
            value = std::string(text);
        }
        break;
    case Kind::path:
        if (const auto path = in.text('o'); path.size() <= most) {
            value = sdbus::ObjectPath(std::string(path));
        }
        break;
    case Kind::texts: {
        std::vector<std::string> texts;
        std::size_t bytes = 0;
        in.enter('a', "s");
        // Every element is still read after the limit is passed, because the array has to be
        // consumed before it can be exited; only the copying stops. A list whose running total
        // passes 65536 bytes yields no value at all, not a shortened one.
        while (in.peek() != 0) {
            const auto text = in.text();
            bytes += text.size() + 1;
            if (bytes <= most) {
                texts.emplace_back(text);
            }
        }
        in.exit();
        if (bytes <= most) {
            value = std::move(texts);
        }
        break;
    }
    case Kind::serviceData: {
        ServiceData data;
        std::size_t bytes = 0;
        bool fits = true;
        in.enter('a', "{sv}");
        // An entry whose variant holds anything but "ay" is skipped and marks the whole map unfit,
        // so one such entry drops the property. A repeated key keeps the later bytes, though both
        // count toward the limit.
        while (in.enter('e', "sv")) {
            const auto key = in.text();
            std::string_view type;
            in.peek(&type);
            if (type == "ay") {
                in.enter('v', "ay");
                const auto bytesOfKey = in.bytes();
                in.exit();
                bytes += key.size() + bytesOfKey.size();
                if (fits && bytes <= most) {
                    data.insert_or_assign(std::string(key),
                                          std::vector<std::uint8_t>(bytesOfKey.begin(), bytesOfKey.end()));
                }
            } else {
                in.skip();
                fits = false;
            }
            in.exit();
        }
        in.exit();
        if (fits && bytes <= most) {
            value = std::move(data);
        }
        break;
    }
    }
    // Closes the variant entered above; each case has consumed exactly its value, so this balances
    // for every kind.
    in.exit();
    return value;
}

} // namespace

bool keepsInterface(std::string_view name) {
    return std::find(std::begin(keptInterfaces), std::end(keptInterfaces), name) != std::end(keptInterfaces);
}

bool keepsProperty(std::string_view interfaceName, std::string_view name) {
    return keptProperty(interfaceName, name) != nullptr;
}

std::size_t propertyBytes(const std::string& name, const PropertyValue& value) {
    return name.size() + valueBytes(value);
}

std::size_t interfaceBytes(const std::string& name, const Properties& properties) {
    std::size_t bytes = name.size();
    for (const auto& [property, value] : properties) {
        bytes += propertyBytes(property, value);
    }
    return bytes;
}

// Each dict entry is entered and exited whatever becomes of its value, so skips and drops leave
// the reader at the next entry. For an interface that isn't kept, every property is skipped. A
// dropped property is reported only when the caller passed a list.
Properties readProperties(dbus::MessageReader& in, std::string_view interfaceName,
                          std::vector<std::string>* dropped) {
    Properties properties;
    const bool keeps = keepsInterface(interfaceName);
    in.enter('a', "{sv}");
    while (in.enter('e', "sv")) {
        const auto name = in.text();
        const KeptProperty* kept = keeps ? keptProperty(interfaceName, name) : nullptr;
        if (!kept) {
            in.skip();
        } else if (auto value = readValue(in, kept->kind)) {
            properties.insert_or_assign(std::string(name), std::move(*value));
        } else if (dropped) {
            dropped->emplace_back(name);
        }
        in.exit();
    }
    in.exit();
    return properties;
}

// Interfaces outside keptInterfaces are skipped whole. A kept interface with no kept properties,
// like GattManager1, still gets an entry with an empty map, so its presence can be checked.
Interfaces readInterfaces(dbus::MessageReader& in) {
    Interfaces interfaces;
    in.enter('a', "{sa{sv}}");
    while (in.enter('e', "sa{sv}")) {
        const auto name = in.text();
        if (keepsInterface(name)) {
            interfaces.insert_or_assign(std::string(name), readProperties(in, name));
        } else {
            in.skip();
        }
        in.exit();
    }
    in.exit();
    return interfaces;
}

} // namespace tovi::bluetooth
