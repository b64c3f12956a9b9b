/*
 * Tests for the feed that decodes H.264 records and passes each picture to the camera's input and,
 * when asked, to a shared preview file. Most tests use the fixture below, which builds the feed
 * over a fake camera system, a scripted decoder and a settable clock. They then send records
 * through `take` and check the lines written out, the notes, the fake system's calls and the
 * feed's report. A stream must be started with parameter sets and a key picture before the
 * single-slice pictures of `picture()` can be decoded. The last two tests drive `run` over a pipe
 * with the real libavcodec decoder.
 */
#include "ToviCameraHelper/CameraH264Feed.hpp"

#include "FakeCameraSystem.hpp"
#include "FakeDecompression.hpp"
#include "PixelWords.hpp"
#include "Platform/Media/LibavcodecDecompression.hpp"
#include "TemporaryDirectory.hpp"
#include "TestStreams.hpp"
#include "ToviVideo/PreviewFile.hpp"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using testing::Contains;
using testing::ElementsAre;
using testing::IsEmpty;
using tovi::camera::CameraH264Feed;
using tovi::testing::annexB;
using tovi::testing::FakeCameraSystem;
using tovi::testing::FakeDecompression;
using tovi::testing::wordsNear;
using tovi::video::Bytes;
using tovi::video::HelperRecord;
using tovi::video::PictureSlots;

namespace {

const Bytes idr{0x65, 0x88, 0x80, 0x10};
const Bytes slice{0x41, 0x9A, 0x20, 0x30};
// The clock callback reports nanoseconds, so times in the tests are written as multiples of this.
constexpr std::uint64_t millisecond = 1'000'000;

// A feed-h264 of a camera picture of 8 × 8 over a fake camera and a scripted decoder whose pictures are 4 × 2
// of one colour (B 0xC8, G 0x3C, R 0x3C), writing down its lines and notes.
class H264FeedOnFakes : public ::testing::Test {
protected:
    // Holds no camera until `addCamera()`, so a test chooses whether the feed finds one when it
    // starts.
    FakeCameraSystem system;
    FakeDecompression decoder;
    std::vector<std::string> lines;
    std::vector<std::string> notes;
    // Read by the feed's clock callback at each call, so a test moves time just by assigning it.
    std::uint64_t now = 0;
    // When false, the output callback drops the line and reports failure, which stands for a
    // closed output.
    bool outputOpen = true;
    tovi::testing::TemporaryDirectory directory;
    std::unique_ptr<CameraH264Feed> feed;

    // Builds a new feed and calls `begin()`, so any camera added before this call is found at the
    // first look.
    void make(int quarterTurns = 0, int width = 8, int height = 8) {
        feed = std::make_unique<CameraH264Feed>(
            width, height, quarterTurns, system, decoder,
            [this](std::string_view line) {
                if (outputOpen) {
                    lines.emplace_back(line);
                }
                return outputOpen;
            },
            [this](const std::string& note) { notes.push_back(note); }, [this] { return now; });
        feed->begin();
    }
    // Returns what the feed returns for the record; false means the feed has ended.
    bool take(std::uint8_t kind, Bytes payload) { return feed->take(HelperRecord{kind, std::move(payload)}); }
    // Sends only a slice with no parameter sets, so it decodes only after `startStream()` has run.
    bool picture() { return take(HelperRecord::video, annexB({slice})); }
    // Sends parameter sets and a key picture in one record, so the decoder opens and yields the
    // stream's first picture.
    void startStream() {
        tovi::testing::SequenceFields fields;
        take(HelperRecord::video, annexB({tovi::testing::sequenceParameterSet(fields),
                                          tovi::testing::pictureParameterSet(0, 0), idr}));
    }
    // A picture file of three slots of width × height (or `bytes` long), and the preview-on record's payload.
    Bytes previewFile(int width, int height, std::int64_t bytes = -1, const std::string& name = "preview") {
        const std::string path = directory / name;
        // Creates the file empty and then sets its length, so its size is exact without writing
        // any pixels.
        std::ofstream(path).close();
        EXPECT_EQ(::truncate(path.c_str(), bytes < 0 ? PictureSlots::fileBytes(width, height) : bytes), 0);
        return tovi::video::PreviewFile{path, {width, height}}.payload();
    }
    // Keeps only the lines that announce a picture written to the preview file.
    std::vector<std::string> pictureLines() const {
        std::vector<std::string> found;
        for (const std::string& line : lines) {
            if (line.starts_with("F ")) {
                found.push_back(line);
            }
        }
        return found;
    }
};

// The note the feed gives once it has connected to the camera's input.
const std::string started = "Tovi Camera feed: started the camera's input at 8 \u00D7 8";
const std::string notThere =
    "Tovi Camera feed: Tovi Camera's input isn't there yet; decoding, and looking for it every 2 s";

} // namespace

// The feed decodes without a camera and looks again only after 2 s. It sees the camera at 2000 ms
// but not at 1999 ms, so there are two device looks in all and three decoded pictures, each
// answered by "D".
TEST_F(H264FeedOnFakes, DecodesWithoutTheCameraAndConnectsAtTheNextLookTwoSecondsOn) {
    make();
    startStream();
    EXPECT_THAT(notes,
                ElementsAre(notThere, "Tovi Camera feed: decoding 320 \u00D7 240 with fakecodec in a test"));
    system.addCamera();
    now = 1999 * millisecond;
    picture();
    EXPECT_TRUE(system.fed.empty());
    now = 2000 * millisecond;
    picture();
    EXPECT_EQ(notes.back(), started);
    EXPECT_EQ(system.fed.size(), 1u);
    // "READY" comes first and then one "D" per decoded picture, whether or not the camera was fed.
    EXPECT_THAT(lines, ElementsAre("READY", "D", "D", "D"));
    EXPECT_EQ(system.deviceLooks, 2);
}

// Made with one quarter turn, so the 4 × 2 decoded picture stands upright before it is fitted into
// 8 × 8.
TEST_F(H264FeedOnFakes, TurnsAndLetterboxesEveryPictureIntoTheCameraSize) {
    system.addCamera();
    make(1);
    startStream();
    ASSERT_EQ(system.sink->waiting.size(), 1u);
    const auto& pixels = system.sink->waiting.front()->pixels;
    // The 4 × 2 picture turned is 2 × 4, scaled to 4 × 8 in the middle of 8 × 8: black bars left and right.
    const auto at = [&](int x, int y) {
        std::uint32_t value;
        // Reads the pixel as a 32-bit word. On a little-endian host, blue, green, red and alpha
        // bytes read as 0xAARRGGBB, so the fixture's colour becomes 0xFF3C3CC8.
        std::memcpy(&value, pixels.pixels + y * pixels.rowBytes + x * 4, 4);
        return value;
    };
    // The scaler may round each channel by a step or two.
    for (int y : {0, 7}) {
        EXPECT_EQ(at(0, y), 0xFF000000u);
        EXPECT_EQ(at(1, y), 0xFF000000u);
        EXPECT_TRUE(wordsNear(at(2, y), 0xFF3C3CC8u, 3)) << std::hex << at(2, y);
        EXPECT_TRUE(wordsNear(at(5, y), 0xFF3C3CC8u, 3)) << std::hex << at(5, y);
        EXPECT_EQ(at(6, y), 0xFF000000u);
    }
}

// The first picture fills the sink's queue, and the next three find it full and are dropped. After
// `take()` empties it, one more goes in, so 2 are sent, 1 is taken and 3 are dropped, and all five
// still get a "D".
TEST_F(H264FeedOnFakes, PicturesTheExtensionDoesNotTakeAreDroppedButAlwaysAnnounced) {
    system.addCamera();
    make();
    startStream();
    for (int i = 0; i < 3; ++i) {
        now += 33 * millisecond;
        picture();
    }
    system.sink->take();
    now += 33 * millisecond;
    picture();
    EXPECT_EQ(feed->feed().report().sent(), 2);
    EXPECT_EQ(feed->feed().report().dropped(), 3);
    EXPECT_EQ(feed->feed().report().taken(), 1);
    EXPECT_THAT(lines, ElementsAre("READY", "D", "D", "D", "D", "D"));
}

// There is no camera, so only the preview uses the pictures.
TEST_F(H264FeedOnFakes, PreviewPicturesComeAtMostFifteenTimesASecond) {
    make();
    take(HelperRecord::previewOn, previewFile(4, 4));
    startStream();
    // A picture every 10 ms for a second; no camera, so only the preview uses them.
    for (int i = 1; i < 100; ++i) {
        // With the picture from `startStream` at 0 ms and these 99 pictures, there are 100 in all.
        now = i * 10 * millisecond;
        picture();
    }
    const auto shown = pictureLines();
    // At most one picture every 1/15 s fits a 10 ms grid as one every 70 ms, from 0 to 980 ms,
    // which gives 15. In the expected lines, the second number runs 1 to 15 and the first cycles
    // through the file's three slots.
    ASSERT_EQ(shown.size(), 15u);
    EXPECT_EQ(shown.front(), "F 1 1 4 4");
    EXPECT_EQ(shown.back(), "F 0 15 4 4");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "D"), 100);
}

// The second file carries on the numbering from 2 to 3 with its own size, and the slot goes on
// cycling. After `previewOff`, the picture at 300 ms is not shown.
TEST_F(H264FeedOnFakes, ANewPreviewFileGoesOnFromTheLastSequenceAndOffStopsIt) {
    make();
    take(HelperRecord::previewOn, previewFile(4, 4));
    startStream();
    now = 100 * millisecond;
    picture();
    take(HelperRecord::previewOn, previewFile(8, 4, -1, "second"));
    now = 200 * millisecond;
    picture();
    take(HelperRecord::previewOff, {});
    EXPECT_FALSE(feed->previewing());
    now = 300 * millisecond;
    picture();
    EXPECT_THAT(pictureLines(), ElementsAre("F 1 1 4 4", "F 2 2 4 4", "F 0 3 8 4"));
    EXPECT_EQ(feed->previewSequence(), 3);
}

// The main application shrinks the preview file while pictures are written into it: the preview ends with
// its note instead of the process with SIGBUS, and the camera is fed on.
TEST_F(H264FeedOnFakes, APreviewFileThatShrinksEndsThePreviewAndTheFeedGoesOn) {
    system.addCamera();
    make();
    take(HelperRecord::previewOn, previewFile(64, 64));
    startStream();
    ASSERT_THAT(pictureLines(), ElementsAre("F 1 1 64 64"));
    // Shrinks the file to nothing while the preview still has it mapped for writing.
    ASSERT_EQ(::truncate((directory / "preview").c_str(), 0), 0);
    now = 100 * millisecond;
    // Empties the sink's queue before each picture, so every picture can be fed and the count of
    // fed pictures shows the feed went on.
    system.sink->take();
    picture();
    EXPECT_FALSE(feed->previewing());
    EXPECT_THAT(notes,
                Contains("Tovi Camera feed: no preview: the picture file can't be written: it shrank or "
                         "its storage is full"));
    EXPECT_THAT(pictureLines(), ElementsAre("F 1 1 64 64"));
    now = 200 * millisecond;
    system.sink->take();
    picture();
    // Three pictures reach the camera: the one from `startStream` and the two after the shrink.
    EXPECT_EQ(system.fed.size(), 3u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "D"), 3);
}

// Each case first restores a working preview and then sends a bad `previewOn`. The feed must drop
// the preview with exactly one note and keep feeding the camera.
TEST_F(H264FeedOnFakes, AnUnusablePreviewIsLeftOutAndTheFeedGoesOn) {
    system.addCamera();
    make();
    const std::string fifo = directory / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = directory / "link";
    previewFile(4, 4, -1, "target");
    ASSERT_EQ(::symlink((directory / "target").c_str(), link.c_str()), 0);
    // Path bytes followed by eight 1 bytes, with no zero byte anywhere in the payload.
    Bytes noZero{'/', 't', 'm', 'p'};
    noZero.insert(noZero.end(), 8, 1);
    struct Case {
        Bytes payload;
        std::string note;
    };
    const Case cases[] = {
        {noZero, "Tovi Camera feed: a preview record that names no file and size was left out"},
        {previewFile(4, 4, 100, "small"), "Tovi Camera feed: no preview: the picture file holds 100 bytes, "
                                          "pictures of 4 \u00D7 4 need 240"},
        // The main application names the file; it may not make us write through a link or wait on a FIFO.
        {tovi::video::PreviewFile{link, {4, 4}}.payload(), "Tovi Camera feed: no preview: can't open the "
                                                           "picture file " +
                                                               link + " (Too many levels of symbolic links)"},
        {tovi::video::PreviewFile{fifo, {4, 4}}.payload(),
         "Tovi Camera feed: no preview: the picture file " + fifo + " is no regular file of this user's"},
    };
    startStream();
    for (const Case& entry : cases) {
        notes.clear();
        take(HelperRecord::previewOn, previewFile(4, 4));
        ASSERT_TRUE(feed->previewing());
        take(HelperRecord::previewOn, entry.payload);
        EXPECT_FALSE(feed->previewing());
        EXPECT_THAT(notes, ElementsAre(entry.note));
        system.sink->take();
        EXPECT_TRUE(picture());
    }
    // One picture from `startStream` and one per case; the sink is emptied before each, so all
    // five are sent.
    EXPECT_EQ(feed->feed().report().sent(), 5);
    // No bad record ever left a preview running long enough to show a picture.
    EXPECT_THAT(pictureLines(), IsEmpty());
}

// The expected notes show that `HelperRecord::size` is kind 2. `take` returns true for it and for
// the unknown kind 9, so the feed goes on.
TEST_F(H264FeedOnFakes, SizeAndUnknownRecordsAreLeftOutWithANote) {
    make();
    notes.clear();
    EXPECT_TRUE(take(HelperRecord::size, tovi::video::HelperSize{4, 4}.payload()));
    EXPECT_TRUE(take(9, {}));
    EXPECT_THAT(notes, ElementsAre("Tovi Camera feed: a record of kind 2 was left out",
                                   "Tovi Camera feed: a record of kind 9 was left out"));
}

TEST_F(H264FeedOnFakes, ADecoderFailureEndsWithItsLineAfterTheCallAndStopsTheSink) {
    system.addCamera();
    // The scripted decoder refuses to open its session with this status.
    decoder.sessionStatuses = {-12911};
    make();
    EXPECT_FALSE(take(HelperRecord::video, annexB({tovi::testing::sequenceParameterSet({}),
                                                   tovi::testing::pictureParameterSet(0, 0), idr})));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "READY");
    EXPECT_THAT(lines[1], testing::StartsWith("E fakecodec refused the stream"));
    // The note holds the same text as the "E" line without its leading "E ".
    EXPECT_EQ(notes.back(), "Tovi Camera feed: " + lines[1].substr(2));
    // `finish` gives 1 after a decoder failure, and the sink started at `begin` is stopped.
    EXPECT_EQ(feed->finish(), 1);
    EXPECT_THAT(system.calls, ElementsAre("start 3", "stop 3"));
}

TEST_F(H264FeedOnFakes, AClosedOutputEndsTheFeedWithStatusZero) {
    system.addCamera();
    make();
    startStream();
    // The output callback now fails, so the next picture's "D" can't be written and `take` returns
    // false.
    outputOpen = false;
    EXPECT_FALSE(picture());
    // A closed output is a normal end, so the status is 0.
    EXPECT_EQ(feed->finish(), 0);
    EXPECT_THAT(system.calls, ElementsAre("start 3", "stop 3"));
}

TEST_F(H264FeedOnFakes, AnExtensionThatWentAwayIsLookedForAgainEveryTwoSeconds) {
    system.addCamera();
    make();
    startStream();
    // The fake sink now acts as gone, so feeding the next picture finds it closed and disconnects.
    system.sink->closed = true;
    now = 500 * millisecond;
    picture();
    EXPECT_FALSE(feed->feed().connected());
    // The look at 0 s still counts: the next is due at 2 s.
    now = 1999 * millisecond;
    picture();
    EXPECT_FALSE(feed->feed().connected());
    now = 2000 * millisecond;
    picture();
    EXPECT_TRUE(feed->feed().connected());
    EXPECT_THAT(system.calls, ElementsAre("start 3", "stop 3", "start 3"));
    // Fed twice: the picture from `startStream`, and the one at 2000 ms after the reconnect.
    EXPECT_EQ(system.fed.size(), 2u);
}

// Every decoded picture after the sink first started is in a summary line, sent or dropped, whatever kept it
// out: a full queue, no free frame (the extension holds them all), an extension that went away; the summary
// at the end holds those of the last period.
TEST_F(H264FeedOnFakes, EveryDecodedPictureIsInASummaryOnceTheFeedHasBegun) {
    system.addCamera();
    make();
    startStream();
    now = 33 * millisecond;
    picture(); // the queue is full
    system.sink->take();
    std::vector<std::shared_ptr<tovi::cameraclient::Frame>> held;
    // Takes every free frame out of the pool and keeps them, so the feed has none for the next
    // picture.
    while (auto frame = feed->feed().pool()->take()) {
        held.push_back(std::move(frame));
    }
    now = 66 * millisecond;
    picture(); // no frame is free
    // Giving the frames back before the later pictures means only the one at 66 ms is dropped for
    // want of a frame.
    held.clear();
    system.sink->closed = true;
    now = 100 * millisecond;
    picture(); // the extension has gone
    now = 2000 * millisecond;
    picture(); // the next look finds it again
    // `finish` writes the summary of the last period, which the loop below adds in with the
    // earlier ones.
    EXPECT_EQ(feed->finish(), 0);
    std::int64_t sent = 0;
    std::int64_t dropped = 0;
    for (const std::string& note : notes) {
        // Summary notes that fail to parse all three numbers are skipped, so other notes don't
        // count.
        long long s = 0, t = 0, d = 0;
        if (std::sscanf(note.c_str(), "Tovi Camera feed: sent %lld, taken %lld, dropped %lld", &s, &t, &d) ==
            3) {
            sent += s;
            dropped += d;
        }
    }
    EXPECT_EQ(sent, 2);
    EXPECT_EQ(dropped, 3);
    // Each "D" line stands for one decoded picture, so the summaries must account for every one of
    // them.
    EXPECT_EQ(sent + dropped, std::count(lines.begin(), lines.end(), "D"));
}

// Uses the real decoder and `run` over a pipe. The five bytes written form a header that, by the
// expected text, is read as a record far too large to be one, so `run` stops with status 1.
TEST(CameraH264Feed, RunEndsOnAnOutOfStepInputWithItsLine) {
    FakeCameraSystem system;
    system.addCamera();
    std::vector<std::string> lines;
    std::vector<std::string> notes;
    CameraH264Feed feed(
        8, 8, 0, system, tovi::media::libavcodecDecompression(),
        [&](std::string_view line) {
            lines.emplace_back(line);
            return true;
        },
        [&](const std::string& note) { notes.push_back(note); }, [] { return std::uint64_t{0}; });
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const Bytes header{1, 0x01, 0x00, 0x00, 0x01};
    ASSERT_EQ(::write(ends[1], header.data(), header.size()), 5);
    ::close(ends[1]);
    tovi::camera::FeedInput input(ends[0]);
    EXPECT_EQ(feed.run(input), 1);
    ::close(ends[0]);
    const std::string text = "a record of 16777217 bytes is no record: the input is out of step";
    EXPECT_THAT(lines, ElementsAre("READY", "E " + text));
    EXPECT_EQ(notes.back(), "Tovi Camera feed: " + text);
    EXPECT_THAT(system.calls, ElementsAre("start 3", "stop 3"));
}

TEST(CameraH264Feed, RunFeedsEveryPictureOfARealClipAndNotesACutEnd) {
    FakeCameraSystem system;
    system.addCamera();
    std::vector<std::string> lines;
    std::vector<std::string> notes;
    CameraH264Feed feed(
        64, 36, 0, system, tovi::media::libavcodecDecompression(),
        [&](std::string_view line) {
            lines.emplace_back(line);
            return true;
        },
        [&](const std::string& note) { notes.push_back(note); }, [] { return std::uint64_t{0}; });
    tovi::testing::ClipRequest clip;
    clip.source = "color=c=0x33618C";
    clip.width = 128;
    clip.height = 72;
    clip.frames = 4;
    // Encodes a 4-picture clip of one colour at 128 × 72, which the feed fits into its 64 × 36
    // camera size.
    Bytes records = tovi::testing::videoRecords(tovi::testing::encodeClip(clip));
    // Appends the start of a record that never ends, so the input stops inside a record.
    records.insert(records.end(), {1, 0, 0});
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // Writes on another thread, because a clip larger than the pipe's buffer would block a write
    // on this thread before `run` reads anything.
    std::thread writer([&] {
        ASSERT_EQ(::write(ends[1], records.data(), records.size()), static_cast<ssize_t>(records.size()));
        ::close(ends[1]);
    });
    tovi::camera::FeedInput input(ends[0]);
    // A cut final record only gives a note; `run` still ends with 0.
    EXPECT_EQ(feed.run(input), 0);
    writer.join();
    ::close(ends[0]);
    EXPECT_THAT(lines, ElementsAre("READY", "D", "D", "D", "D"));
    // The extension never takes: the first picture went in, the other three are dropped, and the summary at
    // the end says so although no 5 s have passed.
    ASSERT_GE(notes.size(), 2u);
    EXPECT_THAT(std::vector(notes.end() - 2, notes.end()),
                ElementsAre("Tovi Camera feed: the input ended inside a record",
                            "Tovi Camera feed: sent 1, taken 0, dropped 3 (queue full)"));
    ASSERT_EQ(system.fed.size(), 1u);
    // The colour comes through the decoder and the fitter within rounding.
    const std::uint32_t fed = system.fed.front();
    // The expected colour is the clip's source colour, checked per channel from the fed 0xRRGGBB
    // word.
    EXPECT_NEAR(int(fed >> 16 & 0xFF), 0x33, 3);
    EXPECT_NEAR(int(fed >> 8 & 0xFF), 0x61, 3);
    EXPECT_NEAR(int(fed & 0xFF), 0x8C, 3);
    EXPECT_THAT(system.calls, ElementsAre("start 3", "stop 3"));
}
