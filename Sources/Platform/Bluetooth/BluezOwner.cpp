/*
 * Turns the bus daemon's NameOwnerChanged signals about org.bluez into one owned flag for the
 * caller.
 */
#include "Platform/Bluetooth/BluezOwner.hpp"

#include "Platform/Bluetooth/BluezProperties.hpp"

#include <sdbus-c++/Error.h>
#include <sdbus-c++/Message.h>
#include <string>

namespace tovi::bluetooth {

sdbus::Slot watchBluezOwner(sdbus::IConnection& connection, std::function<void(bool owned)> changed) {
    return connection.addMatch("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                               "member='NameOwnerChanged',arg0='org.bluez'",
                               [changed = std::move(changed)](sdbus::Message& message) {
                                   std::string name, before, after;
                                   try {
                                       message >> name >> before >> after;
                                   } catch (const sdbus::Error&) {
                                       return;
                                   }
                                   // The new owner is empty when the name is released, so any
                                   // non-empty owner, even a replacement, reports true. A signal
                                   // of the wrong shape is ignored.
                                   if (name == bluezService) {
                                       changed(!after.empty());
                                   }
                               });
}

} // namespace tovi::bluetooth
