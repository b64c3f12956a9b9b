/*
 * Gives each error kind its fixed sentence; only failed returns the stored message, whose buffer
 * lives as long as the error.
 */
#include "ToviCore/Files/Ports/FinderDeviceError.hpp"

namespace tovi::files {

const char* FinderDeviceError::what() const noexcept {
    switch (kind_) {
    case Kind::unreachable:
        return "The device can't be reached.";
    case Kind::notFound:
        return "The item isn't on the device.";
    case Kind::exists:
        return "The item already exists on the device.";
    case Kind::failed:
        break;
    }
    return message_.c_str();
}

} // namespace tovi::files
