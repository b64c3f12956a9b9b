/*
 * Classifies a read-back pixel by comparing each colour channel with the fed and idle colours, and
 * turns the result into text.
 */
#include "ToviCameraCore/ProbePicture.hpp"

#include <cstdio>
#include <cstdlib>

namespace tovi::camera {

namespace {

bool near(std::uint32_t colour, std::uint32_t target, std::int64_t tolerance) {
    for (const int shift : {16, 8, 0}) {
        const std::int64_t a = (colour >> shift) & 0xFF;
        const std::int64_t b = (target >> shift) & 0xFF;
        if (std::llabs(a - b) > tolerance) {
            return false;
        }
    }
    return true;
}

} // namespace

ProbePicture ProbePicture::of(std::uint8_t blue, std::uint8_t green, std::uint8_t red,
                              std::int64_t tolerance) {
    // Packs the channels as 0xRRGGBB: red 0x33, green 0x61 and blue 0x8C give 0x33618C, the fed
    // colour.
    const std::uint32_t colour = std::uint32_t{red} * 65536 + std::uint32_t{green} * 256 + blue;
    // Fed is tested first, so with a tolerance wide enough to cover both colours the answer is
    // fed.
    if (near(colour, fedColour, tolerance)) {
        return fed();
    }
    if (near(colour, idleColour, tolerance)) {
        return idle();
    }
    return other(colour);
}

std::string ProbePicture::description() const {
    switch (kind_) {
    case Kind::fed:
        return "the fed picture";
    case Kind::idle:
        return "idle picture";
    case Kind::other:
        break;
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "%06X", static_cast<unsigned>(colour_));
    return std::string("another picture #") + hex;
}

} // namespace tovi::camera
