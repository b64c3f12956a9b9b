/*
 * Checks the byte layouts Flv produces: the file header, a video tag's size, time and trailing
 * size, how times are clamped to 32 bits, and the AVC configuration record built from SPS and PPS
 * lists.
 */
#include "ToviCapture/Flv.hpp"

#include <gtest/gtest.h>

using namespace tovi::capture;

TEST(Flv, TheFileHeaderIsForVideoOnly) {
    EXPECT_EQ(Flv::header(),
              (Bytes{0x46, 0x4C, 0x56, 0x01, 0x01, 0x00, 0x00, 0x00, 0x09, 0x00, 0x00, 0x00, 0x00}));
}

TEST(Flv, ATagCarriesItsSizeTimeAndTrailingSize) {
    const Bytes prefix{0x17, 0x01, 0x00, 0x00, 0x00};
    Bytes payload(1000);
    for (std::size_t at = 0; at < payload.size(); ++at) {
        payload[at] = static_cast<std::uint8_t>(at);
    }
    const Bytes tag = Flv::videoTag(prefix, payload, 0xA1B2C3D4);
    // Data size is prefix plus payload, 5 + 1000 = 1005 (00 03 ED). The tag adds 11 header bytes
    // and a 4-byte trailer for 1020, and that trailer holds 11 + 1005 = 1016 (00 00 03 F8).
    ASSERT_EQ(tag.size(), 1020u);
    EXPECT_EQ(tag[0], 0x09);
    EXPECT_EQ(Bytes(tag.begin() + 1, tag.begin() + 4), (Bytes{0x00, 0x03, 0xED}));
    // The time's bytes A, B, C, D go out as B, C, D, A.
    EXPECT_EQ(Bytes(tag.begin() + 4, tag.begin() + 8), (Bytes{0xB2, 0xC3, 0xD4, 0xA1}));
    // The stream id is always zero.
    EXPECT_EQ(Bytes(tag.begin() + 8, tag.begin() + 11), (Bytes{0, 0, 0}));
    EXPECT_EQ(Bytes(tag.begin() + 11, tag.begin() + 16), prefix);
    EXPECT_EQ(Bytes(tag.begin() + 16, tag.end() - 4), payload);
    EXPECT_EQ(Bytes(tag.end() - 4, tag.end()), (Bytes{0x00, 0x00, 0x03, 0xF8}));

    // Prefix plus payload equal to Flv::largestData fills the 24-bit size as FF FF FF, so
    // largestData is 16,777,215; one byte more throws std::length_error.
    const Bytes largest = Flv::videoTag(prefix, Bytes(Flv::largestData - prefix.size()), 0);
    EXPECT_EQ(Bytes(largest.begin() + 1, largest.begin() + 4), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_THROW(Flv::videoTag(prefix, Bytes(Flv::largestData - prefix.size() + 1), 0), std::length_error);
}

TEST(Flv, TimesAreLimitedToWhatATagHolds) {
    // Negative times become 0, and times past the 32-bit maximum stay at 4,294,967,295 rather than
    // wrap.
    EXPECT_EQ(Flv::timestamp(-5), 0u);
    EXPECT_EQ(Flv::timestamp(0), 0u);
    EXPECT_EQ(Flv::timestamp(4'294'967'295), 4'294'967'295u);
    EXPECT_EQ(Flv::timestamp(4'294'968'000), 4'294'967'295u); // 4,294,968 s after the start
}

// The record is: version 1; profile, compatibility and level from the first SPS's bytes 1..3;
// 0xFF; 0xE0 ORed with the SPS count; each SPS after a 16-bit length; the PPS count; each PPS
// after a 16-bit length. Bytes missing from a short first SPS become zero.
TEST(Flv, TheAvcConfigurationRecordTakesProfileAndLevelFromTheFirstSps) {
    struct Case {
        const char* name;
        std::vector<Bytes> sps, pps;
        Bytes record;
    };
    const Case cases[] = {
        {"one of each",
         {{0x67, 0x4D, 0x40, 0x1F, 0xAA}},
         {{0x68, 0xEE}},
         {0x01, 0x4D, 0x40, 0x1F, 0xFF, 0xE1, 0x00, 0x05, 0x67, 0x4D, 0x40, 0x1F, 0xAA, 0x01, 0x00, 0x02,
          0x68, 0xEE}},
        {"an SPS of three bytes has no level",
         {{0x67, 0x64, 0x00}},
         {{0x68}},
         {0x01, 0x64, 0x00, 0x00, 0xFF, 0xE1, 0x00, 0x03, 0x67, 0x64, 0x00, 0x01, 0x00, 0x01, 0x68}},
        {"two PPS in order",
         {{0x67, 0x42, 0xC0, 0x0A}},
         {{0x68, 0x01}, {0x68, 0x02, 0x03}},
         {0x01, 0x42, 0xC0, 0x0A, 0xFF, 0xE1, 0x00, 0x04, 0x67, 0x42, 0xC0,
          0x0A, 0x02, 0x00, 0x02, 0x68, 0x01, 0x00, 0x03, 0x68, 0x02, 0x03}},
        {"none", {}, {}, {0x01, 0x00, 0x00, 0x00, 0xFF, 0xE0, 0x00}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Flv::avcConfiguration(c.sps, c.pps), c.record) << c.name;
    }
}
