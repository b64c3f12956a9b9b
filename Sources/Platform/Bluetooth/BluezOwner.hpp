#pragma once

#include <functional>
#include <sdbus-c++/IConnection.h>
#include <sdbus-c++/Types.h>

namespace tovi::bluetooth {

// Watches who owns org.bluez on a bus: `changed` runs, in the connection's own handlers (on the bus
// connection's queue), with true whenever the name gets a new owner (bluetoothd started or restarted) and
// with false when it loses its owner. What bluetoothd kept for a client (registrations, objects read) is gone
// with its old owner. The watch lasts as long as the slot.
sdbus::Slot watchBluezOwner(sdbus::IConnection& connection, std::function<void(bool owned)> changed);

} // namespace tovi::bluetooth
