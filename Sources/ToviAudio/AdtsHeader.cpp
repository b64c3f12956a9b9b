/*
 * Builds ADTS headers for raw AAC packets. The sampling rate is mapped to its table index, and
 * adtsHeader packs that index, the channel configuration and the frame length into seven fixed
 * bytes.
 */
#include "ToviAudio/AdtsHeader.hpp"

namespace tovi::audio {

int samplingFrequencyIndex(int sampleRate) {
    constexpr std::array<int, 13> rates{96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
    for (std::size_t index = 0; index < rates.size(); ++index) {
        if (rates[index] == sampleRate) {
            return static_cast<int>(index);
        }
    }
    // A rate not in the table falls back to index 3, the 48000 entry above, so the header always
    // carries a valid index.
    return 3;
}

std::optional<AdtsHeader> adtsHeader(std::size_t length, int sampleRate, int channels) {
    if (length > largestAdtsPacket) {
        return std::nullopt;
    }
    // The frame length counts the 7 header bytes. For example, a 371-byte packet gives 378: its
    // top 2 bits (0) go to byte 3, bits 3 to 10 (47) to byte 4, and its low 3 bits (2) to byte 5.
    const auto frameLength = static_cast<unsigned>(length + 7);
    const auto index = static_cast<unsigned>(samplingFrequencyIndex(sampleRate));
    const auto configuration = static_cast<unsigned>(channels);
    const auto byte = [](unsigned value) { return static_cast<std::byte>(value & 0xFF); };
    return AdtsHeader{
        byte(0xFF),
        byte(0xF1),                                         // MPEG-4, layer 0, no CRC
        byte(0x40 | index << 2 | (configuration >> 2 & 1)), // AAC LC
        byte((configuration & 3) << 6 | (frameLength >> 11 & 3)),
        byte(frameLength >> 3),
        byte((frameLength & 7) << 5 | 0x1F), // buffer fullness 0x7FF (variable rate)
        byte(0xFC),
    };
}

} // namespace tovi::audio
