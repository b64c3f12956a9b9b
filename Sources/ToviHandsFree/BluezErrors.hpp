#pragma once

#include <string_view>

namespace tovi::handsfree {

// A D-Bus error name from bluetoothd or the bus as a status: a negative errno for the errors that mean one
// (org.bluez.Error.InProgress is -EINPROGRESS...), -EIO for another org.bluez error, -1 for anything else.
int statusOfError(std::string_view name);

} // namespace tovi::handsfree
