#pragma once

#include <array>
#include <cstddef>
#include <optional>

namespace tovi::audio {

using AdtsHeader = std::array<std::byte, 7>;

// The largest raw packet an ADTS frame can carry: the frame length, header included, has 13 bits.
inline constexpr std::size_t largestAdtsPacket = 8191 - 7;

// The sampling-frequency index of ISO/IEC 14496-3; a rate outside its table gives 3 (48,000 Hz).
int samplingFrequencyIndex(int sampleRate);

// The 7-byte ADTS header (MPEG-4, AAC LC, no CRC, buffer fullness 0x7FF, one raw data block) for a raw AAC
// packet of `length` bytes; nothing when the packet is longer than largestAdtsPacket.
std::optional<AdtsHeader> adtsHeader(std::size_t length, int sampleRate, int channels);

} // namespace tovi::audio
