#pragma once

#include "ToviHandsFree/BluetoothDevices.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tovi::handsfree {

// A name as names are compared here: typographic apostrophes (U+2019) as plain ones, white space trimmed
// from both ends.
std::string comparableName(std::string_view name);

// The first paired device named `name` (compared without regard to case, see comparableName) that offers the
// hands-free audio gateway service or is a phone by its class; nothing when Bluetooth is not allowed or no
// device fits.
std::optional<BluetoothDevice> gateway(const PairedList& paired, std::string_view name);

} // namespace tovi::handsfree
