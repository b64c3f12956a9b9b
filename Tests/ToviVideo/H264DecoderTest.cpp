/*
 * Tests H264Decoder in two settings. DecoderOnFake drives it with a FakeDecompression backend and
 * a ManualClock. Each callback (picture, key-frame request, failure, note) becomes a string in
 * events, so tests compare exact sequences. The fake counts sessions, records every decode with
 * its sample, format, session and time, and returns scripted statuses. DecoderOnStreams feeds
 * clips encoded with libx264 through libavcodec, piece by piece, and copies each picture out as
 * BGRA. Together they cover when a session is made or rebuilt, when a key frame is asked for, and
 * which failures are final.
 */
#include "ToviVideo/H264Decoder.hpp"

#include "FakeDecompression.hpp"
#include "Platform/Dispatch/Clock.hpp"
#include "Platform/Media/LibavcodecDecompression.hpp"
#include "TestStreams.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testing::ElementsAre;
using tovi::testing::annexB;
using tovi::testing::FakeDecompression;
using tovi::video::Bytes;
using tovi::video::H264Decoder;

namespace {

// The default 20 × 15 becomes the 320 × 240 in the notes, at 16 pixels per macroblock and per map
// unit.
Bytes sps(int widthInMacroblocks = 20, int heightInMapUnits = 15) {
    tovi::testing::SequenceFields fields;
    fields.widthInMacroblocks = widthInMacroblocks;
    fields.heightInMapUnits = heightInMapUnits;
    return tovi::testing::sequenceParameterSet(fields);
}

const Bytes pps = tovi::testing::pictureParameterSet(0, 0);
// Header byte 0x65 is an IDR slice and 0x41 a non-IDR slice. In both, the second byte has its top
// bit set, so each slice starts a picture.
const Bytes idr{0x65, 0x88, 0x80, 0x10};
const Bytes slice{0x41, 0x9A, 0x20, 0x30};

// Runs a decoder on a fake backend and a manual clock and writes down what it reports, in order.
class DecoderOnFake : public ::testing::Test {
protected:
    FakeDecompression fake;
    tovi::dispatch::ManualClock clock;
    std::vector<std::string> events;
    // The picture callback records only the size the fake reports, 4x2 in these tests. The clock
    // callback reads the manual clock, so key-frame throttling follows clock.advance.
    H264Decoder decoder{fake,
                        [this](const tovi::media::DecodedPicture& picture) {
                            events.push_back("picture " + std::to_string(picture.width()) + "x" +
                                             std::to_string(picture.height()));
                        },
                        [this] { events.push_back("K"); },
                        [this](const std::string& message) { events.push_back("failed: " + message); },
                        [this](const std::string& note) { events.push_back("note: " + note); },
                        [this] { return static_cast<std::uint64_t>(clock.now()); }};

    void feed(const Bytes& payload) { decoder.feed(payload); }
    // Hands back what was reported since the last call and empties the list.
    std::vector<std::string> take() { return std::exchange(events, {}); }
};

} // namespace

TEST_F(DecoderOnFake, SlicesBeforeAnyParameterSetsAskForKeyFramesAtMostEvery250Milliseconds) {
    feed(annexB({slice}));
    // The first slice without parameter sets asks for a key frame at once.
    EXPECT_THAT(take(), ElementsAre("K"));
    clock.advance(100ms);
    feed(annexB({slice}));
    // 100 + 149 = 249 ms since the request, still inside the 250 ms window.
    clock.advance(149ms);
    feed(annexB({slice}));
    EXPECT_TRUE(take().empty());
    // At exactly 250 ms, another request is allowed.
    clock.advance(1ms);
    feed(annexB({slice}));
    EXPECT_THAT(take(), ElementsAre("K"));
    // Without parameter sets, no session is ever made.
    EXPECT_EQ(fake.sessionsMade, 0);
}

TEST_F(DecoderOnFake, ParameterSetsAndAKeyFrameStartDecoding) {
    feed(annexB({sps(), pps, idr}));
    // The note takes its size from the SPS and its wording from the backend. The picture size
    // comes from the fake.
    EXPECT_THAT(take(), ElementsAre("note: decoding 320 \u00D7 240 with fakecodec in a test", "picture 4x2"));
    feed(annexB({slice}));
    EXPECT_THAT(take(), ElementsAre("picture 4x2"));
    ASSERT_EQ(fake.decodes.size(), 2u);
    // AVCC: each slice after its 4-byte length, parameter sets kept apart.
    EXPECT_EQ(fake.decodes[0].sample, (Bytes{0, 0, 0, 4, 0x65, 0x88, 0x80, 0x10}));
    // The format carries the size read from the SPS.
    EXPECT_EQ(fake.decodes[0].format->width, 320);
}

TEST_F(DecoderOnFake, SamplesAreStampedInSixtiethsInTheOrderTheyWereMade) {
    feed(annexB({sps(), pps, idr}));
    feed(annexB({slice}));
    // The third decode is given a failing status but still takes the next stamp.
    fake.decodeStatuses = {-5};
    feed(annexB({slice}));
    // After the refusal only an IDR is fed, so it is decoded. Stamps go 0, 1, 2, 3: they count
    // samples made, not clock time.
    feed(annexB({idr}));
    std::vector<std::int64_t> times;
    for (const auto& decode : fake.decodes) {
        times.push_back(decode.time);
    }
    EXPECT_THAT(times, ElementsAre(0, 1, 2, 3));
}

TEST_F(DecoderOnFake, RepeatedParameterSetsKeepTheSession) {
    feed(annexB({sps(), pps, idr}));
    feed(annexB({slice}));
    take();
    feed(annexB({sps(), pps, idr}));
    EXPECT_THAT(take(), ElementsAre("picture 4x2"));
    // Identical parameter sets neither rebuild the session nor interrupt decoding.
    EXPECT_EQ(fake.sessionsMade, 1);
    EXPECT_EQ(fake.decodes[2].format, fake.decodes[0].format) << "the same format: nothing goes in band";
}

TEST_F(DecoderOnFake, ParameterSetsOfAnotherSizeMakeANewSessionThatWaitsForAKeyFrame) {
    feed(annexB({sps(), pps, idr}));
    take();
    // Only an SPS and PPS of 640 × 480 arrive. A new session is made and announced at once, though
    // no picture follows yet.
    feed(annexB({sps(40, 30), pps}));
    EXPECT_THAT(take(), ElementsAre("note: decoding 640 \u00D7 480 with fakecodec in a test"));
    EXPECT_EQ(fake.sessionsMade, 2);
    feed(annexB({slice}));
    // The new session waits for a key frame, so the slice is dropped and a key frame is asked for.
    EXPECT_THAT(take(), ElementsAre("K"));
    feed(annexB({idr}));
    EXPECT_THAT(take(), ElementsAre("picture 4x2"));
    // Sessions are numbered from 1, so this is the second one.
    EXPECT_EQ(fake.decodes.back().session, 2);
}

TEST_F(DecoderOnFake, ParameterSetsTheSessionAcceptsGoInBandAndDecodingGoesOn) {
    feed(annexB({sps(), pps, idr}));
    take();
    // Same size, another level: the current session accepts the new parameter sets, so they travel
    // with the sample's format instead of causing a rebuild.
    tovi::testing::SequenceFields otherLevel;
    otherLevel.level = 40;
    feed(annexB({tovi::testing::sequenceParameterSet(otherLevel), pps, slice}));
    EXPECT_THAT(take(), ElementsAre("picture 4x2")) << "no new note, no wait for a key frame";
    EXPECT_EQ(fake.sessionsMade, 1);
    ASSERT_EQ(fake.decodes.size(), 2u);
    EXPECT_NE(fake.decodes[1].format, fake.decodes[0].format);
    // Byte 3 of an SPS is its level, the field the helper wrote.
    EXPECT_EQ(fake.decodes[1].format->sequenceParameters.front()[3], 40);
}

TEST_F(DecoderOnFake, ASequenceParameterSetWithoutAnyPictureParameterSetWaits) {
    // An SPS alone makes no session, and the slice cannot be decoded, so a key frame is asked for.
    feed(annexB({sps(), slice}));
    EXPECT_THAT(take(), ElementsAre("K"));
    EXPECT_EQ(fake.sessionsMade, 0);
    // The PPS completes the pair and the session is made. No picture comes until an IDR arrives.
    feed(annexB({pps}));
    EXPECT_THAT(take(), ElementsAre("note: decoding 320 \u00D7 240 with fakecodec in a test"));
    feed(annexB({idr}));
    EXPECT_THAT(take(), ElementsAre("picture 4x2"));
}

TEST_F(DecoderOnFake, ARefusedFrameRebuildsTheSessionAndWaitsForTheNextKeyFrame) {
    feed(annexB({sps(), pps, idr}));
    take();
    // Moves past the 250 ms window, so the request that follows the refusal is not held back.
    clock.advance(1s);
    fake.decodeStatuses = {-1094995529};
    feed(annexB({slice}));
    // The order is: the refusal note, the rebuilt session's note, then the key-frame request.
    EXPECT_THAT(take(),
                ElementsAre("note: the decoder refused a frame (-1094995529), waiting for a key frame",
                            "note: decoding 320 \u00D7 240 with fakecodec in a test", "K"));
    EXPECT_EQ(fake.sessionsMade, 2);
    clock.advance(100ms);
    feed(annexB({slice}));
    EXPECT_TRUE(take().empty()) << "dropped, and the last request is less than 250 ms old";
    feed(annexB({idr}));
    EXPECT_THAT(take(), ElementsAre("picture 4x2"));
    feed(annexB({slice}));
    EXPECT_THAT(take(), ElementsAre("picture 4x2"));
}

// An access unit of tiny NAL units is refused as a frame before it is split: 8,192 units decode, one more
// is a refused frame and nothing reaches the decoder.
TEST_F(DecoderOnFake, AnAccessUnitOfMoreThan8192NalUnitsIsARefusedFrame) {
    feed(annexB({sps(), pps, idr}));
    take();
    // Moves past the window so the refused frame's request shows up.
    clock.advance(1s);
    const auto slices = [](std::size_t count) {
        // Each unit is a three-byte start code and one IDR header byte.
        Bytes unit{0x00, 0x00, 0x01, 0x65};
        Bytes bytes;
        for (std::size_t i = 0; i < count; ++i) {
            bytes.insert(bytes.end(), unit.begin(), unit.end());
        }
        return bytes;
    };
    // Exactly 8,192 units is within the limit and decodes as one sample of 8,192 × 5 bytes.
    feed(slices(8192));
    EXPECT_THAT(take(), ElementsAre("picture 4x2"));
    ASSERT_EQ(fake.decodes.size(), 2u);
    EXPECT_EQ(fake.decodes.back().sample.size(), 8192u * 5); // each one-byte unit after its length

    feed(slices(8193));
    EXPECT_THAT(take(),
                ElementsAre("note: the decoder refused a frame (-1094995529), waiting for a key frame",
                            "note: decoding 320 \u00D7 240 with fakecodec in a test", "K"));
    // The refused access unit never reached the backend.
    EXPECT_EQ(fake.decodes.size(), 2u);
    // 64 MiB of them, which the joiner holds until the next access unit begins: refused alike, without
    // building millions of units; the key frame after it decodes.
    clock.advance(1s);
    // (16 << 20) − 16 units of 4 bytes each is 64 MiB minus 64 bytes, small enough that the joiner
    // keeps it whole until the following IDR starts a new access unit.
    feed(slices((16u << 20) - 16));
    feed(annexB({idr}));
    const auto reported = take();
    // Other events may come in between, so only the first and last are compared.
    ASSERT_FALSE(reported.empty());
    EXPECT_EQ(reported.front(), "note: the decoder refused a frame (-1094995529), waiting for a key frame");
    EXPECT_EQ(reported.back(), "picture 4x2");
    // Only the IDR after the refused unit was added to the decodes.
    EXPECT_EQ(fake.decodes.size(), 3u);
}

TEST_F(DecoderOnFake, ADecodeWithoutAPictureShowsNothingButEndsTheWait) {
    feed(annexB({sps(), pps}));
    take();
    // From here the fake's decodes succeed but give no picture.
    fake.decodeGivesPicture = false;
    feed(annexB({idr}));
    EXPECT_TRUE(take().empty());
    feed(annexB({slice}));
    EXPECT_TRUE(take().empty()) << "no key-frame request: the wait is over";
    EXPECT_EQ(fake.decodes.size(), 2u);
}

TEST_F(DecoderOnFake, MalformedParameterSetsFailForGood) {
    // A three-byte SPS is fed with a valid PPS and IDR.
    feed(annexB({{0x67, 0x42, 0x00}, pps, idr}));
    EXPECT_THAT(take(), ElementsAre("failed: fakecodec refused the stream's parameter sets (-1094995529)"));
    feed(annexB({sps(), pps, idr}));
    // After a failure nothing more is reported, even for valid parameter sets, and no session is
    // ever made.
    EXPECT_TRUE(take().empty());
    EXPECT_EQ(fake.sessionsMade, 0);
}

TEST_F(DecoderOnFake, ARefusedSessionFailsForGood) {
    // The first session the fake is asked for is refused with this status.
    fake.sessionStatuses = {-12911};
    feed(annexB({sps(), pps, idr}));
    EXPECT_THAT(take(), ElementsAre("failed: fakecodec refused the stream (-12911)"));
    feed(annexB({sps(), pps, idr}));
    EXPECT_TRUE(take().empty());
}

TEST_F(DecoderOnFake, ASessionRefusedAfterARefusedFrameFailsForGood) {
    feed(annexB({sps(), pps, idr}));
    take();
    // The slice is refused with -1, and the rebuild that follows gets -2 for its session.
    fake.decodeStatuses = {-1};
    fake.sessionStatuses = {-2};
    feed(annexB({slice}));
    // A failed rebuild is final: no key frame is asked for.
    EXPECT_THAT(take(), ElementsAre("note: the decoder refused a frame (-1), waiting for a key frame",
                                    "failed: fakecodec refused the stream (-2)"));
}

TEST_F(DecoderOnFake, AnAccessUnitThatOutgrowsTheLimitIsLeftOutAndAKeyFrameAskedFor) {
    feed(annexB({sps(), pps, idr}));
    take();
    // One byte short of 1 MiB, the piece size at which the joiner keeps waiting for more. A
    // shorter piece would end the access unit.
    Bytes piece(1'048'575, 0x77);
    const Bytes start = annexB({idr});
    // The first piece opens an access unit with an IDR. Its start bytes are then overwritten, so
    // the next 64 pieces only continue that unit.
    std::copy(start.begin(), start.end(), piece.begin());
    feed(piece);
    std::fill(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(start.size()), 0x77);
    // 65 pieces of 1,048,575 bytes exceed 67,108,864 bytes, the limit named in the note.
    for (int i = 1; i <= 64; ++i) {
        feed(piece);
    }
    EXPECT_THAT(take(),
                ElementsAre("note: an access unit of more than 67108864 bytes was left out, waiting for a "
                            "key frame",
                            "K"));
    feed(Bytes{1, 2, 3}); // its last piece
    // The short piece ended the dropped unit, but the session still waits for a key frame, so this
    // slice is dropped. No new request is made, since the clock has not moved.
    feed(annexB({slice}));
    EXPECT_TRUE(take().empty()) << "waiting for a key frame";
    feed(annexB({idr}));
    EXPECT_THAT(take(), ElementsAre("picture 4x2"));
    // Only the first IDR and the final one reached the backend.
    EXPECT_EQ(fake.decodes.size(), 2u);
}

// Real streams, made by ffmpeg with libx264, through libavcodec.
class DecoderOnStreams : public ::testing::Test {
protected:
    // Rows are copied without padding, so pixels holds width × 4 bytes per row.
    struct Picture {
        int width;
        int height;
        std::vector<std::uint8_t> pixels; // packed 32BGRA
        bool opaque;
    };

    tovi::dispatch::ManualClock clock;
    std::vector<Picture> pictures;
    std::vector<std::string> events;
    H264Decoder decoder{tovi::media::libavcodecDecompression(),
                        [this](const tovi::media::DecodedPicture& decoded) {
                            // value() requires that every picture can be given as BGRA. rowBytes
                            // may be larger than width × 4, so rows are copied one at a time.
                            const auto picture = decoded.bgra().value();
                            Picture copy{picture.width, picture.height, {}, picture.opaque};
                            for (int y = 0; y < picture.height; ++y) {
                                const auto* row = picture.pixels + y * picture.rowBytes;
                                copy.pixels.insert(copy.pixels.end(), row, row + picture.width * 4);
                            }
                            pictures.push_back(std::move(copy));
                            events.push_back("picture");
                        },
                        [this] { events.push_back("K"); },
                        [this](const std::string& message) { events.push_back("failed: " + message); },
                        [this](const std::string& note) { events.push_back("note: " + note); },
                        [this] { return static_cast<std::uint64_t>(clock.now()); }};

    // Each access unit is cut into pieces by videoPieces before it is fed, the form the decoder
    // takes its input in.
    void feedUnits(const std::vector<Bytes>& units) {
        for (const auto& unit : units) {
            for (const auto& piece : tovi::testing::videoPieces(unit)) {
                decoder.feed(piece);
            }
        }
    }

    // Keeps only notes and failures, dropping picture and key-frame events.
    std::vector<std::string> notes() const {
        std::vector<std::string> found;
        for (const auto& event : events) {
            if (event.starts_with("note: ") || event.starts_with("failed: ")) {
                found.push_back(event);
            }
        }
        return found;
    }
};

TEST_F(DecoderOnStreams, LandscapeAndPortraitScreens) {
    const struct {
        int width;
        int height;
    } screens[] = {{1920, 1080}, {1080, 2400}};
    for (const auto& screen : screens) {
        // The fixture is shared by both screens, so results are cleared for each one.
        pictures.clear();
        events.clear();
        tovi::testing::ClipRequest request;
        request.width = screen.width;
        request.height = screen.height;
        const auto units = tovi::testing::encodeClip(request);
        feedUnits(units);
        const std::string size = std::to_string(screen.width) + " \u00D7 " + std::to_string(screen.height);
        EXPECT_THAT(notes(), ElementsAre("note: decoding " + size + " with libavcodec in software"));
        // One session note per clip and one picture per encoded access unit.
        ASSERT_EQ(pictures.size(), units.size());
        for (const auto& picture : pictures) {
            EXPECT_EQ(picture.width, screen.width);
            EXPECT_EQ(picture.height, screen.height);
            EXPECT_TRUE(picture.opaque);
        }
    }
}

TEST_F(DecoderOnStreams, AStreamThatBeginsWithPFramesAsksForAKeyFrameAndShowsNothing) {
    tovi::testing::ClipRequest request;
    request.frames = 6;
    auto units = tovi::testing::encodeClip(request);
    // Keep the parameter sets but leave out the IDR picture: only P frames follow.
    const Bytes first = units.front();
    Bytes parameterSets;
    // Types 7 and 8 are SPS and PPS. Every other unit of the first access unit, the IDR slice
    // included, is dropped.
    for (const auto& place : tovi::testing::unitsOf(first)) {
        if (place.type == 7 || place.type == 8) {
            parameterSets.insert(parameterSets.end(), {0, 0, 0, 1});
            parameterSets.insert(parameterSets.end(),
                                 first.begin() + static_cast<std::ptrdiff_t>(place.offset),
                                 first.begin() + static_cast<std::ptrdiff_t>(place.offset + place.length));
        }
    }
    units.front() = parameterSets;
    feedUnits(units);
    EXPECT_TRUE(pictures.empty());
    // Exactly one request: the manual clock never moves while the clip is fed, so the later P
    // frames fall inside the first request's 250 ms window.
    EXPECT_EQ(std::count(events.begin(), events.end(), "K"), 1);
}

TEST_F(DecoderOnStreams, ACorruptSliceIsRefusedAndDecodingResumesAtTheNextKeyFrame) {
    tovi::testing::ClipRequest request;
    request.frames = 10;
    // IDR pictures at frames 1 and 6.
    request.keyInterval = 5;
    auto units = tovi::testing::encodeClip(request);
    ASSERT_EQ(units.size(), 10u);
    // Garble the slice data of the second picture, a P frame, past its header.
    Bytes& damaged = units[1];
    for (const auto& place : tovi::testing::unitsOf(damaged)) {
        if (place.type == 1) {
            // Skipping 8 bytes past the unit start leaves the slice header readable and garbles
            // only the data. The multiply-add changes each byte the same way every run.
            for (std::size_t i = place.offset + 8; i < place.offset + place.length; ++i) {
                damaged[i] = static_cast<std::uint8_t>(damaged[i] * 31 + 7);
            }
        }
    }
    feedUnits(units);
    const auto found = notes();
    // Three notes: the first session, the refusal, and the rebuilt session.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_TRUE(found[1].starts_with("note: the decoder refused a frame (")) << found[1];
    EXPECT_TRUE(found[1].ends_with("), waiting for a key frame")) << found[1];
    EXPECT_EQ(found[2], "note: decoding 320 \u00D7 240 with libavcodec in software");
    EXPECT_EQ(std::count(events.begin(), events.end(), "K"), 1);
    EXPECT_EQ(pictures.size(), 6u) << "the first picture, then pictures 6 to 10 from the next IDR on";
}

TEST_F(DecoderOnStreams, ASizeChangeMidStreamMakesANewSession) {
    tovi::testing::ClipRequest first;
    tovi::testing::ClipRequest second;
    second.width = 640;
    second.height = 360;
    // Pictures 0 to 2 are 320 wide and 3 to 5 are 640, so a default request gives three frames at
    // the 320 × 240 named in the first note.
    auto units = tovi::testing::encodeClip(first);
    const auto more = tovi::testing::encodeClip(second);
    units.insert(units.end(), more.begin(), more.end());
    feedUnits(units);
    EXPECT_THAT(notes(), ElementsAre("note: decoding 320 \u00D7 240 with libavcodec in software",
                                     "note: decoding 640 \u00D7 360 with libavcodec in software"));
    ASSERT_EQ(pictures.size(), 6u);
    EXPECT_EQ(pictures[2].width, 320);
    EXPECT_EQ(pictures[3].width, 640);
    EXPECT_EQ(pictures[3].height, 360);
}

TEST_F(DecoderOnStreams, AccessUnitsLongerThanAPieceAreRejoined) {
    tovi::testing::ClipRequest request;
    // Lossless coding of strong noise at 1920 × 1080 makes an access unit too large for two
    // pieces.
    request.source = "color=c=gray";
    request.filter = "noise=alls=100:allf=t";
    request.width = 1920;
    request.height = 1080;
    request.frames = 2;
    request.options = {"-qp", "0"};
    const auto units = tovi::testing::encodeClip(request);
    ASSERT_GT(units[0].size(), 2u * 1'048'575) << "the fixture must need three pieces or more";
    feedUnits(units);
    EXPECT_EQ(pictures.size(), 2u);
    // No key-frame request shows that no access unit was lost or joined wrongly.
    EXPECT_EQ(std::count(events.begin(), events.end(), "K"), 0);
}

TEST_F(DecoderOnStreams, ThreeByteStartCodes) {
    tovi::testing::ClipRequest request;
    request.frames = 4;
    auto units = tovi::testing::encodeClip(request);
    for (auto& unit : units) {
        // Every start code becomes the three-byte form, and the decoder's splitting must still
        // find every unit.
        unit = tovi::testing::withShortStartCodes(unit);
    }
    feedUnits(units);
    EXPECT_EQ(pictures.size(), 4u);
}

TEST_F(DecoderOnStreams, ColoursComeOutWithTheStreamsMatrixAndRange) {
    // A saturated colour tells the matrices and ranges apart by far more than the tolerance.
    const int blue = 40, green = 60, red = 220;
    const struct {
        std::string matrix; // how ffmpeg converts and what the stream says
        std::string range;
        std::string pixelFormat;
        bool tagged;
    } cases[] = {
        {"bt601", "tv", "yuv420p", false}, // untagged: BT.601, limited
        {"bt709", "tv", "yuv420p", true},  {"bt601", "pc", "yuv420p", true},
        {"bt709", "pc", "yuv420p", true},  {"bt601", "tv", "yuv422p", false},
        {"bt601", "tv", "yuv444p", false}, {"bt709", "tv", "yuv420p10le", true},
    };
    for (const auto& c : cases) {
        pictures.clear();
        tovi::testing::ClipRequest request;
        request.source = "color=c=0xDC3C28"; // red 220, green 60, blue 40
        request.frames = 1;
        request.pixelFormat = c.pixelFormat;
        // The source is converted to RGB and then to YUV with the chosen matrix and range. The
        // decoder must apply the same ones to get the colour back.
        request.filter = "format=rgb24,scale=out_color_matrix=" + c.matrix + ":out_range=" + c.range;
        // An untagged stream relies on the decoder's default of BT.601 limited range, as the first
        // case's comment states.
        if (c.tagged) {
            // ffmpeg takes BT.601 under the name smpte170m.
            request.options = {"-colorspace", c.matrix == "bt601" ? "smpte170m" : c.matrix, "-color_range",
                               c.range};
        }
        feedUnits(tovi::testing::encodeClip(request));
        ASSERT_EQ(pictures.size(), 1u) << c.matrix << " " << c.range << " " << c.pixelFormat;
        const auto& p = pictures[0].pixels;
        // Byte offset of pixel (160, 120), the centre of the default 320 × 240 picture, at 4 bytes
        // per pixel in BGRA order.
        const std::size_t centre = (120 * 320 + 160) * 4;
        EXPECT_NEAR(p[centre], blue, 6) << c.matrix << " " << c.range << " " << c.pixelFormat;
        EXPECT_NEAR(p[centre + 1], green, 6) << c.matrix << " " << c.range << " " << c.pixelFormat;
        EXPECT_NEAR(p[centre + 2], red, 6) << c.matrix << " " << c.range << " " << c.pixelFormat;
        // Alpha is full because the pictures are opaque.
        EXPECT_EQ(p[centre + 3], 255);
    }
}
