/*
 * Exercises the screen capture engine against a fake screen, fake encoders and a fake sink, with a
 * manual executor standing in for both the host clock and the capture queue. The fixture builds
 * the engine from its Arguments and records every ready, ended and said callback in vectors. Each
 * helper acts and then runs all ready work, so a check right after it sees the effect. Times are
 * nanoseconds on the executor's clock. Encode times are milliseconds counted from the first
 * picture.
 */
#include "ToviCapture/ScreenCapture.hpp"

#include "CaptureFakes.hpp"
#include "FlvStream.hpp"
#include "Platform/Dispatch/ManualExecutor.hpp"
#include "ToviCapture/Encoder.hpp"

#include <gtest/gtest.h>

using namespace tovi::capture;
using namespace std::chrono_literals;
using tovi::dispatch::ManualExecutor;
using tovi::testing::FakeEncoders;
using tovi::testing::FakeScreen;
using tovi::testing::FakeSink;

namespace {

// Nanoseconds in one millisecond; the executor's clock and the picture stamps are all in
// nanoseconds.
constexpr std::int64_t ms = 1'000'000;
constexpr std::int64_t startTime = 5'000 * ms; // the host clock when the test starts

// The defaults are display 42, a 1280x720 box with fitting on, 30 frames a second and 4 Mbit/s.
// Tests change the arguments before the engine is made.
class Engine : public ::testing::Test {
protected:
    Engine() {
        arguments.display = 42;
        arguments.width = 1280;
        arguments.height = 720;
        arguments.fit = true;
        arguments.fps = 30;
        arguments.bitrate = 4'000'000;
    }

    // Builds a fresh engine from the current arguments. The callbacks only append to the fixture's
    // vectors, so tests check what was announced and in which order.
    void make() {
        ScreenCapture::Callbacks callbacks;
        callbacks.ready = [this](int width, int height, bool lowLatency) {
            readies.push_back({width, height, lowLatency});
        };
        callbacks.ended = [this](const CaptureEnd& end) { ends.push_back(end); };
        callbacks.said = [this](const std::string& line) { said.push_back(line); };
        // The fixture's own maker takes precedence; when it is empty the fake encoders make every
        // encoder, so their records cover the whole run.
        engine = ScreenCapture::make(arguments, sink, screen, maker ? maker : encoders.maker(), queue,
                                     std::move(callbacks));
    }

    // Makes the engine on first use. Runs start and the work it queues, then unwraps the result.
    // An empty outer optional means the completion never ran, which the EXPECT reports. An empty
    // inner optional means the capture started.
    std::optional<CaptureEnd> start() {
        if (!engine) {
            make();
        }
        std::optional<std::optional<CaptureEnd>> result;
        engine->start([&result](std::optional<CaptureEnd> failure) { result = failure; });
        executor.runReady();
        EXPECT_TRUE(result) << "start did not finish";
        // Both an unfinished start and a successful one return nullopt here; the EXPECT above is
        // what tells them apart.
        return result ? *result : std::nullopt;
    }

    // The executor's current time in nanoseconds.
    std::int64_t now() { return executor.clock().now(); }

    // A new complete picture from the display, stamped now unless told otherwise.
    void show(std::optional<std::int64_t> at = std::nullopt, int width = 0, int height = 0) {
        screen.show(at.value_or(now()), width, height);
        executor.runReady();
    }

    // Running ready work right after the command applies it on the queue before the test checks
    // encoders or the screen.
    void command(const Command& command) {
        engine->command(command);
        executor.runReady();
    }

    // Times (ms) and key flags of all encodes so far.
    std::vector<std::pair<std::int64_t, bool>> encoded() {
        // Collects the encodes of every encoder made so far, in the order the fake encoders
        // recorded them, so timestamps can be checked across encoder changes.
        std::vector<std::pair<std::int64_t, bool>> result;
        for (const auto& e : encoders.encodes()) {
            result.push_back({e.milliseconds, e.key});
        }
        return result;
    }

    // One ready announcement: the stream size and the low-latency flag as given to the callback.
    // The defaulted comparison lets whole vectors be checked at once.
    struct Ready {
        int width, height;
        bool lowLatency;
        bool operator==(const Ready&) const = default;
    };

    ManualExecutor executor{startTime};
    tovi::dispatch::Queue& queue = executor.makeQueue("now.zentorvik.capture");
    FakeScreen screen;
    FakeEncoders encoders;
    MakeEncoder maker; // the fake encoders when empty
    // Shared so the engine and the test see the same writes; the codec loop below swaps in a new
    // sink for each case.
    std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
    Arguments arguments;
    std::vector<Ready> readies;
    std::vector<CaptureEnd> ends;
    std::vector<std::string> said;
    std::shared_ptr<ScreenCapture> engine;
};

} // namespace

// The display is scaled by the smaller of the two box ratios, never enlarged, and each side is
// rounded down to even with a floor of 2. For example, 2880x1800 into 1920x1080 uses min(0.667,
// 0.6) = 0.6, which gives 1728x1080.
TEST(Fit, ScalesDownIntoTheBoxWithTheLimitingSideExact) {
    struct Case {
        int displayWidth, displayHeight, boxWidth, boxHeight, width, height;
    };
    // In the 3804x2140 row the height limits (1080/2140 is below 1920/3804). The width 1919.77
    // floors to 1919, then drops to 1918 to be even, while the height stays exactly 1080. A zero
    // or negative display side gives 0x0.
    const Case cases[] = {
        {2880, 1800, 1920, 1080, 1728, 1080}, {3456, 2234, 1920, 1080, 1670, 1080},
        {1280, 800, 1920, 1080, 1280, 800},   // never enlarged
        {3804, 2140, 1920, 1080, 1918, 1080}, // floating point gives 1078 high
        {1, 1000, 1280, 720, 2, 720},         // a side below 2 becomes 2
        {1921, 1081, 4000, 4000, 1920, 1080}, // odd sides round down to even
        {1920, 1080, 1281, 721, 1280, 720},   // an odd box: width limits, 720.56 high
        {0, 1080, 1280, 720, 0, 0},           {1920, -1, 1280, 720, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fit(c.displayWidth, c.displayHeight, c.boxWidth, c.boxHeight), std::pair(c.width, c.height))
            << c.displayWidth << "x" << c.displayHeight << " in " << c.boxWidth << "x" << c.boxHeight;
    }
}

// Display 0 asks for the main display: the one marked primary, or else the first listed. With fit,
// 1280x800 in a 640x360 box scales by min(0.5, 0.45), which gives 576x360. Without fit, the
// requested 1281x721 only rounds down to 1280x720.
TEST_F(Engine, StartsTheDisplaysCaptureAtTheStreamsSize) {
    struct Case {
        const char* name;
        std::vector<tovi::screen::Display> displays;
        std::uint32_t display;
        bool fit;
        int width, height;
        std::uint32_t captured;
        int capturedWidth, capturedHeight;
    };
    const Case cases[] = {
        {"fit", {{42, 2880, 1800, false}}, 42, true, 1920, 1080, 42, 1728, 1080},
        {"exact size, rounded down to even", {{42, 800, 600, false}}, 42, false, 1281, 721, 42, 1280, 720},
        {"the main display is the primary one",
         {{5, 1280, 800, false}, {6, 3804, 2140, true}},
         0,
         true,
         1920,
         1080,
         6,
         1918,
         1080},
        {"else the first", {{5, 1280, 800, false}, {6, 3804, 2140, false}}, 0, true, 640, 360, 5, 576, 360},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        screen.list = c.displays;
        arguments.display = c.display;
        arguments.fit = c.fit;
        arguments.width = c.width;
        arguments.height = c.height;
        arguments.cursor = true;
        // Dropping the engine makes start() build a new one with this case's arguments.
        engine.reset();
        EXPECT_EQ(start(), std::nullopt);
        ASSERT_NE(screen.current, nullptr);
        EXPECT_EQ(screen.current->display, c.captured);
        EXPECT_EQ(screen.current->settings.width, c.capturedWidth);
        EXPECT_EQ(screen.current->settings.height, c.capturedHeight);
        EXPECT_EQ(screen.current->settings.fps, 30);
        EXPECT_TRUE(screen.current->settings.cursor);
        // Cleared so that the next case's ASSERT can only pass on a capture that case started.
        screen.current = nullptr;
    }
}

// A missing window system, a missing display or a refused capture end as stopped. A display with a
// zero side ends as failed. Each message carries the screen's own reason.
TEST_F(Engine, AStartThatCannotCaptureSaysWhy) {
    struct Case {
        const char* name;
        std::vector<tovi::screen::Display> displays;
        std::uint32_t display;
        std::optional<std::string> unreachable, refusal;
        CaptureEnd end;
    };
    const Case cases[] = {
        {"no window system",
         {},
         42,
         "no X server answers at \":9\"",
         {},
         CaptureEnd::stopped("the screen can't be recorded: no X server answers at \":9\"")},
        {"no such display",
         {{42, 1920, 1080, false}},
         7,
         {},
         {},
         CaptureEnd::stopped("display 7 is not there")},
        {"no main display", {}, 0, {}, {}, CaptureEnd::stopped("display 0 is not there")},
        {"a display without size",
         {{42, 0, 1080, false}},
         42,
         {},
         {},
         CaptureEnd::failed("no size to capture display 42 at")},
        {"the capture refused",
         {{42, 1920, 1080, false}},
         42,
         {},
         "the X server lacks the DAMAGE extension",
         CaptureEnd::stopped("the screen can't be recorded: the X server lacks the DAMAGE extension")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        screen.list = c.displays;
        screen.unreachable = c.unreachable;
        screen.refusal = c.refusal;
        arguments.display = c.display;
        engine.reset();
        EXPECT_EQ(start(), c.end);
        // A start that fails must leave no pacing timer behind.
        EXPECT_EQ(executor.pending(), 0u) << "no pacing without a capture";
        EXPECT_EQ(screen.current, nullptr);
    }
}

// Commands sent before start are kept and applied once the capture exists. Both the capture rate
// and the first encoder's settings reflect them.
TEST_F(Engine, CommandsQueuedBeforeTheStartAreNotLost) {
    make();
    engine->command(Command::fps(10));
    engine->command(Command::bitrate(700'000));
    EXPECT_EQ(start(), std::nullopt);
    EXPECT_EQ(screen.current->settings.fps, 10);
    show();
    EXPECT_EQ(encoders.last().settings.fps, 10);
    EXPECT_EQ(encoders.last().settings.bitrate, 700'000);
}

// The first picture writes the file header and becomes time zero. Later stamps are rounded to
// whole milliseconds and must rise by at least 1 ms. 40.9 ms rounds to 41, which the previous
// frame already used, so it goes out at 42. The older 20 ms picture goes out at 43, and the
// resized one at 44.
TEST_F(Engine, TheFirstPictureWritesTheFileHeaderAndTimesCountFromIt) {
    start();
    // Stamped 3 ms after now, so the test shows that times count from the picture's own stamp and
    // not from the start.
    const std::int64_t origin = now() + 3 * ms;
    show(origin);
    ASSERT_EQ(sink->writes.size(), 1u);
    EXPECT_EQ(sink->writes[0], Flv::header());
    const auto& settings = encoders.last().settings;
    EXPECT_EQ(settings.width, 1280);
    EXPECT_EQ(settings.height, 720);
    EXPECT_EQ(settings.codec, Codec::h264);
    EXPECT_EQ(settings.fps, 30);
    EXPECT_EQ(settings.bitrate, 4'000'000);
    EXPECT_EQ(settings.keyframeInterval, 10);

    show(origin + 33'400'000);        // 33.4 ms
    show(origin + 40'400'000);        // 40.4 ms
    show(origin + 40'500'000);        // rounds to 41 ms: later
    show(origin + 40'900'000);        // rounds to 41 ms again: 1 ms after
    show(origin + 20 * ms);           // older than the last
    show(origin + 20 * ms, 640, 360); // a new size: a new encoder, no new file header
    EXPECT_EQ(encoded(),
              (std::vector<std::pair<std::int64_t, bool>>{
                  {0, false}, {33, false}, {40, false}, {41, false}, {42, false}, {43, false}, {44, false}}));
    // Only the size change made a second encoder. The sink still holds just the header, because
    // the fake encoders write nothing.
    ASSERT_EQ(encoders.made.size(), 2u);
    EXPECT_EQ(encoders.last().settings.width, 640);
    EXPECT_EQ(sink->writes.size(), 1u);
}

TEST_F(Engine, TheFirstTagIsAtZeroWhenMorePicturesCameBeforeTheEncoderTookTheFirst) {
    // The screen's thread goes on taking pictures on the rate's grid while the queue makes the first encoder,
    // so its next picture reaches the queue with the first: the encoder gets both in a row.
    constexpr std::int64_t interval = 1'000'000'000 / 30;
    // The real encoder maker is used here, so the written stream is decoded in full for each
    // codec.
    for (const Codec codec : {Codec::h264, Codec::hevc}) {
        SCOPED_TRACE(std::string(text(codec)));
        arguments.codec = codec;
        arguments.width = 320;
        arguments.height = 180;
        maker = Encoder::maker();
        engine.reset();
        sink = std::make_shared<FakeSink>();
        said.clear();
        ASSERT_EQ(start(), std::nullopt);
        // Both pictures are handed straight to the capture handlers, one frame interval apart,
        // before the queue runs. The queue then meets them in a row. The interval is 33,333,333
        // ns, so the second frame's tag is at 33 ms.
        const std::int64_t origin = now() + 2 * ms;
        for (int index = 0; index < 2; ++index) {
            auto picture = std::make_shared<tovi::media::I420Picture>(320, 180);
            for (int plane = 0; plane < 3; ++plane) {
                // The luma value differs between the two pictures (40, then 100) while chroma
                // stays at 128, so the encoder sees two distinct pictures.
                std::fill_n(picture->plane(plane), picture->stride(plane) * picture->planeHeight(plane),
                            static_cast<std::uint8_t>(plane == 0 ? 40 + 60 * index : 128));
            }
            screen.current->handlers.picture(std::move(picture), origin + index * interval);
        }
        executor.runReady();
        // 102 ms after start is 100 ms after the first picture, which was stamped 2 ms after
        // start; that is the CLOCK 100 expected below.
        executor.advance(102ms);
        command(Command::clock());
        bool stopped = false;
        // Stopping completes the encoder, which flushes every frame into the sink before the
        // stream is parsed.
        engine->stop([&stopped] { stopped = true; });
        executor.runReady();
        ASSERT_TRUE(stopped);

        tovi::testing::FlvStream stream;
        for (const auto& bytes : sink->writes) {
            stream.add(std::string(bytes.begin(), bytes.end()));
        }
        ASSERT_TRUE(stream.headerValid());
        ASSERT_FALSE(stream.broken());
        std::vector<std::uint32_t> frames;
        for (const auto& tag : stream.tags()) {
            if (!tag.sequenceHeader()) {
                frames.push_back(tag.milliseconds);
            }
        }
        EXPECT_EQ(frames, (std::vector<std::uint32_t>{0, 33}));
        EXPECT_EQ(stream.tags().front().milliseconds, 0u) << "the sequence header carries its frame's time";
        // The clock counts from the same picture as the tags.
        EXPECT_EQ(said, std::vector<std::string>{"CLOCK 100"});
        int errors = 0;
        EXPECT_EQ(tovi::testing::decodeStream(stream, codec == Codec::h264 ? "h264" : "hevc", errors), 2u);
        EXPECT_EQ(errors, 0);
    }
}

// Pacing ticks fall every 50 ms from the start. The picture arrives at 20 ms, and the tick at 1050
// ms is the first one at least a second after it. The repeat is stamped with the tick's time, 1030
// ms after the picture, and reuses the same picture object.
TEST_F(Engine, AStillScreenIsRepeatedOnceASecondStampedWithTheTick) {
    start(); // the first tick comes 50 ms from here
    const std::int64_t origin = now() + 20 * ms;
    executor.advance(20ms);
    show();
    executor.advance(980ms);
    EXPECT_EQ(encoded().size(), 1u) << "no repeat before a second has passed";
    executor.advance(50ms); // the tick at 1050 ms from the start: 1030 ms after the picture
    ASSERT_EQ(encoded().size(), 2u);
    EXPECT_EQ(encoded()[1], std::pair(std::int64_t{1030}, false));
    EXPECT_EQ(encoders.last().encodes[1].picture, encoders.last().encodes[0].picture);
    executor.advance(1000ms);
    EXPECT_EQ(encoded().back(), std::pair(std::int64_t{2030}, false));
    EXPECT_EQ(origin + 2030 * ms, now());
}

// At 30 frames a second two intervals are 66.7 ms. After the picture at 40 ms, the ticks at 50 and
// 100 ms are too close, so the key frame goes out at the 150 ms tick, stamped 110.
TEST_F(Engine, AKeyFrameOnAStillScreenComesAtTheFirstTickTwoFrameIntervalsAfterTheLastEncode) {
    start();
    executor.advance(40ms);
    show();                       // at 40 ms from the start
    command(Command::keyframe()); // ticks at 50 and 100 ms are too early (10 and 60 ms < 66.7 ms)
    executor.advance(60ms);
    EXPECT_EQ(encoded().size(), 1u);
    executor.advance(50ms);
    EXPECT_EQ(encoded(), (std::vector<std::pair<std::int64_t, bool>>{{0, false}, {110, true}}));
    executor.advance(500ms);
    EXPECT_EQ(encoded().size(), 2u) << "the request is met once";

    // On a moving screen the next picture carries the request.
    command(Command::keyframe());
    show();
    EXPECT_EQ(encoded().back().second, true);
}

// With more than three writes pending at the sink, nothing is encoded. The pictures from 10 and 20
// ms are replaced by the freshest. Once the backlog drops to three, the next tick encodes that
// freshest picture once, as the key frame asked for meanwhile.
TEST_F(Engine, WhileTheReaderLagsOnlyTheFreshestPictureIsKeptAndSentOnceItCatchesUp) {
    start();
    show();
    sink->pending = 4;
    executor.advance(10ms);
    show();
    executor.advance(10ms);
    const auto freshest = screen.show(now());
    command(Command::keyframe());
    executor.advance(2000ms);
    EXPECT_EQ(encoded().size(), 1u) << "nothing is encoded while more than three writes wait";
    sink->pending = 3;
    executor.advance(50ms);
    ASSERT_EQ(encoded().size(), 2u);
    EXPECT_TRUE(encoded()[1].second) << "the key-frame request waited too";
    EXPECT_EQ(encoders.last().encodes[1].picture, freshest);
    executor.advance(500ms);
    EXPECT_EQ(encoded().size(), 2u) << "sent once";
}

// Each failure drops the failing encoder, and the next picture makes a new one. Five failures in a
// row end the capture, unless an encoder in between reaches its second output. The end carries the
// last failure's message.
TEST_F(Engine, FiveFailuresWithoutAnEncoderGettingGoingEndTheCapture) {
    start();
    show();
    ASSERT_EQ(encoders.made.size(), 1u);
    const std::string refused = "the encoder refused a frame (-12)";
    for (int failure = 1; failure <= 4; ++failure) {
        encoders.last().failed(refused);
        executor.runReady();
        EXPECT_FALSE(encoders.last().alive) << "the failing encoder is dropped";
        show();
        EXPECT_EQ(encoders.made.size(), static_cast<std::size_t>(failure + 1))
            << "the next picture makes a new one";
    }
    EXPECT_TRUE(ends.empty());
    // An encoder that reaches its second output starts the count again.
    encoders.last().output(Bytes{1});
    encoders.last().output(Bytes{2});
    executor.runReady();
    for (int failure = 1; failure <= 4; ++failure) {
        encoders.last().failed(refused);
        executor.runReady();
        show();
    }
    EXPECT_TRUE(ends.empty());
    encoders.last().failed(refused);
    executor.runReady();
    EXPECT_EQ(ends, std::vector<CaptureEnd>{CaptureEnd::failed(refused)});
    // The new encoder goes on from the last time.
    const auto all = encoded();
    // Times keep rising strictly across all the encoders, because each new encoder continues from
    // the last time used.
    for (std::size_t index = 1; index < all.size(); ++index) {
        EXPECT_GT(all[index].first, all[index - 1].first);
    }
}

// The first output is taken as the sequence header and written without an announcement. Ready
// comes at the next output. Outputs go to the sink as they are, after the file header. A later
// encoder's header and frame don't announce again.
TEST_F(Engine, ReadyIsAnnouncedOnceAtTheFirstPictureAfterASequenceHeader) {
    arguments.codec = Codec::hevc;
    start();
    show();
    encoders.last().output(Bytes{0xAA});
    executor.runReady();
    EXPECT_TRUE(readies.empty());
    encoders.last().output(Bytes{0xBB});
    executor.runReady();
    EXPECT_EQ(readies, (std::vector<Ready>{{1280, 720, false}}));
    EXPECT_EQ(sink->writes, (std::vector<Bytes>{Flv::header(), {0xAA}, {0xBB}}));

    encoders.last().failed("the encoder gave no parameter sets");
    executor.runReady();
    show();
    encoders.last().output(Bytes{0xCC});
    encoders.last().output(Bytes{0xDD});
    executor.runReady();
    EXPECT_EQ(readies.size(), 1u);
}

// A maker that returns no encoder ends the capture as failed with the maker's message.
TEST_F(Engine, AnEncoderThatCannotBeMadeEndsTheCapture) {
    start();
    encoders.refusal = "no h264 encoder for 1280x720 (-1)";
    show();
    EXPECT_EQ(ends, std::vector<CaptureEnd>{CaptureEnd::failed("no h264 encoder for 1280x720 (-1)")});
}

// Rate commands reach the running encoder and the screen, without a new encoder or a new sequence
// header. A later replacement encoder is made with the changed rates.
TEST_F(Engine, BitRateAndFrameRateChangeLiveAndSurviveANewEncoder) {
    start();
    show();
    command(Command::bitrate(500'000));
    command(Command::fps(10));
    EXPECT_EQ(encoders.last().bitrates, std::vector<std::int64_t>{500'000});
    EXPECT_EQ(encoders.last().frameRates, std::vector<int>{10});
    EXPECT_EQ(screen.current->frameRates, std::vector<int>{10});
    EXPECT_EQ(encoders.made.size(), 1u) << "no new encoder, so no new sequence header";

    // At 10 frames a second a key frame on a still screen waits two intervals of 100 ms.
    const std::int64_t before = encoded().size();
    command(Command::keyframe());
    executor.advance(150ms);
    EXPECT_EQ(static_cast<std::int64_t>(encoded().size()), before);
    executor.advance(50ms);
    EXPECT_EQ(static_cast<std::int64_t>(encoded().size()), before + 1);

    encoders.last().failed("the encoder refused a frame (-1)");
    executor.runReady();
    show();
    EXPECT_EQ(encoders.last().settings.bitrate, 500'000);
    EXPECT_EQ(encoders.last().settings.fps, 10);
}

// Before any picture the answer is none. Time since the first picture is rounded to milliseconds,
// so 1234.5 ms answers 1235. Fifty days is over 4.3 billion ms, so the answer stops at the largest
// 32-bit value.
TEST_F(Engine, TheClockAnswersFromTheFirstPicture) {
    start();
    command(Command::clock());
    show();
    executor.advance(std::chrono::nanoseconds(1'234'500'000));
    command(Command::clock());
    executor.clock().advance(std::chrono::hours(24 * 50)); // past the largest answer
    command(Command::clock());
    EXPECT_EQ(said, (std::vector<std::string>{"CLOCK none", "CLOCK 1235", "CLOCK 4294967295"}));
}

// A stop from the system ends the capture as stopped with the system's reason.
TEST_F(Engine, TheSystemStoppingTheCaptureEndsIt) {
    start();
    screen.current->handlers.stopped("display 42 is not there");
    EXPECT_EQ(ends, std::vector<CaptureEnd>{CaptureEnd::stopped("display 42 is not there")});
}

// Stop completes the encoder once and stops the screen. Pictures and ticks after it encode
// nothing, so only the first frame stays.
TEST_F(Engine, StopEndsCaptureAndPacingAndCompletesTheEncoder) {
    start();
    show();
    bool stopped = false;
    engine->stop([&stopped] { stopped = true; });
    executor.runReady();
    EXPECT_TRUE(stopped);
    EXPECT_TRUE(screen.current->stopped);
    EXPECT_EQ(encoders.last().completions, 1);
    show();
    executor.advance(5000ms);
    EXPECT_EQ(encoded().size(), 1u);
}
