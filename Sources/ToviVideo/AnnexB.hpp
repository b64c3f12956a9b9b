#pragma once

#include "ToviVideo/Bytes.hpp"

#include <cstddef>
#include <span>
#include <vector>

namespace tovi::video {

// Functions over H.264 Annex B byte streams (NAL units after 00 00 01 or 00 00 00 01 start codes).
struct AnnexB {
    static constexpr std::size_t unlimited = static_cast<std::size_t>(-1);

    // The NAL units of `bytes`, without start codes and with trailing zero bytes trimmed, as ranges of
    // `bytes`. Bytes before the first start code are ignored. When they hold more than `limit` units, the
    // scan stops at the unit after the limit: limit + 1 units come back, the last perhaps cut short, and the
    // caller refuses the bytes whole.
    static std::vector<std::span<const std::uint8_t>> unitsIn(std::span<const std::uint8_t> bytes,
                                                              std::size_t limit = unlimited);

    // The same, each unit copied.
    static std::vector<Bytes> unitsOf(std::span<const std::uint8_t> bytes);

    // True for bytes that begin 00 00 01, or 00 00 00 01.
    static bool startsWithStartCode(std::span<const std::uint8_t> bytes);

    // True when the first NAL unit begins a new access unit: a parameter set, SEI or delimiter, or the first
    // slice of a picture (first_mb_in_slice 0).
    static bool startsFrame(std::span<const std::uint8_t> bytes);
};

} // namespace tovi::video
