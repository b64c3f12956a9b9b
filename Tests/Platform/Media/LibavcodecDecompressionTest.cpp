/*
 * Checks the libavcodec decompression service. Encoded clips are split into SPS, PPS and 4-byte
 * length-prefixed samples, and a format is made from the parameter sets. A session decodes each
 * sample and calls a handler that records the count, size and centre pixel of every BGRA picture.
 * The tests cover synchronous output, refusal of damaged samples, acceptance of a new PPS for the
 * same size and profile, and refusal of a 4:2:2 10-bit stream with notImplemented.
 */
#include "Platform/Media/LibavcodecDecompression.hpp"

#include "TestStreams.hpp"

#include <gtest/gtest.h>

using tovi::media::Bytes;
using tovi::media::H264Format;
using tovi::media::PixelBuffer;

namespace {

// One access unit split the way a decoder takes it: parameter sets apart, the rest as an AVCC sample.
struct Split {
    // The SPS and PPS units go to H264Format. Only the slices go into the sample.
    std::vector<Bytes> sequence, picture;
    Bytes sample;
};

// Slice types 1 to 5 are each written with a 4-byte big-endian length in front, so a 300-byte
// slice starts with 00 00 01 2C. Other unit types are dropped.
Split split(const Bytes& accessUnit) {
    Split parts;
    for (const auto& place : tovi::testing::unitsOf(accessUnit)) {
        const auto begin = accessUnit.begin() + static_cast<std::ptrdiff_t>(place.offset);
        const Bytes unit(begin, begin + static_cast<std::ptrdiff_t>(place.length));
        if (place.type == 7) {
            parts.sequence.push_back(unit);
        } else if (place.type == 8) {
            parts.picture.push_back(unit);
        } else if (place.type >= 1 && place.type <= 5) {
            for (int shift = 24; shift >= 0; shift -= 8) {
                parts.sample.push_back(static_cast<std::uint8_t>(unit.size() >> shift));
            }
            parts.sample.insert(parts.sample.end(), unit.begin(), unit.end());
        }
    }
    return parts;
}

// A failed make is recorded as a test failure, but the format is still returned so the test can
// continue.
std::shared_ptr<const H264Format> formatOf(const Split& parts) {
    auto format = std::make_shared<H264Format>();
    EXPECT_EQ(H264Format::make(parts.sequence, parts.picture, *format), 0);
    return format;
}

struct Shown {
    int pictures = 0;
    int width = 0;
    int height = 0;
    std::array<std::uint8_t, 4> centre{};
};

// The handler keeps a reference to shown, so shown must outlive every decode call that uses it. It
// copies the 4 bytes of the pixel at the middle row and column.
tovi::media::H264DecompressionSession::PictureHandler recorder(Shown& shown) {
    return [&shown](const tovi::media::DecodedPicture& decoded) {
        const PixelBuffer picture = decoded.bgra().value();
        ++shown.pictures;
        shown.width = picture.width;
        shown.height = picture.height;
        const std::uint8_t* centre =
            picture.pixels + picture.height / 2 * picture.rowBytes + picture.width / 2 * 4;
        std::copy(centre, centre + 4, shown.centre.begin());
    };
}

} // namespace

TEST(LibavcodecDecompression, DecodesSamplesIntoOpaqueBgraPicturesSynchronously) {
    tovi::testing::ClipRequest request;
    request.source = "color=c=0xDC3C28";
    request.frames = 3;
    const auto units = tovi::testing::encodeClip(request);
    const auto first = split(units[0]);
    const auto format = formatOf(first);
    // Every call returns the same service object, taken by reference.
    auto& decompression = tovi::media::libavcodecDecompression();
    EXPECT_EQ(decompression.name(), "libavcodec");
    std::int32_t status = -1;
    const auto session = decompression.makeSession(format, status);
    ASSERT_TRUE(session);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(session->decoderName(), "libavcodec in software");
    Shown shown;
    for (std::size_t i = 0; i < units.size(); ++i) {
        // The handler must have run before decode returns.
        ASSERT_EQ(
            session->decode(format, split(units[i]).sample, static_cast<std::int64_t>(i), recorder(shown)),
            0);
        EXPECT_EQ(shown.pictures, static_cast<int>(i) + 1)
            << "each picture comes out of the call that fed it";
    }
    EXPECT_EQ(shown.width, 320);
    EXPECT_EQ(shown.height, 240);
    // BGRA byte order puts blue first, so the red-heavy source colour reads about 40, 60, 220,
    // with alpha 255.
    EXPECT_NEAR(shown.centre[0], 40, 6);
    EXPECT_NEAR(shown.centre[1], 60, 6);
    EXPECT_NEAR(shown.centre[2], 220, 6);
    EXPECT_EQ(shown.centre[3], 255);
}

TEST(LibavcodecDecompression, RefusesDamagedSamples) {
    tovi::testing::ClipRequest request;
    request.frames = 1;
    const auto parts = split(tovi::testing::encodeClip(request)[0]);
    const auto format = formatOf(parts);
    std::int32_t status = 0;
    const auto session = tovi::media::libavcodecDecompression().makeSession(format, status);
    ASSERT_TRUE(session);
    Shown shown;
    Bytes garbage = parts.sample;
    // From byte 12 on, each byte is mapped to byte × 29 + 3 modulo 256, which leaves the length
    // prefix and the start of the slice as they were.
    for (std::size_t i = 12; i < garbage.size(); ++i) {
        garbage[i] = static_cast<std::uint8_t>(garbage[i] * 29 + 3);
    }
    EXPECT_LT(session->decode(format, garbage, 0, recorder(shown)), 0);
    // The length prefix claims 9 bytes, but only 3 follow.
    EXPECT_LT(session->decode(format, Bytes{0, 0, 0, 9, 0x65, 1, 2}, 1, recorder(shown)), 0)
        << "a length past the end";
    EXPECT_EQ(shown.pictures, 0);
}

TEST(LibavcodecDecompression, NewParameterSetsOfTheSameKindGoInBand) {
    // Same size and profile, different entropy coding: slices of the second stream need its own PPS.
    tovi::testing::ClipRequest cabac;
    cabac.frames = 1;
    cabac.preset = "medium";
    cabac.options = {"-profile:v", "high"};
    tovi::testing::ClipRequest cavlc = cabac;
    cavlc.options.insert(cavlc.options.end(), {"-coder", "vlc"});
    const auto first = split(tovi::testing::encodeClip(cabac)[0]);
    const auto second = split(tovi::testing::encodeClip(cavlc)[0]);
    ASSERT_NE(first.picture, second.picture);
    const auto firstFormat = formatOf(first);
    const auto secondFormat = formatOf(second);
    std::int32_t status = 0;
    const auto session = tovi::media::libavcodecDecompression().makeSession(firstFormat, status);
    ASSERT_TRUE(session);
    // The second format matches in size and profile, so the session accepts it, and its new PPS is
    // passed in band with the sample.
    ASSERT_TRUE(session->canAccept(*secondFormat));
    Shown shown;
    ASSERT_EQ(session->decode(firstFormat, first.sample, 0, recorder(shown)), 0);
    ASSERT_EQ(session->decode(secondFormat, second.sample, 1, recorder(shown)), 0);
    EXPECT_EQ(shown.pictures, 2);
}

// A 4:2:2 10-bit format is valid, but the session refuses it with notImplemented rather than
// invalidData.
TEST(LibavcodecDecompression, RefusesStreamsItCannotConvert) {
    tovi::testing::SequenceFields fields;
    fields.profile = 122;
    fields.chromaFormat = 2;
    fields.bitDepth = 10;
    auto format = std::make_shared<H264Format>();
    ASSERT_EQ(H264Format::make({tovi::testing::sequenceParameterSet(fields)},
                               {tovi::testing::pictureParameterSet(0, 0)}, *format),
              0);
    std::int32_t status = 0;
    EXPECT_FALSE(tovi::media::libavcodecDecompression().makeSession(format, status));
    EXPECT_EQ(status, tovi::media::status::notImplemented);
}
