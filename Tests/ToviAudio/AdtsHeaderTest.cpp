/*
 * Checks adtsHeader(), which builds the 7-byte ADTS header for an AAC packet of a given length,
 * rate and channel count or gives none when the length can't be described, and
 * samplingFrequencyIndex(), which maps a rate to the standard's index.
 */
#include "ToviAudio/AdtsHeader.hpp"

#include <gtest/gtest.h>
#include <vector>

using tovi::audio::adtsHeader;
using tovi::audio::AdtsHeader;

namespace {

// Fills the header from the listed byte values in order; bytes the list doesn't reach stay zero,
// and the list must be no longer than the header.
AdtsHeader bytes(std::initializer_list<unsigned> values) {
    AdtsHeader header{};
    std::size_t index = 0;
    for (unsigned value : values) {
        header[index++] = static_cast<std::byte>(value);
    }
    return header;
}

} // namespace

TEST(AdtsHeader, DescribesPacketsUpToTheLargestFrameLength) {
    struct Case {
        std::size_t length;
        int rate;
        int channels;
        AdtsHeader header;
    };
    // The largest case is 8184 bytes: with the 7 header bytes that is 8191, the largest value a
    // 13-bit frame length holds; the 50000 Hz case expects the same bytes as 48000 Hz.
    const std::vector<Case> cases{
        {371, 48000, 2, bytes({0xFF, 0xF1, 0x4C, 0x80, 0x2F, 0x5F, 0xFC})},
        {8184, 48000, 2, bytes({0xFF, 0xF1, 0x4C, 0x83, 0xFF, 0xFF, 0xFC})}, // frame length 8,191
        {0, 48000, 2, bytes({0xFF, 0xF1, 0x4C, 0x80, 0x00, 0xFF, 0xFC})},
        {2041, 48000, 2, bytes({0xFF, 0xF1, 0x4C, 0x81, 0x00, 0x1F, 0xFC})}, // frame length 2,048: bit 11
        {371, 44100, 1, bytes({0xFF, 0xF1, 0x50, 0x40, 0x2F, 0x5F, 0xFC})},
        {371, 48000, 6, bytes({0xFF, 0xF1, 0x4D, 0x80, 0x2F, 0x5F, 0xFC})}, // configuration bit 2 in byte 2
        {371, 96000, 7, bytes({0xFF, 0xF1, 0x41, 0xC0, 0x2F, 0x5F, 0xFC})},
        {371, 7350, 2, bytes({0xFF, 0xF1, 0x70, 0x80, 0x2F, 0x5F, 0xFC})},
        {371, 50000, 2, bytes({0xFF, 0xF1, 0x4C, 0x80, 0x2F, 0x5F, 0xFC})}, // no index of its own: 48,000's
    };
    for (const auto& [length, rate, channels, header] : cases) {
        EXPECT_EQ(adtsHeader(length, rate, channels), header)
            << length << " bytes, " << rate << " Hz, " << channels;
    }
}

TEST(AdtsHeader, HasNoHeaderForAPacketPastTheLargestFrameLength) {
    // 8185 bytes plus the header would need a frame length of 8192, one past what 13 bits hold, so
    // no header is made.
    EXPECT_EQ(adtsHeader(8185, 48000, 2), std::nullopt);
    EXPECT_EQ(adtsHeader(1 << 16, 48000, 2), std::nullopt);
}

TEST(AdtsHeader, IndexesTheStandardsSamplingFrequencies) {
    const std::vector<int> rates{96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                 22050, 16000, 12000, 11025, 8000,  7350};
    for (std::size_t index = 0; index < rates.size(); ++index) {
        EXPECT_EQ(tovi::audio::samplingFrequencyIndex(rates[index]), static_cast<int>(index)) << rates[index];
    }
    // Rates the table lacks, zero and negative ones among them, fall back to index 3, the index of
    // 48000.
    for (int rate : {0, -48000, 50000, 192000}) {
        EXPECT_EQ(tovi::audio::samplingFrequencyIndex(rate), 3) << rate;
    }
}
