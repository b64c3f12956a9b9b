/*
 * Reads the fields of H.264 and H.265 parameter sets bit by bit. The constructor copies the unit
 * after its header, dropping emulation-prevention bytes. The read methods then move position_
 * through that copy, most significant bit first. Each throws MalformedBits when the bits run out
 * or a value is out of range, so a caller parses everything and catches once.
 */
#include "Platform/Media/NalBits.hpp"

namespace tovi::media {

NalBitReader::NalBitReader(std::span<const std::uint8_t> unit, std::size_t headerBytes) {
    payload_.reserve(unit.size());
    int zeros = 0;
    for (std::size_t index = headerBytes; index < unit.size(); ++index) {
        const std::uint8_t byte = unit[index];
        // A 03 after two or more zeros is dropped and the count restarts: 00 00 03 01 becomes 00
        // 00 01, and 00 00 03 03 keeps the second 03.
        if (zeros >= 2 && byte == 3) {
            zeros = 0;
            continue;
        }
        zeros = byte == 0 ? zeros + 1 : 0;
        payload_.push_back(byte);
    }
}

std::uint32_t NalBitReader::bit() {
    if (position_ >= payload_.size() * 8) {
        throw MalformedBits{};
    }
    // Position 10 reads byte 1, shifted right by 5.
    const std::uint32_t value = (payload_[position_ / 8] >> (7 - position_ % 8)) & 1u;
    ++position_;
    return value;
}

std::uint64_t NalBitReader::bits(int count) {
    std::uint64_t value = 0;
    for (int index = 0; index < count; ++index) {
        value = (value << 1) | bit();
    }
    return value;
}

// Counts leading zeros z, then adds the next z bits to 2^z - 1: bits 00101 give z = 2 and 01, so 3
// + 1 = 4. Capping z at 31 keeps the shift within 64 bits.
std::uint32_t NalBitReader::unsignedCode() {
    int zeros = 0;
    while (bit() == 0) {
        if (++zeros > 31) {
            throw MalformedBits{};
        }
    }
    const std::uint64_t value = (std::uint64_t{1} << zeros) - 1 + bits(zeros);
    if (value > 0xFFFFFFFEu) {
        throw MalformedBits{};
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t NalBitReader::unsignedCode(std::uint32_t max) {
    const std::uint32_t value = unsignedCode();
    if (value > max) {
        throw MalformedBits{};
    }
    return value;
}

std::int64_t NalBitReader::signedCode() {
    const std::uint32_t code = unsignedCode();
    // Codes 0, 1, 2, 3, 4 map to 0, 1, -1, 2, -2. Doing this in 64 bits keeps code + 1 from
    // overflowing.
    const std::int64_t magnitude = (std::int64_t{code} + 1) / 2;
    return code % 2 == 1 ? magnitude : -magnitude;
}

std::int64_t NalBitReader::signedCode(std::int64_t min, std::int64_t max) {
    const std::int64_t value = signedCode();
    if (value < min || value > max) {
        throw MalformedBits{};
    }
    return value;
}

} // namespace tovi::media
