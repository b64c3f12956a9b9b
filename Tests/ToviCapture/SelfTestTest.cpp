/*
 * Checks the self-test's parts. ReadTag accepts a write only when it is exactly one video tag.
 * judge checks the kept writes against the times of the self-test's steps and turns them into one
 * verdict line. Tests also cover the bitrate the self-test asks for and how a CaptureEnd prints. A
 * full SelfTest run then uses the fake screen and an encoder that turns each picture into a tag at
 * once, under a manual executor, and records the single status and line it ends with, with the
 * time taken.
 */
#include "ToviCapture/SelfTest.hpp"

#include "CaptureFakes.hpp"
#include "Platform/Dispatch/ManualExecutor.hpp"

#include <gtest/gtest.h>

using namespace tovi::capture;
using namespace std::chrono_literals;
using tovi::dispatch::ManualExecutor;

namespace {

// Nanoseconds in one millisecond.
constexpr std::int64_t ms = 1'000'000;

// Five-byte prefixes that open a tag's data for the three H.264 kinds the cases need.
const Bytes avcHeader{0x17, 0x00, 0x00, 0x00, 0x00};
const Bytes avcKey{0x17, 0x01, 0x00, 0x00, 0x00};
const Bytes avcDelta{0x27, 0x01, 0x00, 0x00, 0x00};

// A video tag whose data is the prefix followed by payload bytes of 0x55. Its size is prefix plus
// payload, for example 5 + 3 = 8.
Bytes tag(const Bytes& prefix, std::uint32_t milliseconds, std::size_t payload = 3) {
    return Flv::videoTag(prefix, Bytes(payload, 0x55), milliseconds);
}

// A kept write stamped at a host time given in milliseconds.
MemorySink::Write at(std::int64_t milliseconds, Bytes data) {
    return {milliseconds * ms, std::move(data)};
}

} // namespace

TEST(ReadTag, ReadsExactlyOneVideoTag) {
    // Raising the last byte makes the trailing size disagree with the tag, the "trailing size off
    // by one" case.
    Bytes offByOne = tag(avcKey, 7);
    offByOne.back() += 1;
    Bytes streamId = tag(avcKey, 7);
    streamId[9] = 1;
    Bytes twoInOne = tag(avcKey, 7);
    const Bytes second = tag(avcDelta, 8);
    twoInOne.insert(twoInOne.end(), second.begin(), second.end());
    Bytes audio = tag(avcKey, 7);
    audio[0] = 0x08;
    Bytes notHvc1 = tag({0x93, 0x68, 0x76, 0x63, 0x32}, 7);
    Bytes notAvc = tag({0x12, 0x01, 0x00, 0x00, 0x00}, 7);

    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<ReadTag> read;
    };
    // The third field is the data size: 5 + 30 = 35 for the sequence header and 5 + 3 = 8 for each
    // frame. The time is read back whole, even for 0x01020304.
    const Case cases[] = {
        {"H.264 sequence header", tag(avcHeader, 0, 30), ReadTag{ReadTag::Kind::parameters, 0, 35}},
        {"H.264 key frame", tag(avcKey, 0x01020304), ReadTag{ReadTag::Kind::key, 0x01020304, 8}},
        {"H.264 other frame", tag(avcDelta, 33), ReadTag{ReadTag::Kind::delta, 33, 8}},
        {"HEVC sequence start", tag({0x90, 0x68, 0x76, 0x63, 0x31}, 0),
         ReadTag{ReadTag::Kind::parameters, 0, 8}},
        {"HEVC key frame", tag({0x93, 0x68, 0x76, 0x63, 0x31}, 5), ReadTag{ReadTag::Kind::key, 5, 8}},
        {"HEVC other frame", tag({0xA3, 0x68, 0x76, 0x63, 0x31}, 6), ReadTag{ReadTag::Kind::delta, 6, 8}},
        {"trailing size off by one", offByOne, std::nullopt},
        {"stream id not zero", streamId, std::nullopt},
        {"two tags in one write", twoInOne, std::nullopt},
        {"an audio tag", audio, std::nullopt},
        {"extended header without hvc1", notHvc1, std::nullopt},
        {"not AVC", notAvc, std::nullopt},
        {"fewer than five data bytes", Flv::videoTag(Bytes{0x17, 0x01}, Bytes(2), 0), std::nullopt},
        {"no data at all", Flv::videoTag({}, {}, 0), std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadTag::read(c.bytes), c.read) << c.name;
    }
}

TEST(SelfTestJudge, ChecksInOrderAndReportsTheFirstFailure) {
    // The step times are nanoseconds. A key frame is asked for at 750 ms and the bitrate changes
    // at 1250 ms.
    const SelfTestTimes times{0, 50 * ms, 750 * ms, 1250 * ms};
    const std::vector<MemorySink::Write> good{at(0, Flv::header()),          at(10, tag(avcHeader, 0, 20)),
                                              at(50, tag(avcKey, 0)),        at(100, tag(avcDelta, 33)),
                                              at(780, tag(avcDelta, 700)),   at(800, tag(avcKey, 733)),
                                              at(1300, tag(avcDelta, 1200)), at(1301, tag(avcDelta, 1200))};
    // Copies the good run with one write swapped, so each case breaks exactly one rule.
    auto replaced = [&good](std::size_t index, MemorySink::Write write) {
        auto writes = good;
        writes[index] = std::move(write);
        return writes;
    };
    Bytes twoTags = tag(avcDelta, 33);
    const Bytes more = tag(avcDelta, 34);
    twoTags.insert(twoTags.end(), more.begin(), more.end());

    struct Case {
        const char* name;
        std::vector<MemorySink::Write> kept;
        const char* line;
    };
    // Checks run in order and the first broken one is reported. In the good run the key frame at
    // 800 ms is 50 ms after the ask, and two frames follow the new bitrate. Without that key
    // frame, four frames follow the ask (780, 800, 1300, 1301) with none being key. A frame at 32
    // ms after one at 33 ms runs time back.
    const Case cases[] = {
        {"all well", good,
         "SELFTEST OK size=1280x720 lowlatency=1 codec=h264 frames=6 keys=2 first_frame_ms=50 "
         "keyframe_after_ms=50 frames_after_bitrate=2 bytes=191"},
        {"no header", replaced(0, at(0, Bytes{0x46, 0x4C, 0x56})),
         "SELFTEST FAILED the stream does not start with the FLV header"},
        {"two tags in a write", replaced(3, at(100, twoTags)),
         "SELFTEST FAILED a write is not one whole video tag"},
        {"a frame first", replaced(1, at(10, tag(avcDelta, 0))),
         "SELFTEST FAILED the parameter sets do not come first"},
        {"no key frame first", replaced(2, at(50, tag(avcDelta, 0))),
         "SELFTEST FAILED the first frame is not a key frame"},
        {"time runs back", replaced(4, at(780, tag(avcDelta, 32))),
         "SELFTEST FAILED a frame's time runs back"},
        {"key frame too late", replaced(5, at(800, tag(avcDelta, 733))),
         "SELFTEST FAILED no key frame within two frames of the ask (4 frames followed)"},
        {"key frame after the new bit rate", replaced(7, at(1301, tag(avcKey, 1201))),
         "SELFTEST FAILED the new bitrate caused a key frame"},
        {"the asked key frame written after the new bit rate",
         {good[0], good[1], good[2], good[3], at(1260, tag(avcKey, 733)), good[6], good[7]},
         "SELFTEST OK size=1280x720 lowlatency=1 codec=h264 frames=5 keys=2 first_frame_ms=50 "
         "keyframe_after_ms=510 frames_after_bitrate=3 bytes=168"},
        {"a second key frame after the asked one and the new bit rate",
         {good[0], good[1], good[2], good[3], at(1260, tag(avcKey, 733)), good[6],
          at(1301, tag(avcKey, 1201))},
         "SELFTEST FAILED the new bitrate caused a key frame"},
        {"nothing after the new bit rate", std::vector<MemorySink::Write>(good.begin(), good.end() - 2),
         "SELFTEST FAILED no frame after the new bitrate"},
    };
    for (const auto& c : cases) {
        const auto verdict = judge(c.kept, times, Codec::h264, "1280x720 lowlatency=1");
        EXPECT_EQ(verdict.line, c.line) << c.name;
        EXPECT_EQ(verdict.passed, std::string(c.line).starts_with("SELFTEST OK")) << c.name;
    }
}

// The key frame lands 150.5 ms on the host clock, 50.5 ms after the ask at 100 ms, and the delay
// is reported as 51. Three frames count: the two key frames and the delta.
TEST(SelfTestJudge, RoundsTheKeyFrameDelayHalfAwayFromZero) {
    const SelfTestTimes times{0, 0, 100 * ms, 200 * ms};
    const std::vector<MemorySink::Write> kept{at(0, Flv::header()),
                                              at(0, tag(avcHeader, 0)),
                                              at(0, tag(avcKey, 0)),
                                              {150 * ms + 500'000, tag(avcKey, 150)},
                                              at(250, tag(avcDelta, 250))};
    const auto verdict = judge(kept, times, Codec::hevc, "");
    EXPECT_NE(verdict.line.find(" keyframe_after_ms=51 "), std::string::npos) << verdict.line;
    EXPECT_TRUE(verdict.line.starts_with("SELFTEST OK size= codec=hevc frames=3 ")) << verdict.line;
}

// A quarter of the rate by integer division, floored at 100,000. For example, 400,003 / 4 =
// 100,000 and 1,000,002 / 4 = 250,000.
TEST(SelfTestJudge, AsksForAQuarterOfTheBitRateButNotBelow100000) {
    EXPECT_EQ(selfTestBitrate(4'000'000), 1'000'000);
    EXPECT_EQ(selfTestBitrate(300'000), 100'000);
    EXPECT_EQ(selfTestBitrate(399'999), 100'000);
    EXPECT_EQ(selfTestBitrate(400'000), 100'000);
    EXPECT_EQ(selfTestBitrate(400'003), 100'000);
    EXPECT_EQ(selfTestBitrate(1'000'002), 250'000);
}

// The description escapes quotes and backslashes inside the message. The line is prefixed with
// ERROR or STOPPED. The status is 1 for failed and 2 for stopped.
TEST(CaptureEnd, ShowsItsCaseAndQuotedMessage) {
    EXPECT_EQ(CaptureEnd::stopped("display 7 is not there").description(),
              "stopped(\"display 7 is not there\")");
    EXPECT_EQ(CaptureEnd::failed("a \"b\" \\ c").description(), "failed(\"a \\\"b\\\" \\\\ c\")");
    EXPECT_EQ(CaptureEnd::failed("x").line(), "ERROR x");
    EXPECT_EQ(CaptureEnd::stopped("y").line(), "STOPPED y");
    EXPECT_EQ(CaptureEnd::failed("x").status(), 1);
    EXPECT_EQ(CaptureEnd::stopped("y").status(), 2);
}

namespace {

// An encoder that at once turns each picture into a tag (a sequence header before the first), key frames
// where asked for or from `scheduleKeyAt` on.
class TagEncoder final : public FrameEncoder {
public:
    TagEncoder(const EncoderSettings& settings, EncoderOutput output,
               std::optional<std::int64_t> scheduleKeyAt)
        : settings_(settings), output_(std::move(output)), scheduleKeyAt_(scheduleKeyAt) {}
    int width() const override { return settings_.width; }
    int height() const override { return settings_.height; }
    bool lowLatency() const override { return true; }
    void encode(std::shared_ptr<const tovi::media::I420Picture>, std::int64_t milliseconds,
                bool key) override {
        // The sequence header goes out only before the first picture's frame.
        if (first_) {
            output_(tag(avcHeader, 0, 4));
        }
        // Compared with the frame's millisecond stamp. From that time on, every frame is a key
        // frame, which lets a test produce a key frame the self-test never asked for.
        const bool scheduled = scheduleKeyAt_ && milliseconds >= *scheduleKeyAt_;
        output_(
            tag(first_ || key || scheduled ? avcKey : avcDelta, static_cast<std::uint32_t>(milliseconds)));
        first_ = false;
    }
    // Recorded so a test can check which bitrate changes reached the encoder.
    void setBitrate(std::int64_t bitsPerSecond) override { bitrates.push_back(bitsPerSecond); }
    void setFrameRate(int) override {}
    void completeFrames() override {}

    std::vector<std::int64_t> bitrates;

private:
    EncoderSettings settings_;
    EncoderOutput output_;
    std::optional<std::int64_t> scheduleKeyAt_;
    bool first_ = true;
};

class SelfTestRun : public ::testing::Test {
protected:
    void run() {
        // Each encoder made replaces `made`, so a test sees the last encoder.
        MakeEncoder maker = [this](const EncoderSettings& settings, EncoderOutput output, EncoderFailure) {
            auto encoder = std::make_unique<TagEncoder>(settings, std::move(output), scheduleKeyAt);
            made = encoder.get();
            return encoder;
        };
        // The end callback records status, line and the time since the fixture's start. A run that
        // ends twice leaves two entries.
        selfTest =
            SelfTest::make(Arguments::parse({"--selftest", "--display", std::to_string(display)}), screen,
                           maker, captureQueue, steps, [this](int status, const std::string& line) {
                               ends.push_back({status, line, executor.clock().now() - start});
                           });
        selfTest->run();
        executor.runReady();
    }

    struct End {
        int status;
        std::string line;
        std::int64_t after; // since the start, nanoseconds
        bool operator==(const End&) const = default;
    };

    // The clock starts well past zero, so `after` shows time measured from the run's start.
    ManualExecutor executor{77'000 * ms};
    const std::int64_t start = executor.clock().now();
    tovi::dispatch::Queue& captureQueue = executor.makeQueue("now.zentorvik.capture");
    tovi::dispatch::Queue& steps = executor.makeQueue("main");
    tovi::testing::FakeScreen screen;
    std::uint32_t display = 42;
    std::optional<std::int64_t> scheduleKeyAt;
    TagEncoder* made = nullptr;
    std::shared_ptr<SelfTest> selfTest;
    std::vector<End> ends;
};

} // namespace

// The still screen gets one picture. The run ends at 2020 ms with status 0, the only bitrate
// change asked is 1,000,000, and nothing is left pending.
TEST_F(SelfTestRun, ReportsTheFiguresOfAStillScreen) {
    run();
    ASSERT_NE(screen.current, nullptr);
    EXPECT_EQ(screen.current->settings.width, 1280);
    EXPECT_EQ(screen.current->settings.height, 720);
    screen.show(executor.clock().now());
    executor.runUntilIdle(std::chrono::seconds(60));
    // The first frame at once; the key frame at the first tick after the ask (720 ms, tick at 750 ms); the
    // new bit rate at 1,220 ms; the still picture's repeat a second after the key frame.
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0],
              (End{0,
                   "SELFTEST OK size=1280x720 lowlatency=1 codec=h264 frames=3 keys=2 first_frame_ms=0 "
                   "keyframe_after_ms=30 frames_after_bitrate=1 bytes=106",
                   2020 * ms}));
    EXPECT_EQ(made->bitrates, std::vector<std::int64_t>{1'000'000});
    EXPECT_TRUE(screen.current->stopped);
    EXPECT_EQ(executor.pending(), 0u) << "nothing runs on after the end";
}

// With no picture at all, the run fails with status 1 at exactly 5000 ms.
TEST_F(SelfTestRun, GivesUpAfterFiveSecondsWithoutAFrame) {
    run();
    executor.runUntilIdle(std::chrono::seconds(60));
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0], (End{1, "SELFTEST FAILED no frame within 5 s", 5000 * ms}));
}

// A display that is not there fails at once, quoting the engine's stopped end. A system stop
// during a run also yields a single failed line.
TEST_F(SelfTestRun, ReportsAnEngineThatCannotStartOrEndsItself) {
    display = 7;
    run();
    executor.runUntilIdle(std::chrono::seconds(60));
    EXPECT_EQ(ends, (std::vector<End>{{1, "SELFTEST FAILED stopped(\"display 7 is not there\")", 0}}));

    ends.clear();
    display = 42;
    run();
    screen.show(executor.clock().now());
    executor.advance(300ms);
    screen.current->handlers.stopped("the connection to the X server was lost");
    executor.runUntilIdle(std::chrono::seconds(60));
    ASSERT_EQ(ends.size(), 1u) << "one line only";
    EXPECT_EQ(ends[0].line, "SELFTEST FAILED stopped(\"the connection to the X server was lost\")");
}

// The encoder makes key frames on its own from 1500 ms on. That is after the bitrate change, so
// judge blames the new bitrate.
TEST_F(SelfTestRun, AKeyFrameOfTheEncodersOwnAfterTheNewBitRateFails) {
    scheduleKeyAt = 1500;
    run();
    screen.show(executor.clock().now());
    executor.runUntilIdle(std::chrono::seconds(60));
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].line, "SELFTEST FAILED the new bitrate caused a key frame");
}
