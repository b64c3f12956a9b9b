/*
 * Turns the name of a D-Bus error, from BlueZ or from the bus itself, into a negative errno value.
 * Names not listed get -EIO when they are BlueZ's own and -1 otherwise.
 */
#include "ToviHandsFree/BluezErrors.hpp"

#include <array>
#include <cerrno>
#include <utility>

namespace tovi::handsfree {

int statusOfError(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, int>, 14> statuses{{
        {"org.bluez.Error.Failed", -EIO},
        {"org.bluez.Error.InProgress", -EINPROGRESS},
        {"org.bluez.Error.AlreadyConnected", -EALREADY},
        {"org.bluez.Error.NotAvailable", -EOPNOTSUPP},
        {"org.bluez.Error.NotSupported", -EOPNOTSUPP},
        {"org.bluez.Error.NotReady", -ENETDOWN},
        {"org.bluez.Error.DoesNotExist", -ENODEV},
        {"org.bluez.Error.InvalidArguments", -EINVAL},
        {"org.bluez.Error.NotConnected", -ENOTCONN},
        {"org.freedesktop.DBus.Error.NoReply", -ETIMEDOUT},
        {"org.freedesktop.DBus.Error.Timeout", -ETIMEDOUT},
        {"org.freedesktop.DBus.Error.ServiceUnknown", -EHOSTDOWN},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", -EHOSTDOWN},
        {"org.freedesktop.DBus.Error.AccessDenied", -EACCES},
    }};
    for (const auto& [error, status] : statuses) {
        if (name == error) {
            return status;
        }
    }
    // For example, an unlisted "org.bluez.Error.AuthenticationFailed" gives -EIO, while an
    // unlisted bus error such as "org.freedesktop.DBus.Error.UnknownMethod" gives -1.
    return name.starts_with("org.bluez.Error.") ? -EIO : -1;
}

} // namespace tovi::handsfree
