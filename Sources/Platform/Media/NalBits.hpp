#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tovi::media {

// Thrown when a parameter set ends early or holds a value out of its range.
struct MalformedBits {};

// Reads the bits and Exp-Golomb codes of a NAL unit's payload (its RBSP: the bytes after the header with the
// emulation-prevention bytes of 00 00 03 removed), as H.264 and H.265 parameter sets are written.
class NalBitReader final {
public:
    NalBitReader(std::span<const std::uint8_t> unit, std::size_t headerBytes);

    std::uint32_t bit();
    // At most 64 bits, the first read the most significant.
    std::uint64_t bits(int count);

    // ue(v); the largest code that fits 32 bits is 2^32 - 2.
    std::uint32_t unsignedCode();
    std::uint32_t unsignedCode(std::uint32_t max);
    // se(v)
    std::int64_t signedCode();
    std::int64_t signedCode(std::int64_t min, std::int64_t max);

private:
    std::vector<std::uint8_t> payload_;
    std::size_t position_ = 0;
};

} // namespace tovi::media
