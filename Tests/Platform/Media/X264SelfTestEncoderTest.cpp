/*
 * Tests the x264-based encoder factory. Eight flat grey 64x48 pictures are encoded with key frames
 * asked for at 0 and 5, and the result is checked for its key flags, for separate SPS and PPS, and
 * for length-prefixed data. The samples are then decoded back through libavcodec and the grey
 * levels are compared. A second test gives a picture of the wrong width and expects a failure with
 * no samples.
 */
#include "Platform/Media/X264SelfTestEncoder.hpp"

#include "Platform/Media/LibavcodecDecompression.hpp"

#include <gtest/gtest.h>

using tovi::media::Bytes;
using tovi::media::EncodedSample;
using tovi::media::PixelBuffer;

TEST(X264SelfTestEncoder, KeyFramesOnlyWhereAskedAndPicturesThatDecodeBack) {
    auto& encoders = tovi::media::x264SelfTestEncoders();
    EXPECT_EQ(encoders.name(), "libx264");
    std::int32_t status = -1;
    const auto encoder = encoders.makeEncoder(64, 48, 30, status);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(status, 0);
    std::vector<EncodedSample> samples;
    std::vector<std::uint8_t> greys;
    for (int i = 0; i < 8; ++i) {
        const auto grey = static_cast<std::uint8_t>(30 + i * 25);
        greys.push_back(grey);
        // The grey value is repeated in the three low bytes and 0xFF is set in the top byte; frame
        // 1, with grey 55, becomes 0xFF373737.
        std::vector<std::uint32_t> pixels(64 * 48, 0xFF000000u | grey * 0x010101u);
        const PixelBuffer picture{reinterpret_cast<const std::uint8_t*>(pixels.data()), 64, 48, 64 * 4};
        ASSERT_EQ(encoder->encode(picture, i, i == 0 || i == 5, samples), 0);
    }
    // complete adds the samples still held, so by now there must be exactly one sample per frame.
    ASSERT_EQ(encoder->complete(samples), 0);
    ASSERT_EQ(samples.size(), 8u);

    // SPS and PPS apart; AVCC data whose lengths add up.
    ASSERT_EQ(samples[0].parameterSets.size(), 2u);
    // The low five bits of the NAL header are the unit type: 7 for an SPS, 8 for a PPS.
    EXPECT_EQ(samples[0].parameterSets[0][0] & 0x1F, 7);
    EXPECT_EQ(samples[0].parameterSets[1][0] & 0x1F, 8);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(samples[i].key, i == 0 || i == 5) << i;
        const Bytes& data = samples[i].data;
        std::size_t at = 0;
        // Walks the four-byte big-endian length prefixes. The walk stops exactly at the end only
        // if the lengths add up; a bad length leaves at past the end.
        while (at + 4 <= data.size()) {
            at += 4 + (std::size_t{data[at]} << 24 | std::size_t{data[at + 1]} << 16 |
                       std::size_t{data[at + 2]} << 8 | data[at + 3]);
        }
        EXPECT_EQ(at, data.size()) << i;
    }

    auto format = std::make_shared<tovi::media::H264Format>();
    ASSERT_EQ(
        tovi::media::H264Format::make({samples[0].parameterSets[0]}, {samples[0].parameterSets[1]}, *format),
        0);
    const auto session = tovi::media::libavcodecDecompression().makeSession(format, status);
    ASSERT_TRUE(session);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        int blue = -1;
        ASSERT_EQ(session->decode(format, samples[i].data, static_cast<std::int64_t>(i),
                                  [&](const tovi::media::DecodedPicture& decoded) {
                                      // The first byte of the centre pixel (32, 24) is its blue
                                      // byte. A grey picture's blue should come back within 6 of
                                      // the grey that was encoded.
                                      const PixelBuffer picture = decoded.bgra().value();
                                      blue = picture.pixels[24 * picture.rowBytes + 32 * 4];
                                  }),
                  0);
        EXPECT_NEAR(blue, greys[i], 6) << i;
    }
}

TEST(X264SelfTestEncoder, RefusesPicturesOfAnotherSize) {
    std::int32_t status = 0;
    // The encoder is made for 64x48 but given a 32-pixel-wide picture.
    const auto encoder = tovi::media::x264SelfTestEncoders().makeEncoder(64, 48, 30, status);
    ASSERT_TRUE(encoder);
    std::vector<std::uint32_t> pixels(32 * 48);
    std::vector<EncodedSample> samples;
    EXPECT_NE(encoder->encode({reinterpret_cast<const std::uint8_t*>(pixels.data()), 32, 48, 32 * 4}, 0, true,
                              samples),
              0);
    EXPECT_TRUE(samples.empty());
}
