#pragma once

#include <cstdint>
#include <cstdlib>
#include <gmock/gmock.h>

namespace tovi::testing {

// Whether the first `channels` bytes (memory order: blue, green, red, alpha) of two 32-bit pixel words differ
// by at most `tolerance` each: scalers and filters may round a solid colour by a step or a few.
inline bool wordsNear(std::uint32_t value, std::uint32_t expected, int tolerance, int channels = 4) {
    for (int shift = 0; shift < channels * 8; shift += 8) {
        if (std::abs(int(value >> shift & 0xFF) - int(expected >> shift & 0xFF)) > tolerance) {
            return false;
        }
    }
    return true;
}

// A pixel word within two steps of `expected` in every channel, as after the box filter.
MATCHER_P(NearWord, expected, "") {
    return wordsNear(arg, expected, 2);
}

} // namespace tovi::testing
