#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tovi::testing {

using Bytes = std::vector<std::byte>;

struct DecodedSound {
    int sampleRate = 0;
    int channels = 0;
    std::vector<float> samples; // interleaved
};

// Decodes AAC with libavcodec: ADTS frames, or raw packets together with their AudioSpecificConfig.
DecodedSound decodeAac(const std::vector<Bytes>& packets, std::span<const std::uint8_t> config = {});

// Cuts a byte stream into back-to-back ADTS frames by the lengths in their headers; throws when the stream is
// anything else (a frame without the sync word, a length that runs past the end).
std::vector<Bytes> adtsFrames(std::span<const std::byte> stream);

} // namespace tovi::testing
