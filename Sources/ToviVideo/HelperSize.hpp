#pragma once

#include "ToviVideo/Bytes.hpp"

#include <optional>
#include <span>

namespace tovi::video {

// A picture size; as a record payload, 8 bytes: width, then height, each unsigned 32-bit big-endian.
struct HelperSize {
    int width = 0;
    int height = 0;

    // The size in an 8-byte payload whose sides lie from 1 to 16,384; absent otherwise.
    static std::optional<HelperSize> parse(std::span<const std::uint8_t> payload);

    // The 8-byte form, each side taken modulo 2^32.
    Bytes payload() const;

    bool operator==(const HelperSize&) const = default;
};

} // namespace tovi::video
