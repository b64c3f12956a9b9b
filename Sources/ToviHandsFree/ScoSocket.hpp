#pragma once

#include <optional>
#include <string>

namespace tovi::handsfree {

// Call audio (SCO) sockets of the kernel's Bluetooth stack, 8 kHz 16-bit linear (CVSD on the air). Each
// answers a non-blocking descriptor, or a negative errno.

// Starts connecting to the phone at `address` ("00:1A:7D:DA:71:13"); the connection is made once the
// descriptor is writable and SO_ERROR is 0.
int connectSco(const std::string& address);
// Listens for the phone opening the call audio towards us.
int listenSco();
// Accepts one connection of a listener; the peer's address goes to `peer`.
int acceptSco(int listener, std::string& peer);

// The Bluetooth address as text, upper case with colons, from its six bytes in the kernel's order (least
// significant first); and back (nothing when the text is no address).
std::string addressText(const unsigned char (&bytes)[6]);
std::optional<std::string> addressBytes(const std::string& text);

} // namespace tovi::handsfree
