/*
 * Serializes a record as kind, length and payload, in that order.
 */
#include "ToviVideo/HelperRecord.hpp"

namespace tovi::video {

Bytes HelperRecord::bytes() const {
    // Payloads of 2^32 bytes or more wrap the length field.
    const auto count = static_cast<std::uint32_t>(payload.size());
    Bytes wire;
    wire.reserve(5 + payload.size());
    wire.push_back(kind);
    for (int shift = 24; shift >= 0; shift -= 8) {
        wire.push_back(static_cast<std::uint8_t>(count >> shift));
    }
    wire.insert(wire.end(), payload.begin(), payload.end());
    return wire;
}

} // namespace tovi::video
