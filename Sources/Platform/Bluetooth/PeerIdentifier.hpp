#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovi::bluetooth {

// The identifier by which programs name a Bluetooth LE peer in their lines: a UUID text whose last twelve
// hex digits are the peer's Bluetooth address, "00000000-0000-4000-8000-AABBCCDDEEFF", upper case.

// From BlueZ's address form "AA:BB:CC:DD:EE:FF" (either case); absent when it isn't one.
std::optional<std::string> peerIdentifier(std::string_view address);

// Whether the text is a UUID (8-4-4-4-12 hex digits, either case).
bool isUuid(std::string_view text);

// BlueZ's address ("AA:BB:CC:DD:EE:FF", upper case) back from an identifier in either case; absent when the
// text isn't a UUID or isn't one of ours.
std::optional<std::string> addressOfPeer(std::string_view identifier);

} // namespace tovi::bluetooth
