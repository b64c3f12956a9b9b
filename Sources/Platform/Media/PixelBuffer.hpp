#pragma once

#include <cstddef>
#include <cstdint>

namespace tovi::media {

// A 32BGRA picture in memory: four bytes a pixel (blue, green, red, alpha), rows top to bottom, `rowBytes`
// apart. A view only: whoever hands it over says how long the memory stays valid.
struct PixelBuffer {
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    std::ptrdiff_t rowBytes = 0;
    // Every alpha byte is known to be 255 (a decoded picture), so consumers need not set alpha themselves.
    bool opaque = false;
};

// Writable memory laid out as a PixelBuffer.
struct PixelTarget {
    std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    std::ptrdiff_t rowBytes = 0;

    PixelBuffer readable(bool opaque = false) const { return {pixels, width, height, rowBytes, opaque}; }
};

} // namespace tovi::media
