#include "ToviVideo/AnnexB.hpp"

#include "ToviVideo/NalKind.hpp"

#include <gtest/gtest.h>

using tovi::video::AnnexB;
using tovi::video::Bytes;
using tovi::video::NalKind;

TEST(AnnexB, UnitsLeaveOutStartCodesAndTrailingZeros) {
    const struct {
        Bytes bytes;
        std::vector<Bytes> units;
    } cases[] = {
        {{0, 0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0xBB, 0, 0}, {{0x67, 0xAA}, {0x68, 0xBB}}},
        {{0x67, 0xAA, 0xBB}, {}},
        {{0, 0, 1}, {}},
        {{0, 0, 1, 0, 0}, {}},
        {{9, 9, 0, 0, 1, 0x41, 1, 2, 3}, {{0x41, 1, 2, 3}}}, // bytes before the first start code
        {{0, 0, 1, 0x41, 0, 0, 0, 0, 0, 1, 0x41, 7}, {{0x41}, {0x41, 7}}},
        {{0, 0, 1, 0x65, 0, 3, 0, 0, 0, 1, 0x06}, {{0x65, 0, 3}, {0x06}}},       // 00 03 is no start code
        {{0, 0, 1, 0x09, 0x10, 0, 0, 1, 0, 0, 1, 0x41}, {{0x09, 0x10}, {0x41}}}, // a unit of no bytes
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AnnexB::unitsOf(c.bytes), c.units);
    }
}

TEST(AnnexB, UnitsAreRangesOfTheInput) {
    const Bytes bytes{0, 0, 1, 0x41, 5, 0, 0, 1, 0x41, 6};
    const auto units = AnnexB::unitsIn(bytes);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].data(), bytes.data() + 3);
    EXPECT_EQ(units[1].data(), bytes.data() + 8);
}

TEST(AnnexB, StartCodes) {
    EXPECT_TRUE(AnnexB::startsWithStartCode(Bytes{0, 0, 1}));
    EXPECT_FALSE(AnnexB::startsWithStartCode(Bytes{0, 0, 0}));
    EXPECT_TRUE(AnnexB::startsWithStartCode(Bytes{0, 0, 0, 1}));
    EXPECT_FALSE(AnnexB::startsWithStartCode(Bytes{0, 1}));
    EXPECT_FALSE(AnnexB::startsWithStartCode(Bytes{}));
}

TEST(AnnexB, StartsFrameLooksAtTheFirstUnitOnly) {
    const std::pair<Bytes, bool> cases[] = {
        {{0, 0, 0, 1, 0x65, 0x88, 0x84}, true},     // IDR slice, first_mb_in_slice 0
        {{0, 0, 0, 1, 0x41, 0x9A}, true},           // the first slice of a P picture
        {{0, 0, 0, 1, 0x41, 0x0A}, false},          // a later slice of the same picture
        {{0, 0, 1, 0x41, 0x9A}, true},              // after a 3-byte start code
        {{0, 0, 0, 1, 0x67, 0x42}, true},           // SPS
        {{0, 0, 0, 1, 0x68}, true},                 // PPS
        {{0, 0, 0, 1, 0x06, 5}, true},              // SEI
        {{0, 0, 0, 1, 0x09, 0xF0}, true},           // access unit delimiter
        {{0, 0, 0, 1, 0x41}, false},                // a slice header that is not there
        {{0, 0, 0, 1}, false},                      // no header byte
        {{0, 0, 0, 1, 0x0C, 0xFF}, false},          // filler data
        {{0x41, 0x9A, 0, 0, 1, 0x65, 0x88}, false}, // no start code at the front
    };
    for (const auto& [bytes, starts] : cases) {
        EXPECT_EQ(AnnexB::startsFrame(bytes), starts) << int(bytes.size() > 4 ? bytes[4] : 0);
    }
}

TEST(NalKind, TypesAndSlices) {
    EXPECT_EQ(NalKind::of(0x65), NalKind::keySlice);
    EXPECT_EQ(NalKind::of(0x67), NalKind::sequenceParameters);
    EXPECT_EQ(NalKind::of(0x68), NalKind::pictureParameters);
    EXPECT_TRUE(NalKind::isSlice(1));
    EXPECT_TRUE(NalKind::isSlice(5));
    EXPECT_FALSE(NalKind::isSlice(0));
    EXPECT_FALSE(NalKind::isSlice(6));
}
