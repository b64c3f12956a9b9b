#pragma once

#include <cstdint>
#include <string>

namespace tovi::camera {

// What a picture read back from the camera shows: the colour the helper's probe feeds, the extension's idle
// colour, or another colour (0xRRGGBB).
class ProbePicture {
public:
    enum class Kind { other, fed, idle };

    static constexpr std::uint32_t fedColour = 0x33618C;
    static constexpr std::uint32_t idleColour = 0x101418;

    static ProbePicture other(std::uint32_t colour) { return {Kind::other, colour}; }
    static ProbePicture fed() { return {Kind::fed, 0}; }
    static ProbePicture idle() { return {Kind::idle, 0}; }

    // `fed` when every channel is within `tolerance` of the fed colour, else `idle` when within it of the
    // idle colour, else `other` with the colour.
    static ProbePicture of(std::uint8_t blue, std::uint8_t green, std::uint8_t red, std::int64_t tolerance);

    Kind kind() const { return kind_; }
    // The colour of an `other` picture; 0 for the two others.
    std::uint32_t colour() const { return colour_; }

    std::string description() const;

    bool operator==(const ProbePicture&) const = default;

private:
    ProbePicture(Kind kind, std::uint32_t colour) : kind_(kind), colour_(colour) {}

    Kind kind_;
    std::uint32_t colour_;
};

} // namespace tovi::camera
