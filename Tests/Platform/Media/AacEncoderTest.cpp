/*
 * Checks LibavAacEncoder. A two-channel tone is fed in pieces of varied size and the packets are
 * collected. Decoding them back must give the same rate, channel count, frequency and level per
 * channel. The packets must not depend on how the input was cut, and unusable settings must throw
 * AacError with a descriptive message.
 */
#include "Platform/Media/LibavAacEncoder.hpp"
#include "Sound/AacDecoding.hpp"
#include "Sound/Tone.hpp"

#include <array>
#include <cmath>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using tovi::media::AacError;
using tovi::media::AacSettings;
using tovi::media::LibavAacEncoder;
using tovi::testing::Bytes;

namespace {

constexpr int rate = 48000;
// Each channel gets its own frequency, so a swap of channels would show up as a frequency mismatch
// in the measurement.
constexpr std::array<double, 2> frequencies{1000, 1500}; // a different tone per channel shows their order
constexpr double amplitude = 0.5;

// AudioSpecificConfig of AAC LC, 48,000 Hz, 2 channels: what a reader of raw packets is told out of band.
constexpr std::array<std::uint8_t, 2> lc48kStereo{0x11, 0x90};

// Feeds the samples in pieces of the given sizes (in sample frames), round and round, and collects the
// packets.
std::vector<Bytes> encodeInPieces(std::span<const float> samples, std::vector<std::size_t> pieces) {
    LibavAacEncoder encoder(AacSettings{rate, 2, 128000});
    std::vector<Bytes> packets;
    const auto collect = [&](std::span<const std::byte> packet) {
        packets.emplace_back(packet.begin(), packet.end());
    };
    std::size_t at = 0;
    for (std::size_t round = 0; at < samples.size(); ++round) {
        // Piece sizes are in stereo frames, so each is doubled to count interleaved floats, and
        // the last piece is clipped to what remains. For example, with pieces {441, 1, ...} the
        // first call gets 882 floats, the second 2, and the list repeats once exhausted.
        const std::size_t length = std::min(pieces[round % pieces.size()] * 2, samples.size() - at);
        encoder.encode(samples.subspan(at, length), collect);
        at += length;
    }
    return packets;
}

} // namespace

TEST(LibavAacEncoder, KeepsTheToneAndLevelOfEachChannelAtAboutOnePacketPer1024Samples) {
    // Two seconds at 48,000 Hz is 96,000 frames. 96000 / 1024 is 93, so 92 or 93 packets are
    // accepted.
    const std::size_t frames = 2 * rate;
    const auto tone = tovi::testing::toneSamples(frequencies, amplitude, rate, frames);

    const auto packets = encodeInPieces(tone, {441, 1, 2048, 1023, 4800});

    // The encoder holds one frame back to look ahead.
    EXPECT_GE(packets.size(), frames / 1024 - 1);
    EXPECT_LE(packets.size(), frames / 1024);
    const auto decoded = tovi::testing::decodeAac(packets, lc48kStereo);
    ASSERT_EQ(decoded.sampleRate, rate);
    ASSERT_EQ(decoded.channels, 2);
    // The decoded output may fall short of the input by up to 2048 frames of priming and
    // look-ahead.
    ASSERT_GE(decoded.samples.size(), (frames - 2048) * 2);
    // Past the encoder's priming.
    const auto steady = std::span(decoded.samples).subspan(4096 * 2);
    for (int channel = 0; channel < 2; ++channel) {
        const auto measure = tovi::testing::measureTone(steady, 2, channel, rate);
        EXPECT_NEAR(measure.frequency, frequencies[channel], frequencies[channel] * 0.002)
            << "channel " << channel;
        // A sine of amplitude 0.5 has an RMS of 0.5 / √2, about 0.354.
        EXPECT_NEAR(measure.rms, amplitude / std::sqrt(2.0), 0.02) << "channel " << channel;
    }
}

TEST(LibavAacEncoder, MakesTheSamePacketsHoweverTheSamplesAreCut) {
    const auto tone = tovi::testing::toneSamples(frequencies, amplitude, rate, rate / 2);

    const auto whole = encodeInPieces(tone, {rate});
    // These piece sizes straddle the 1024-frame packet size on both sides, down to single frames.
    const auto sliced = encodeInPieces(tone, {1, 7, 1023, 1024, 1025, 960});

    ASSERT_FALSE(whole.empty());
    EXPECT_EQ(sliced, whole);
}

TEST(LibavAacEncoder, RefusesSettingsTheCodecCannotServe) {
    struct Case {
        AacSettings settings;
        std::string message;
    };
    const std::vector<Case> cases{
        {{12345, 2, 128000}, "the aac encoder refused 12345 Hz, 2 channels, 128000 bit/s: "},
        {{48000, 0, 128000}, "the aac encoder refused 0 channels"},
    };
    // Only the start of the message is compared, because the first message ends with ": " and text
    // may follow it.
    for (const auto& [settings, message] : cases) {
        try {
            LibavAacEncoder encoder(settings);
            // This line is reached only if the constructor did not throw.
            ADD_FAILURE() << "accepted " << message;
        } catch (const AacError& error) {
            EXPECT_THAT(error.what(), testing::StartsWith(message));
        }
    }
}
