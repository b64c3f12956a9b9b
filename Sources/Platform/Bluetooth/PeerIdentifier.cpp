/*
 * Converts between BlueZ's colon-separated Bluetooth addresses and UUID-shaped peer identifiers by
 * adding or stripping a fixed prefix and upper-casing the twelve hex digits.
 */
#include "Platform/Bluetooth/PeerIdentifier.hpp"

#include <cctype>

namespace tovi::bluetooth {

namespace {
constexpr std::string_view prefix = "00000000-0000-4000-8000-";

bool isHex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

char upper(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}
} // namespace

std::optional<std::string> peerIdentifier(std::string_view address) {
    if (address.size() != 17) {
        return std::nullopt;
    }
    std::string identifier(prefix);
    for (std::size_t i = 0; i < address.size(); ++i) {
        // Positions 2, 5, 8, 11 and 14 must be colons and the rest hex digits, which are appended
        // in upper case, so "aa:bb:cc:dd:ee:ff" gives the prefix followed by "AABBCCDDEEFF".
        if (i % 3 == 2) {
            if (address[i] != ':') {
                return std::nullopt;
            }
        } else if (!isHex(address[i])) {
            return std::nullopt;
        } else {
            identifier += upper(address[i]);
        }
    }
    return identifier;
}

bool isUuid(std::string_view text) {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Dashes at 8, 13, 18 and 23 give the 8-4-4-4-12 grouping.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text[i])) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> addressOfPeer(std::string_view identifier) {
    if (!isUuid(identifier)) {
        return std::nullopt;
    }
    // The prefix is compared without case; any other UUID is refused.
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (upper(identifier[i]) != prefix[i]) {
            return std::nullopt;
        }
    }
    std::string address;
    for (std::size_t i = prefix.size(); i < identifier.size(); ++i) {
        // A colon goes before each pair after the first, turning "AABBCCDDEEFF" into
        // "AA:BB:CC:DD:EE:FF".
        if (!address.empty() && (i - prefix.size()) % 2 == 0) {
            address += ':';
        }
        address += upper(identifier[i]);
    }
    return address;
}

} // namespace tovi::bluetooth
