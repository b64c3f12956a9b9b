#pragma once

#include "ToviVideo/Bytes.hpp"

#include <cstdint>

namespace tovi::video {

// One record of the record stream: a kind byte, a 4-byte big-endian payload length and the payload.
struct HelperRecord {
    static constexpr std::uint8_t video = 1;      // a piece of an H.264 Annex B access unit
    static constexpr std::uint8_t size = 2;       // a HelperSize payload: the output size from now on
    static constexpr std::uint8_t previewOn = 3;  // a PreviewFile payload
    static constexpr std::uint8_t previewOff = 4; // no payload read

    std::uint8_t kind = 0;
    Bytes payload;

    // The wire form: kind, the payload count as unsigned 32-bit big-endian (modulo 2^32), payload.
    Bytes bytes() const;

    bool operator==(const HelperRecord&) const = default;
};

} // namespace tovi::video
