/*
 * Checks H264Format::make, which builds a format from SPS and PPS units. The units come from a
 * synthetic SequenceFields writer or from a real encoder. The tests cover coded and cropped sizes
 * across chroma formats, interlacing and parser branches. Malformed or inconsistent sets must give
 * status::invalidData and leave the output untouched. Session sharing must depend only on coded
 * size, chroma format, bit depth and profile.
 */
#include "Platform/Media/H264Format.hpp"

#include "TestStreams.hpp"

#include <gtest/gtest.h>

using tovi::media::Bytes;
using tovi::media::H264Format;
using tovi::testing::pictureParameterSet;
using tovi::testing::SequenceFields;
using tovi::testing::sequenceParameterSet;

namespace {

// Fills in the three fields every case sets and leaves the rest of SequenceFields at its defaults.
SequenceFields fields(int profile, int widthInMacroblocks, int heightInMapUnits) {
    SequenceFields made;
    made.profile = profile;
    made.widthInMacroblocks = widthInMacroblocks;
    made.heightInMapUnits = heightInMapUnits;
    return made;
}

// Lets cases pass vectors by value and forwards them into H264Format::make.
std::int32_t make(std::vector<Bytes> sequence, std::vector<Bytes> picture, H264Format& format) {
    return H264Format::make(std::move(sequence), std::move(picture), format);
}

} // namespace

TEST(H264Format, GivesCodedAndCroppedSizesAndTheStreamsKind) {
    struct Case {
        std::string name;
        SequenceFields sps;
        int codedWidth, codedHeight, width, height, chromaFormat, bitDepth;
    };
    std::vector<Case> cases;
    {
        // 120 macroblocks × 16 gives 1920, and 68 × 16 gives 1088. Four 2-row crop units remove 8
        // rows, leaving 1080.
        auto sps = fields(66, 120, 68);
        sps.cropBottom = 4; // 2-row units for 4:2:0
        cases.push_back({"1080p", sps, 1920, 1088, 1920, 1080, 1, 8});
    }
    {
        // 68 × 16 gives 1088, and four 2-pixel crop units bring the width to 1080. The 150 rows of
        // macroblocks give 2400.
        auto sps = fields(100, 68, 150);
        sps.cropRight = 4;
        cases.push_back({"portrait", sps, 1088, 2400, 1080, 2400, 1, 8});
    }
    {
        // 20 × 16 by 15 × 16 is 320×240. In 4:4:4 the crop units are single pixels, so the result
        // is 317×239.
        auto sps = fields(244, 20, 15);
        sps.chromaFormat = 3;
        sps.cropRight = 3; // 1-pixel units for 4:4:4
        sps.cropBottom = 1;
        cases.push_back({"4:4:4", sps, 320, 240, 317, 239, 3, 8});
    }
    {
        // In 4:2:2 one right crop unit removes 2 columns (318) and one bottom unit removes 1 row
        // (239).
        auto sps = fields(122, 20, 15);
        sps.chromaFormat = 2;
        sps.cropRight = 1; // 2-pixel columns, 1-pixel rows for 4:2:2
        sps.cropBottom = 1;
        sps.bitDepth = 10;
        cases.push_back({"4:2:2 10-bit", sps, 320, 240, 318, 239, 2, 10});
    }
    {
        // Monochrome crops in 1-pixel units on the left and top, giving 319×239.
        auto sps = fields(100, 20, 15);
        sps.chromaFormat = 0;
        sps.cropLeft = 1;
        sps.cropTop = 1;
        cases.push_back({"monochrome", sps, 320, 240, 319, 239, 0, 8});
    }
    {
        // 34 map units of macroblock pairs are 34 × 32 = 1088 rows. Two 4-row crop units remove 8,
        // leaving 1080.
        auto sps = fields(77, 120, 34);
        sps.frameMacroblocksOnly = false; // fields: map units are macroblock pairs
        sps.cropBottom = 2;               // 4-row units
        cases.push_back({"interlaced", sps, 1920, 1088, 1920, 1080, 1, 8});
    }
    {
        // Scaling lists and picture order type 1 add syntax the parser must step over, and the
        // sizes must come through unchanged.
        auto sps = fields(100, 40, 30);
        sps.scalingLists = true;
        sps.orderType = 1;
        cases.push_back({"scaling lists", sps, 640, 480, 640, 480, 1, 8});
    }
    {
        auto sps = fields(66, 40, 30);
        sps.orderType = 2;
        // id 31 is the highest id accepted; "id 32" is refused further down.
        sps.id = 31;
        cases.push_back({"last id", sps, 640, 480, 640, 480, 1, 8});
    }
    for (const auto& c : cases) {
        H264Format format;
        // pictureParameterSet takes the PPS id first and the id of its SPS second, so each PPS
        // here refers to the case's SPS.
        ASSERT_EQ(make({sequenceParameterSet(c.sps)}, {pictureParameterSet(0, c.sps.id)}, format), 0)
            << c.name;
        EXPECT_EQ(format.codedWidth, c.codedWidth) << c.name;
        EXPECT_EQ(format.codedHeight, c.codedHeight) << c.name;
        EXPECT_EQ(format.width, c.width) << c.name;
        EXPECT_EQ(format.height, c.height) << c.name;
        EXPECT_EQ(format.chromaFormat, c.chromaFormat) << c.name;
        EXPECT_EQ(format.lumaBitDepth, c.bitDepth) << c.name;
        EXPECT_EQ(format.profile, c.sps.profile) << c.name;
    }
}

TEST(H264Format, ReadsTheParameterSetsOfARealEncoder) {
    tovi::testing::ClipRequest request;
    request.width = 1920;
    request.height = 1080;
    request.frames = 1;
    request.preset = "medium";
    const auto units = tovi::testing::encodeClip(request);
    std::vector<Bytes> sequence, picture;
    // NAL unit type 7 is an SPS and type 8 is a PPS. All other units of the access unit are
    // ignored.
    for (const auto& place : tovi::testing::unitsOf(units[0])) {
        const Bytes unit(units[0].begin() + static_cast<std::ptrdiff_t>(place.offset),
                         units[0].begin() + static_cast<std::ptrdiff_t>(place.offset + place.length));
        if (place.type == 7) {
            sequence.push_back(unit);
        } else if (place.type == 8) {
            picture.push_back(unit);
        }
    }
    H264Format format;
    ASSERT_EQ(make(sequence, picture, format), 0);
    EXPECT_EQ(format.width, 1920);
    EXPECT_EQ(format.height, 1080);
    // 1080 is not a multiple of 16, so the coded height rounds up to 1088 while the cropped height
    // stays 1080.
    EXPECT_EQ(format.codedHeight, 1088);
    EXPECT_EQ(format.profile, 100);
    // The format keeps the parameter set units exactly as they were given.
    EXPECT_EQ(format.sequenceParameters, sequence);
    EXPECT_EQ(format.pictureParameters, picture);
}

TEST(H264Format, RefusesMalformedParameterSets) {
    const Bytes good = sequenceParameterSet(fields(66, 20, 15));
    const Bytes pps = pictureParameterSet(0, 0);
    const auto with = [](auto change) {
        auto sps = fields(100, 20, 15);
        change(sps);
        return sequenceParameterSet(sps);
    };
    Bytes forbidden = good;
    // Sets the top bit of the NAL header, the forbidden zero bit.
    forbidden[0] |= 0x80;
    const struct {
        std::string name;
        std::vector<Bytes> sequence;
        std::vector<Bytes> picture;
    } cases[] = {
        {"cut short", {Bytes(good.begin(), good.begin() + 5)}, {pps}},
        {"header only", {{0x67}}, {pps}},
        {"empty unit", {{}}, {pps}},
        {"forbidden bit", {forbidden}, {pps}},
        {"a PPS where the SPS goes", {pps}, {pps}},
        {"an SPS where the PPS goes", {good}, {good}},
        {"id 32", {with([](auto& s) { s.id = 32; })}, {pictureParameterSet(0, 32)}},
        {"chroma format 4", {with([](auto& s) { s.chromaFormat = 4; })}, {pps}},
        {"bit depth 15", {with([](auto& s) { s.bitDepth = 15; })}, {pps}},
        {"order type 3", {with([](auto& s) { s.orderType = 3; })}, {pps}},
        {"cropped to nothing", {with([](auto& s) { s.cropRight = 160; })}, {pps}},
        {"larger than any level",
         {with([](auto& s) {
             // 1024 × 1024 macroblocks is a frame too large for any level, even though each
             // dimension stays within 16384 pixels.
             s.widthInMacroblocks = 1024;
             s.heightInMapUnits = 1024;
         })},
         {pps}},
        {"wider than 16384",
         {with([](auto& s) {
             // 1025 × 16 is 16400 pixels wide, just past 16384.
             s.widthInMacroblocks = 1025;
             s.heightInMapUnits = 1;
         })},
         {pps}},
        {"no PPS", {good}, {}},
        {"no SPS", {}, {pps}},
        {"a PPS of an SPS not given", {good}, {pictureParameterSet(0, 1)}},
        {"PPS id 256", {good}, {pictureParameterSet(256, 0)}},
        {"32 SPS", std::vector<Bytes>(32, good), {pps}},
    };
    for (const auto& c : cases) {
        H264Format format;
        // The sentinel width shows that a refused call writes nothing to the output.
        format.width = 7;
        EXPECT_EQ(make(c.sequence, c.picture, format), tovi::media::status::invalidData) << c.name;
        EXPECT_EQ(format.width, 7) << c.name << ": a refused format is left alone";
    }
}

// Sessions may be shared when the formats differ only in level or cropping. A change in width,
// chroma format, bit depth or profile blocks sharing.
TEST(H264Format, SessionsAreSharedAcrossTheSameCodedSizeChromaDepthAndProfile) {
    const auto format = [](SequenceFields sps) {
        H264Format made;
        EXPECT_EQ(H264Format::make({sequenceParameterSet(sps)}, {pictureParameterSet(0, 0)}, made), 0);
        return made;
    };
    const H264Format base = format(fields(100, 20, 15));
    auto otherLevel = fields(100, 20, 15);
    otherLevel.level = 51;
    auto cropped = fields(100, 20, 15);
    cropped.cropBottom = 4;
    auto wider = fields(100, 21, 15);
    auto chroma = fields(100, 20, 15);
    chroma.chromaFormat = 2;
    auto deeper = fields(100, 20, 15);
    deeper.bitDepth = 10;
    const std::pair<SequenceFields, bool> cases[] = {
        {otherLevel, true}, {cropped, true}, {wider, false},
        {chroma, false},    {deeper, false}, {fields(66, 20, 15), false},
    };
    for (const auto& [sps, shared] : cases) {
        EXPECT_EQ(base.canShareSessionWith(format(sps)), shared);
    }
}
