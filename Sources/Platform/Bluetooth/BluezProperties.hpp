#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <sdbus-c++/Types.h>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovi::dbus {
class MessageReader;
}

namespace tovi::bluetooth {

inline constexpr const char* bluezService = "org.bluez";
inline constexpr const char* adapterInterface = "org.bluez.Adapter1";
inline constexpr const char* deviceInterface = "org.bluez.Device1";
inline constexpr const char* batteryInterface = "org.bluez.Battery1";
inline constexpr const char* gattManagerInterface = "org.bluez.GattManager1";
inline constexpr const char* advertisingManagerInterface = "org.bluez.LEAdvertisingManager1";
inline constexpr const char* gattServiceInterface = "org.bluez.GattService1";
inline constexpr const char* gattCharacteristicInterface = "org.bluez.GattCharacteristic1";

// A device's ServiceData: bytes by service UUID.
using ServiceData = std::map<std::string, std::vector<std::uint8_t>>;
// A property's value, in the type it is read as.
using PropertyValue = std::variant<bool, std::uint8_t, std::int16_t, std::uint32_t, std::string,
                                   sdbus::ObjectPath, std::vector<std::string>, ServiceData>;
using Properties = std::map<std::string, PropertyValue>;
using Interfaces = std::map<std::string, Properties>;

// What is kept of bluetoothd's objects as its messages carry them: the interfaces whose presence a backend
// looks at, and the properties a backend reads (Platform/Bluetooth, ToviHandsFree; the table is in
// BluezProperties.cpp, and a backend that reads another property adds it there), each only in the type it
// is read as and up to maximumPropertyBytes. Everything else is passed over where it lies in the message,
// never copied. Pure functions.
inline constexpr std::size_t maximumPropertyBytes = 64 << 10;

bool keepsInterface(std::string_view name);
bool keepsProperty(std::string_view interfaceName, std::string_view name);

// Reads an a{sv} of `interfaceName`'s properties and answers those kept; the names of kept properties whose
// value was dropped (of another type, or too big) go to `dropped`. Throws sdbus::Error when the message
// holds no a{sv} there.
Properties readProperties(dbus::MessageReader& in, std::string_view interfaceName,
                          std::vector<std::string>* dropped = nullptr);
// Reads an a{sa{sv}} and answers the kept interfaces with their kept properties; throws as readProperties.
Interfaces readInterfaces(dbus::MessageReader& in);

// The bytes a kept property holds, its name's included, and those of an interface with its properties.
std::size_t propertyBytes(const std::string& name, const PropertyValue& value);
std::size_t interfaceBytes(const std::string& name, const Properties& properties);

} // namespace tovi::bluetooth
