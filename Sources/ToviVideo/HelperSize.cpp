/*
 * Reads and writes the 8-byte size payload byte by byte, big-endian, so the result does not depend
 * on the host's byte order.
 */
#include "ToviVideo/HelperSize.hpp"

namespace tovi::video {

namespace {

constexpr std::uint32_t maxSide = 16'384;

std::uint32_t bigEndianAt(std::span<const std::uint8_t> bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 |
           std::uint32_t{bytes[at + 2]} << 8 | std::uint32_t{bytes[at + 3]};
}

void appendBigEndian(Bytes& bytes, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

} // namespace

std::optional<HelperSize> HelperSize::parse(std::span<const std::uint8_t> payload) {
    if (payload.size() != 8) {
        return std::nullopt;
    }
    const std::uint32_t width = bigEndianAt(payload, 0);
    const std::uint32_t height = bigEndianAt(payload, 4);
    // Zero and sides above 16,384 are refused, which also keeps each side within int range before
    // the cast.
    if (width < 1 || width > maxSide || height < 1 || height > maxSide) {
        return std::nullopt;
    }
    return HelperSize{static_cast<int>(width), static_cast<int>(height)};
}

Bytes HelperSize::payload() const {
    Bytes bytes;
    bytes.reserve(8);
    // A negative side becomes its unsigned 32-bit pattern, such as 0xFFFFFFFF for -1, which parse
    // then refuses as too large.
    appendBigEndian(bytes, static_cast<std::uint32_t>(width));
    appendBigEndian(bytes, static_cast<std::uint32_t>(height));
    return bytes;
}

} // namespace tovi::video
