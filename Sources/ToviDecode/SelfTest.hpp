#pragma once

#include "Platform/Media/H264DecompressionSession.hpp"
#include "Platform/Media/SelfTestEncoder.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tovi::decode {

// The self test of the whole mirror path: eight one-colour pictures are encoded, wrapped in the record stream
// as the main application sends it (a picture before any parameter sets, parameter sets alone, a size change,
// 3-byte start codes), fed in pieces through a Mirror into a temporary picture file, and every "F" line is
// checked against the file. Absent on success, else the first failure found.
std::optional<std::string> selfTest(const std::function<void(const std::string& note)>& say,
                                    media::SelfTestEncoders& encoders,
                                    media::H264Decompression& decompression);

// Checks the "F" line of the picture with zero-based index `picture` against the picture file at `file`
// (slots of 640 × 480): its numbers, the slot's header and three pixels. Absent when right, else what is
// wrong.
std::optional<std::string> checkPictureLine(const std::string& line, int picture, const std::string& file);

// The pictures' colours, blue, green, red.
inline constexpr std::array<std::array<std::uint8_t, 3>, 8> selfTestColours{{
    {200, 60, 60},
    {60, 200, 60},
    {60, 60, 200},
    {200, 200, 60},
    {60, 200, 200},
    {200, 60, 200},
    {128, 128, 128},
    {220, 220, 220},
}};

} // namespace tovi::decode
