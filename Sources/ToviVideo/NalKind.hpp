#pragma once

#include <cstdint>

namespace tovi::video {

// H.264 NAL unit types that the decoder tells apart.
struct NalKind {
    static constexpr std::uint8_t slice = 1;
    static constexpr std::uint8_t keySlice = 5; // IDR slice
    static constexpr std::uint8_t sequenceParameters = 7;
    static constexpr std::uint8_t pictureParameters = 8;

    // The type in a NAL header byte.
    static constexpr std::uint8_t of(std::uint8_t header) { return header & 0x1F; }
    // Types 1 to 5: slices of a picture.
    static constexpr bool isSlice(std::uint8_t type) { return type >= 1 && type <= 5; }
};

} // namespace tovi::video
