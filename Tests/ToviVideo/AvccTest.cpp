/*
 * Checks Avcc::frame. It scans an Annex B access unit and keeps sequence and picture parameter
 * sets in their own lists. The remaining slices are packed, in order, into one sample, each after
 * a 4-byte big-endian length, while SEI and delimiter units stay out of it. The file also checks
 * that formatDescription throws a VideoError carrying a status, and that an access unit with more
 * than maxUnits NAL units is refused whole.
 */
#include "ToviVideo/Avcc.hpp"

#include "TestStreams.hpp"
#include "ToviVideo/AnnexB.hpp"
#include "ToviVideo/VideoError.hpp"

#include <gtest/gtest.h>

using tovi::testing::joined;
using tovi::video::Avcc;
using tovi::video::Bytes;
using tovi::video::VideoError;

namespace {

// Puts a four-byte start code before a unit, or the three-byte one when longCode is false, to
// build Annex B input.
Bytes withStartCode(Bytes unit, bool longCode = true) {
    Bytes bytes = longCode ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
    bytes.insert(bytes.end(), unit.begin(), unit.end());
    return bytes;
}

} // namespace

TEST(Avcc, SplitsParameterSetsFromLengthPrefixedSlices) {
    Bytes idr(1000, 0x5A);
    idr[0] = 0x65;
    const Bytes sps{0x67, 0x42, 0xC0, 0x1E};
    const Bytes pps{0x68, 0xCE, 0x3C, 0x80};
    const auto frame = Avcc::frame(joined({withStartCode(sps), withStartCode(pps),
                                           withStartCode({0x06, 5, 1, 0x80}), withStartCode(idr, false)}));
    EXPECT_EQ(frame.sequenceParameters, std::vector<Bytes>{sps});
    EXPECT_EQ(frame.pictureParameters, std::vector<Bytes>{pps});
    // 1000 bytes of IDR slice plus its 4-byte length. The SPS, PPS and SEI add nothing to the
    // sample.
    ASSERT_EQ(frame.sample.size(), 1004u);
    // Length 1000 is 0x03E8, written big-endian, followed by the slice's header byte.
    EXPECT_EQ(Bytes(frame.sample.begin(), frame.sample.begin() + 5), (Bytes{0, 0, 3, 0xE8, 0x65}));
    EXPECT_TRUE(frame.isKey);
    EXPECT_TRUE(frame.hasPicture());
}

TEST(Avcc, SlicesOfOnePictureGoInOneSampleInOrder) {
    const auto frame = Avcc::frame(joined(
        {withStartCode({0x09, 0xF0}), withStartCode({0x41, 0x9A, 1}), withStartCode({0x41, 0x0A, 2, 3})}));
    // Lengths 3 and 4 come before the two slices. The access unit delimiter is not in the sample.
    EXPECT_EQ(frame.sample, (Bytes{0, 0, 0, 3, 0x41, 0x9A, 1, 0, 0, 0, 4, 0x41, 0x0A, 2, 3}));
    EXPECT_FALSE(frame.isKey);
    EXPECT_TRUE(frame.sequenceParameters.empty());
}

TEST(Avcc, ParameterSetsAloneMakeNoPicture) {
    const auto frame = Avcc::frame(joined({withStartCode({0x67, 1, 2, 3}), withStartCode({0x68, 4})}));
    EXPECT_FALSE(frame.hasPicture());
    EXPECT_EQ(frame.sequenceParameters.size(), 1u);
    // Bytes without a start code yield no units, so there is no picture.
    EXPECT_FALSE(Avcc::frame(Bytes{1, 2, 3}).hasPicture()) << "no start code: nothing";
}

TEST(Avcc, RefusedParameterSetsThrowTheStatus) {
    try {
        // Parameter sets this short are refused. The error carries the status both as a number and
        // as its message text.
        Avcc::formatDescription({{0x67, 0x42}}, {{0x68, 0xCE}});
        FAIL() << "no VideoError";
    } catch (const VideoError& error) {
        EXPECT_EQ(error.status, -1094995529);
        EXPECT_STREQ(error.what(), "-1094995529");
    }
}

TEST(Avcc, AnAccessUnitOfMoreThanTheLimitOfUnitsIsRefusedWhole) {
    // Each unit is a three-byte start code and a lone IDR header byte, so it is five bytes once
    // length-prefixed.
    const auto units = [](std::size_t count) {
        Bytes bytes;
        for (std::size_t i = 0; i < count; ++i) {
            bytes.insert(bytes.end(), {0x00, 0x00, 0x01, 0x65});
        }
        return bytes;
    };
    const Avcc::Frame limit = Avcc::frame(units(Avcc::maxUnits));
    EXPECT_FALSE(limit.tooManyUnits);
    // maxUnits × (4-byte length + 1 byte).
    EXPECT_EQ(limit.sample.size(), Avcc::maxUnits * 5);
    EXPECT_TRUE(limit.isKey);
    const Avcc::Frame over = Avcc::frame(units(Avcc::maxUnits + 1));
    EXPECT_TRUE(over.tooManyUnits);
    // One unit too many empties the whole frame: no sample, and it is not marked as a key frame.
    EXPECT_FALSE(over.hasPicture());
    EXPECT_FALSE(over.isKey);
    // The scan stops right after the limit.
    EXPECT_EQ(tovi::video::AnnexB::unitsIn(units(100), 10).size(), 11u);
    // A limit of 10 over exactly 10 units returns all 10. Over 100 units it returns 11, one past
    // the limit, which is how a caller tells the limit was exceeded without scanning everything.
    EXPECT_EQ(tovi::video::AnnexB::unitsIn(units(10), 10).size(), 10u);
}
