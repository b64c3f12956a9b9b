/*
 * Checks Mirror, which takes helper records one at a time. Each decoded video picture is fitted to
 * the current output size, written into the next slot of a PictureSlots file, and announced by a
 * line "F <slot> <sequence> <width> <height>". Size records change the output size only when they
 * fit a slot, other kinds only leave a note, and decoder failures go to the failure callback. The
 * fixture runs over slots in a plain vector with a scripted decoder; the last test uses libavcodec
 * and a real encoded clip.
 */
#include "ToviDecode/Mirror.hpp"

#include "FakeDecompression.hpp"
#include "Platform/Media/LibavcodecDecompression.hpp"
#include "TestStreams.hpp"
#include "ToviVideo/HelperRecord.hpp"

#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::ElementsAre;
using tovi::decode::Mirror;
using tovi::testing::annexB;
using tovi::testing::FakeDecompression;
using tovi::video::Bytes;
using tovi::video::HelperRecord;
using tovi::video::HelperSize;
using tovi::video::PictureSlots;

namespace {

const std::string times = " \u00D7 ";

// By the H.264 NAL header, 0x65 opens an IDR slice and 0x41 a non-IDR slice, so a stream starts
// with a key frame and the slices follow it.
const Bytes idr{0x65, 0x88, 0x80, 0x10};
const Bytes slice{0x41, 0x9A, 0x20, 0x30};

// A Mirror over slots in memory and a scripted decoder, writing down its lines and notes.
class MirrorOnFake : public ::testing::Test {
protected:
    static constexpr int slotWidth = 16;
    static constexpr int slotHeight = 8;

    FakeDecompression fake;
    std::vector<std::uint8_t> memory = std::vector<std::uint8_t>(
        static_cast<std::size_t>(PictureSlots::fileBytes(slotWidth, slotHeight)), 0);
    std::vector<std::string> lines;
    std::vector<std::string> notes;
    std::vector<std::string> failures;
    std::uint64_t now = 0;
    std::unique_ptr<Mirror> mirror;

    void SetUp() override {
        fake.pictureWidth = 16;
        fake.pictureHeight = 8;
        mirror = std::make_unique<Mirror>(
            std::make_unique<PictureSlots>(memory.data(), slotWidth, slotHeight, 0, [] {}), HelperSize{16, 8},
            [this](std::string_view line) { lines.emplace_back(line); },
            [this](const std::string& note) { notes.push_back(note); },
            [this](const std::string& message) { failures.push_back(message); }, fake,
            [this] { return now; });
    }

    void take(std::uint8_t kind, Bytes payload) { mirror->take(HelperRecord{kind, std::move(payload)}); }
    void video(Bytes payload) { take(HelperRecord::video, std::move(payload)); }
    // Sequence and picture parameter sets plus an IDR slice in one Annex B unit give the first
    // picture; the decoding note reports 320 × 240 from these default fields, while the fake hands
    // back 16 × 8 pictures.
    void startStream() {
        tovi::testing::SequenceFields fields;
        video(annexB(
            {tovi::testing::sequenceParameterSet(fields), tovi::testing::pictureParameterSet(0, 0), idr}));
    }
    std::uint32_t word(int slot, std::size_t offset) const {
        std::uint32_t value;
        std::memcpy(&value, memory.data() + slot * PictureSlots::slotBytes(slotWidth, slotHeight) + offset,
                    4);
        return value;
    }
};

} // namespace

TEST_F(MirrorOnFake, EveryDecodedPictureIsFittedIntoTheNextSlotAndAnnounced) {
    startStream();
    for (int i = 0; i < 3; ++i) {
        video(annexB({slice}));
    }
    // One picture from startStream plus three slices give sequences 1 to 4, each placed in slot
    // sequence mod 3.
    EXPECT_THAT(lines, ElementsAre("F 1 1 16 8", "F 2 2 16 8", "F 0 3 16 8", "F 1 4 16 8"));
    EXPECT_THAT(notes, ElementsAre("Mirror: decoding 320" + times + "240 with fakecodec in a test"));
    // The picture fills the slot's picture area as it is.
    EXPECT_EQ(word(1, 0), 4u);
    // Word 0 of slot 1 holds its latest sequence, 4, and word 3 the row length, 16 pixels × 4
    // bytes; the last pixel, row 7 column 15, lies past the 16-byte header at 127 × 4.
    EXPECT_EQ(word(1, 12), 64u);
    EXPECT_EQ(word(1, 16 + (7 * 16 + 15) * 4), fake.pictureFill);
}

TEST_F(MirrorOnFake, SizeRecordsThatFitChangeTheOutputAndOthersAreLeftOut) {
    startStream();
    take(HelperRecord::size, HelperSize{8, 8}.payload());
    video(annexB({slice}));
    // 17 is wider than the 16-pixel slot, and the 7-byte payload is no size record, so both are
    // left out with the same note and the output stays 8 × 8.
    take(HelperRecord::size, HelperSize{17, 8}.payload());
    take(HelperRecord::size, Bytes{0, 0, 0, 8, 0, 0, 0});
    video(annexB({slice}));
    EXPECT_THAT(lines, ElementsAre("F 1 1 16 8", "F 2 2 8 8", "F 0 3 8 8"));
    const std::string leftOut = "Mirror: a size record that fits no slot of 16" + times + "8 was left out";
    EXPECT_THAT(notes, ElementsAre(testing::StartsWith("Mirror: decoding "), leftOut, leftOut));
    // 16 × 8 fitted into 8 × 8: black bars above and below, rows packed at 32 bytes.
    EXPECT_EQ(word(0, 12), 32u);
    EXPECT_EQ(word(0, 16), 0xFF000000u);
    EXPECT_EQ(word(0, 16 + (7 * 8 + 7) * 4), 0xFF000000u);
    // 16 × 8 scaled into 8 × 8 becomes 8 × 4, leaving rows 2 to 5 for the picture; row 2 column 3
    // lies inside it, and its first and third bytes may be 3 off for scaling.
    const std::uint32_t inside = word(0, 16 + (2 * 8 + 3) * 4);
    EXPECT_NEAR(int(inside & 0xFF), 0xC8, 3);
    EXPECT_NEAR(int(inside >> 16 & 0xFF), 0x3C, 3);
    EXPECT_EQ(inside >> 24, 0xFFu);
}

TEST_F(MirrorOnFake, RecordsOfOtherKindsAreLeftOutEachWithANote) {
    take(HelperRecord::previewOn, Bytes{'a', 0, 0, 0, 0, 1, 0, 0, 0, 1});
    take(HelperRecord::previewOff, {});
    take(200, {1});
    EXPECT_THAT(notes, ElementsAre("Mirror: a record of kind 3 was left out",
                                   "Mirror: a record of kind 4 was left out",
                                   "Mirror: a record of kind 200 was left out"));
    EXPECT_TRUE(lines.empty());
}

TEST_F(MirrorOnFake, PicturesThatCannotBeFittedAreNotedOnceAndTakeNoSequence) {
    startStream();
    fake.pictureWidth = 0; // nothing the fitter can scale
    video(annexB({slice}));
    video(annexB({slice}));
    fake.pictureWidth = 16;
    video(annexB({slice}));
    // The unscalable pictures use up no sequence: the next good picture is still number 2, in slot
    // 2.
    EXPECT_THAT(lines, ElementsAre("F 1 1 16 8", "F 2 2 16 8"));
    EXPECT_EQ(
        std::count(notes.begin(), notes.end(), "Mirror: a picture could not be scaled to 16" + times + "8"),
        1);
}

TEST_F(MirrorOnFake, KeyFrameRequestsAreLinesAndDecoderFailuresGoToTheFailurePath) {
    // A slice that arrives before any parameter sets or key frame yields only a bare "K" line.
    video(annexB({slice}));
    EXPECT_THAT(lines, ElementsAre("K"));
    fake.sessionStatuses = {-3};
    startStream();
    EXPECT_THAT(failures, ElementsAre("fakecodec refused the stream (-3)"));
}

TEST(Mirror, MirrorsARealStreamIntoAPictureFile) {
    std::vector<std::uint8_t> memory(static_cast<std::size_t>(PictureSlots::fileBytes(1080, 2400)));
    std::vector<std::string> lines;
    std::vector<std::string> notes;
    Mirror mirror(
        std::make_unique<PictureSlots>(memory.data(), 1080, 2400, 0, [] {}), HelperSize{540, 1200},
        [&](std::string_view line) { lines.emplace_back(line); },
        [&](const std::string& note) { notes.push_back(note); }, [](const std::string&) {},
        tovi::media::libavcodecDecompression());
    tovi::testing::ClipRequest request;
    request.source = "color=c=0xDC3C28";
    request.width = 1080;
    request.height = 2400;
    request.frames = 2;
    for (const auto& unit : tovi::testing::encodeClip(request)) {
        mirror.take(HelperRecord{HelperRecord::video, unit});
    }
    EXPECT_THAT(lines, ElementsAre("F 1 1 540 1200", "F 2 2 540 1200"));
    EXPECT_THAT(notes, ElementsAre("Mirror: decoding 1080" + times + "2400 with libavcodec in software"));
    // The centre of the 540 × 1200 picture in slot 2 (sequence 2) is row 600, column 270, past the
    // 16-byte header; the expected bytes are the source colour's blue, green and red, within 8 for
    // encoding loss.
    const std::size_t centre =
        static_cast<std::size_t>(2 * PictureSlots::slotBytes(1080, 2400)) + 16 + (600 * 540 + 270) * 4;
    EXPECT_NEAR(memory[centre], 40, 8);
    EXPECT_NEAR(memory[centre + 1], 60, 8);
    EXPECT_NEAR(memory[centre + 2], 220, 8);
    EXPECT_EQ(memory[centre + 3], 255);
}
