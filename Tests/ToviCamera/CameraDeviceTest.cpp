#include "ToviCamera/CameraDevice.hpp"

#include "CameraFakes.hpp"
#include "PixelWords.hpp"
#include "Platform/Dispatch/ManualExecutor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace tovi::camera;
using namespace tovi::camera::testing;
using std::chrono::milliseconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using tovi::testing::NearWord;

namespace {

constexpr std::uint32_t idleWord = 0xFF101418;
constexpr std::uint32_t fedWord = 0xFF33618C;

// Picture n of a feed as a colour that scaling keeps apart from its neighbours: blue and green in steps of 8.
std::uint32_t pictureWord(std::uint32_t n) {
    return 0xFF000000 | ((n / 32 * 8) << 8) | (n % 32 * 8);
}
std::uint32_t pictureOf(std::uint32_t word) {
    const auto step = [](std::uint32_t channel) { return (channel + 4) / 8; };
    return step((word >> 8) & 0xFF) * 32 + step(word & 0xFF);
}

// A device with fake apps and a fake sink on a manual clock; a test may make more than one.
struct DeviceRig {
    // The clock starts well away from 0, as CLOCK_MONOTONIC does.
    tovi::dispatch::ManualExecutor executor{1'000'000'000'000};
    tovi::dispatch::Queue& queue = executor.makeQueue("now.zentorvik.camera");
    FakeOutput output;
    FakeSink sink{queue};
    std::vector<std::string> lines;
    std::vector<std::string> pushed;
    CameraDevice device{queue, output, sink,
                        CameraDevice::Hooks{[this](const std::string& line) { lines.push_back(line); },
                                            [this](const std::string& text) { pushed.push_back(text); }}};

    void advance(milliseconds step) { executor.advance(step); }
    std::size_t picturesAfter(milliseconds step) {
        const std::size_t before = output.pictures.size();
        advance(step);
        return output.pictures.size() - before;
    }
    // A client admitted and started, its first request out (at the pump's next tick at the latest).
    void feedFrom(SinkClient client) {
        device.authorizedSink(client);
        device.startSink(client);
        executor.runReady();
        advance(milliseconds(17));
    }

    // Feeds `count` pictures due every 1/30 s from now, picture n late by lateMs(n); answers the pictures
    // that waited instead of going as they came.
    std::vector<std::uint32_t> feedAtTheFrameRate(std::uint32_t count,
                                                  const std::function<std::int64_t(std::uint32_t)>& lateMs) {
        const std::int64_t start = executor.clock().now();
        std::vector<std::uint32_t> held;
        for (std::uint32_t n = 0; n < count; ++n) {
            const std::int64_t due =
                start + std::int64_t(n * CameraDevice::frameNanos) + lateMs(n) * 1'000'000;
            executor.advance(std::chrono::nanoseconds(due - executor.clock().now()));
            const std::size_t before = output.pictures.size();
            feedPicture(n + 1);
            if (output.pictures.size() != before + 1) {
                held.push_back(n);
            }
        }
        return held;
    }

    // The fed pictures, kept so that a test can see which of them the device still holds.
    std::vector<std::unique_ptr<SolidFrame>> frames;
    // Picture n answers the request out, and what that makes ready runs.
    void feedPicture(std::uint32_t n) {
        frames.push_back(std::make_unique<SolidFrame>(16, 9, pictureWord(n)));
        sink.answer(sink.requests.size() - 1, frames.back()->answer(n));
        executor.runReady();
    }
};

struct DeviceTest : ::testing::Test, DeviceRig {};

const SinkClient helper{1, 4242, std::nullopt};
const SinkClient second{2, 4343, std::nullopt};

} // namespace

TEST_F(DeviceTest, AppsAreCountedAndTheUseTextFollows) {
    device.stopStreaming();
    executor.runReady();
    EXPECT_EQ(lines.back(), "Tovi Camera use: idle");
    EXPECT_THAT(lines, Contains("Tovi Camera: an app stopped the camera (0 streaming)"));

    device.startStreaming();
    executor.runReady();
    EXPECT_THAT(lines, Contains("Tovi Camera: an app started the camera (1 streaming)"));
    EXPECT_EQ(device.currentUse(), "in-use 1920 1080");

    device.activeFormatChanged(1);
    device.activeFormatChanged(1);
    device.activeFormatChanged(2);
    device.activeFormatChanged(-1);
    device.startStreaming();
    device.stopStreaming();
    device.stopStreaming();
    executor.runReady();
    // Every change and every start or stop pushes the text, the same text included; ignored indexes push
    // nothing.
    EXPECT_THAT(pushed, ElementsAre("idle", "in-use 1920 1080", "in-use 1280 720", "in-use 1280 720",
                                    "in-use 1280 720", "idle"));
    EXPECT_EQ(output.uses, pushed);
    EXPECT_THAT(lines, Contains("Tovi Camera: an app stopped the camera (1 streaming)"));
    EXPECT_EQ(device.currentUse(), "idle");
}

TEST_F(DeviceTest, TheIdlePictureComesThirtyTimesASecondAtTheActiveSizeWhileAppsStream) {
    EXPECT_EQ(picturesAfter(milliseconds(1000)), 0u) << "no app, no picture";
    device.startStreaming();
    executor.runReady();
    ASSERT_EQ(output.pictures.size(), 1u) << "the first at once";
    EXPECT_EQ(picturesAfter(milliseconds(1000)), 30u);
    const auto& picture = output.pictures.back();
    EXPECT_EQ(std::tie(picture.width, picture.height), std::make_tuple(1920, 1080));
    EXPECT_EQ(picture.first, idleWord);
    EXPECT_EQ(picture.last, idleWord);

    device.activeFormatChanged(1);
    executor.runReady();
    advance(milliseconds(40));
    EXPECT_EQ(output.pictures.back().width, 1280);
    EXPECT_EQ(output.pictures.back().height, 720);

    output.noFreeBuffer = true;
    EXPECT_EQ(picturesAfter(milliseconds(100)), 0u) << "no free buffer: dropped";
    output.noFreeBuffer = false;

    device.stopStreaming();
    executor.runReady();
    EXPECT_EQ(picturesAfter(milliseconds(1000)), 0u) << "the idle timer is gone";
}

TEST_F(DeviceTest, FedPicturesReachTheAppsAtTheirSizeAndIdleResumesAfterHalfASecond) {
    device.startStreaming();
    feedFrom(helper);
    ASSERT_EQ(sink.requests.size(), 1u);
    EXPECT_EQ(sink.requests[0].client, helper.id);

    SolidFrame small(1280, 720, fedWord);
    sink.answer(0, small.answer(7));
    executor.runReady();
    ASSERT_FALSE(output.pictures.empty());
    const auto& picture = output.pictures.back();
    EXPECT_EQ(std::tie(picture.width, picture.height), std::make_tuple(1920, 1080))
        << "scaled to the apps' size";
    EXPECT_THAT(picture.first, NearWord(fedWord));
    EXPECT_THAT(picture.middle, NearWord(fedWord));
    EXPECT_THAT(picture.last, NearWord(fedWord));
    EXPECT_FALSE(small.held()) << "the frame is let go once sent";
    ASSERT_EQ(sink.acks.size(), 1u);
    EXPECT_EQ(sink.acks[0].sequence, 7u);
    EXPECT_EQ(sink.acks[0].time, std::uint64_t(executor.clock().now()));
    EXPECT_EQ(sink.requests.size(), 2u) << "a current answer asks again at once";
    EXPECT_THAT(lines, Contains("Tovi Camera input: first frame, 1280 \u00d7 720, pixel format BGRA"));

    // The same size passes as it is; alpha becomes opaque.
    SolidFrame whole(1920, 1080, 0x0033618C);
    sink.answer(1, whole.answer(8));
    advance(milliseconds(34));
    EXPECT_EQ(output.pictures.back().middle, fedWord);

    // The feed goes quiet: no idle picture for 500 ms after the last fed one came, then idle pictures again.
    const std::size_t fed = output.pictures.size();
    advance(milliseconds(500 - 34));
    EXPECT_EQ(output.pictures.size(), fed);
    advance(milliseconds(40));
    ASSERT_GT(output.pictures.size(), fed);
    EXPECT_EQ(output.pictures.back().first, idleWord);
}

TEST_F(DeviceTest, AFeederFasterThanTheFrameRateReachesTheAppsWithTheNewestPictureOncePerFrame) {
    device.startStreaming();
    feedFrom(helper);
    const std::size_t idle = output.pictures.size();
    // 250 pictures a second, each answering the request out; pictures 1, 2, 3, … are told apart by colour.
    for (std::uint32_t i = 1; i <= 250; ++i) {
        feedPicture(i);
        advance(milliseconds(4));
    }
    const std::vector<FakeOutput::Picture> sent(output.pictures.begin() + std::ptrdiff_t(idle),
                                                output.pictures.end());
    EXPECT_EQ(sent.size(), 31u) << "the first, and one for each 1/30 s after it";
    for (std::size_t i = 1; i < sent.size(); ++i) {
        EXPECT_GT(pictureOf(sent[i].middle), pictureOf(sent[i - 1].middle))
            << "the newest picture each time, never one again";
    }
    EXPECT_EQ(sink.acks.size(), 250u) << "every picture taken is acknowledged";
    EXPECT_TRUE(frames.back()->held()) << "the last waits for its frame";
    advance(milliseconds(34));
    EXPECT_EQ(pictureOf(output.pictures.back().middle), 250u);
    EXPECT_EQ(output.pictures.size(), idle + 32);
    EXPECT_TRUE(std::none_of(frames.begin(), frames.end(), [](const auto& f) { return f->held(); }))
        << "the pictures that waited in vain went back without being copied";

    // The feed goes quiet: the idle picture comes half a second later, and a picture fed again goes at once.
    advance(milliseconds(520));
    ASSERT_EQ(output.pictures.back().first, idleWord);
    SolidFrame again(16, 9, fedWord);
    sink.answer(sink.requests.size() - 1, again.answer(251));
    executor.runReady();
    EXPECT_THAT(output.pictures.back().first, NearWord(fedWord));
    EXPECT_FALSE(again.held());
}

TEST_F(DeviceTest, AppsThatFallBehindAreAskedAgainOncePerFrameAndThenGetTheNewestPicture) {
    device.startStreaming();
    feedFrom(helper);
    output.busy = true;
    const auto feed = [&](std::uint32_t from, std::uint32_t to) {
        for (std::uint32_t i = from; i <= to; ++i) {
            feedPicture(i);
            advance(milliseconds(4));
        }
    };
    // A second of 250 pictures while the apps have not taken the picture before.
    feed(1, 250);
    EXPECT_GE(output.busyAnswers, 29);
    EXPECT_LE(output.busyAnswers, 32) << "once a frame, not for every picture fed";
    EXPECT_EQ(sink.acks.size(), 250u);

    // The apps catch up: the newest picture goes at the next frame.
    output.busy = false;
    const std::size_t before = output.pictures.size();
    feed(251, 260);
    ASSERT_GT(output.pictures.size(), before);
    EXPECT_LE(output.pictures.size() - before, 2u);
    EXPECT_GE(pictureOf(output.pictures.back().middle), 251u);
    advance(milliseconds(34));
    EXPECT_TRUE(std::none_of(frames.begin(), frames.end(), [](const auto& f) { return f->held(); }));
}

TEST_F(DeviceTest, AFeedAtTheFrameRateIsNotHeldBackByALatePicture) {
    device.startStreaming();
    feedFrom(helper);
    // 30 pictures a second, the fourth 20 ms late: each goes as it comes.
    for (std::uint32_t i = 1; i <= 12; ++i) {
        const std::chrono::nanoseconds late = milliseconds(i == 4 ? 20 : 0);
        executor.advance(late);
        const std::size_t before = output.pictures.size();
        feedPicture(i);
        ASSERT_EQ(output.pictures.size(), before + 1) << "picture " << i << " waited";
        EXPECT_EQ(pictureOf(output.pictures.back().middle), i);
        executor.advance(std::chrono::nanoseconds(CameraDevice::frameNanos) - late);
    }
}

TEST_F(DeviceTest, AFeedAtTheFrameRateWhoseFirstPicturesCameLateCatchesUpWithinAFewFrames) {
    device.startStreaming();
    feedFrom(helper);
    // Pictures due every 1/30 s from now, the first three late by 30, 20 and 10 ms, as a feeder's first
    // pictures are: a grid set by the late first picture would hold every later one back by 22 ms.
    const std::int64_t start = executor.clock().now();
    const auto due = [&](std::uint32_t n) { return start + std::int64_t(n * CameraDevice::frameNanos); };
    std::vector<bool> wentAtOnce;
    for (std::uint32_t i = 0; i < 30; ++i) {
        const std::int64_t late = i < 3 ? std::int64_t(30 - 10 * i) * 1'000'000 : 0;
        executor.advance(std::chrono::nanoseconds(due(i) + late - executor.clock().now()));
        const std::size_t before = output.pictures.size();
        feedPicture(i + 1);
        wentAtOnce.push_back(output.pictures.size() == before + 1);
    }
    // The pictures that came less than a frame after a later one wait for the grid; the first on time after
    // one on time moves it.
    EXPECT_TRUE(std::all_of(wentAtOnce.begin() + 4, wentAtOnce.end(), [](bool b) { return b; }))
        << "from the fifth picture on, each goes as it comes";
    EXPECT_TRUE(std::none_of(frames.begin(), frames.end(), [](const auto& f) { return f->held(); }));
}

TEST_F(DeviceTest, AFeedAtTheFrameRateCatchesUpWithinASecondWhenItsPicturesComeEarlierThanItsGrid) {
    // Both leave the grid later than the feed by more than it may move at once: the first pictures late by
    // 70, 45 and 20 ms; or a first second 40 ms late (a busy feeder) before the feed comes on time.
    struct Case {
        const char* what;
        std::int64_t (*lateMs)(std::uint32_t);
        std::uint32_t lastLate;
    };
    const Case cases[] = {
        {"slow first pictures",
         [](std::uint32_t n) -> std::int64_t { return n < 3 ? 70 - 25 * std::int64_t(n) : 0; }, 2},
        {"a slow first second",
         [](std::uint32_t n) -> std::int64_t { return n < 30 ? 40 : (n == 30 ? 20 : 0); }, 30},
    };
    for (const Case& c : cases) {
        DeviceRig rig;
        rig.device.startStreaming();
        rig.feedFrom(helper);
        const auto held = rig.feedAtTheFrameRate(150, c.lateMs);
        ASSERT_FALSE(held.empty()) << c.what;
        EXPECT_LE(held.back(), c.lastLate + FramePace::steadyOver + 1)
            << c.what << ": from a second after the last late picture on, each goes as it comes";
    }
}

TEST_F(DeviceTest, AFeederJustFasterThanTheFrameRateGetsNoMoreThanTheFrameRate) {
    // 38 pictures a second for 3 s: each comes more than a frame less the tolerance after the one before;
    // 31 a second for 10 s: each stretch of a second takes less than a second.
    struct Case {
        std::uint32_t perSecond;
        std::uint32_t seconds;
    };
    for (const Case c : {Case{38, 3}, Case{31, 10}}) {
        DeviceRig rig;
        rig.device.startStreaming();
        rig.feedFrom(helper);
        const std::size_t idle = rig.output.pictures.size();
        std::vector<std::size_t> sentBy; // pictures sent by the end of each second
        const auto spacing = std::chrono::nanoseconds(1'000'000'000 / c.perSecond);
        for (std::uint32_t i = 1; i <= c.seconds * c.perSecond; ++i) {
            rig.feedPicture(i);
            rig.executor.advance(spacing);
            if (i % c.perSecond == 0) {
                sentBy.push_back(rig.output.pictures.size() - idle);
            }
        }
        ASSERT_EQ(sentBy.size(), c.seconds);
        EXPECT_LE(sentBy.back(), c.seconds * 30 + 2)
            << c.perSecond << ": the grid's frames and two more at most";
        EXPECT_EQ(sentBy.back() - sentBy.front(), (c.seconds - 1) * 30)
            << c.perSecond << ": then one for each frame";
    }
}

TEST_F(DeviceTest, ThePumpStartsWithTheLaterOfStartAndAdmissionAndReplacesLostRequests) {
    device.startSink(helper);
    executor.runReady();
    EXPECT_THAT(lines, Contains("Tovi Camera input: started (1 started, client not yet authorized)"));
    advance(milliseconds(100));
    EXPECT_TRUE(sink.requests.empty());
    device.authorizedSink(helper);
    executor.runReady();
    EXPECT_THAT(lines, Contains("Tovi Camera input: feed authorized, pid 4242, no signing id, generation 1"));
    ASSERT_EQ(sink.requests.size(), 1u) << "the admission starts the pump at once";

    // One request at a time: nothing more until it has waited more than a second.
    advance(milliseconds(1000));
    EXPECT_EQ(sink.requests.size(), 1u);
    advance(milliseconds(17));
    ASSERT_EQ(sink.requests.size(), 2u);
    EXPECT_THAT(lines.back(), HasSubstr("Tovi Camera input: a request for a frame never answered (10"));
    EXPECT_THAT(lines.back(), HasSubstr(" ms), asking again"));
    // The line about lost requests comes at most once per 5 s.
    const auto lost = [this] {
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("never answered") != std::string::npos;
        });
    };
    advance(milliseconds(3000));
    EXPECT_EQ(sink.requests.size(), 4u);
    EXPECT_EQ(lost(), 1);
    advance(milliseconds(2100));
    EXPECT_EQ(lost(), 2);

    // A late answer to a replaced request is used but asks nothing at once; the current one does.
    device.startStreaming();
    executor.runReady();
    const std::size_t asked = sink.requests.size();
    SolidFrame frame(1920, 1080, fedWord);
    sink.answer(0, frame.answer(1));
    executor.runReady();
    EXPECT_EQ(sink.acks.size(), 1u);
    advance(milliseconds(34));
    EXPECT_EQ(output.pictures.back().first, fedWord);
    EXPECT_EQ(sink.requests.size(), asked);
    sink.answer(asked - 1, frame.answer(2));
    executor.runReady();
    EXPECT_EQ(sink.acks.size(), 2u);
    EXPECT_EQ(sink.requests.size(), asked + 1);
}

TEST_F(DeviceTest, AnswersOfAnEarlierClientAreIgnored) {
    device.startStreaming();
    feedFrom(helper);
    device.authorizedSink(helper); // the helper reconnected: generation 2
    executor.runReady();
    SolidFrame frame(1920, 1080, fedWord);
    const std::size_t before = output.pictures.size();
    sink.answer(0, frame.answer(1));
    executor.runReady();
    EXPECT_TRUE(sink.acks.empty()) << "not acknowledged";
    EXPECT_FALSE(frame.held());
    EXPECT_EQ(output.pictures.size(), before) << "not sent";
}

TEST_F(DeviceTest, StartsAreCountedAndTheLastStopEndsThePump) {
    feedFrom(helper);
    device.startSink(helper);
    device.stopSink(helper.id);
    executor.runReady();
    EXPECT_THAT(lines, Contains("Tovi Camera input: started (2 started, client known)"));
    EXPECT_EQ(lines.back(), "Tovi Camera input: stopped (1 still started)");
    sink.answer(0, SinkAnswer{});
    advance(milliseconds(17));
    EXPECT_EQ(sink.requests.size(), 2u)
        << "the pump still runs, and an empty answer is asked again at its tick";

    device.stopSink(helper.id);
    device.stopSink(helper.id);
    executor.runReady();
    EXPECT_EQ(lines.back(), "Tovi Camera input: stopped (0 still started)");
    advance(milliseconds(3000));
    EXPECT_EQ(sink.requests.size(), 2u) << "no timer, no request";
    SolidFrame frame(1920, 1080, fedWord);
    sink.answer(1, frame.answer(3));
    executor.runReady();
    EXPECT_TRUE(sink.acks.empty()) << "the client was forgotten";
}

TEST_F(DeviceTest, WhenTheFedClientStopsTheOtherFeederTakesOver) {
    feedFrom(helper);
    feedFrom(second);
    EXPECT_THAT(lines, Contains("Tovi Camera input: feed authorized, pid 4343, no signing id, generation 2"));
    ASSERT_EQ(sink.requests.back().client, second.id);
    device.stopSink(second.id);
    advance(milliseconds(17));
    EXPECT_THAT(lines, Contains("Tovi Camera input: feed authorized, pid 4242, no signing id, generation 3"));
    EXPECT_EQ(sink.requests.back().client, helper.id) << "asked at the next tick";

    // A client that is not the fed one stopping changes nothing of the feed.
    feedFrom(second);
    device.stopSink(helper.id);
    executor.runReady();
    EXPECT_EQ(sink.requests.back().client, second.id);
    EXPECT_THAT(lines, Not(Contains(HasSubstr("generation 5"))));
}

TEST_F(DeviceTest, StatisticsEveryFiveSecondsAndErrorsThrottled) {
    feedFrom(helper);
    SolidFrame frame(1920, 1080, fedWord);
    sink.answer(0, frame.answer(1));
    sink.answer(0, SinkAnswer{std::nullopt, "the feed stopped"});
    executor.runReady();
    sink.answer(1, SinkAnswer{std::nullopt, "the feed stopped"});
    executor.runReady();
    EXPECT_THAT(lines,
                Contains("Tovi Camera input: the feed didn't give a frame (1 times): the feed stopped"));
    EXPECT_EQ(sink.acks.size(), 1u) << "a picture without an app is still acknowledged";
    advance(milliseconds(5100));
    EXPECT_THAT(
        lines,
        Contains("Tovi Camera input: 1 frames taken, 0 sent to apps, 0 streaming at 1920 \u00d7 1080"));
    const std::size_t last = sink.requests.size() - 1;
    sink.answer(last, SinkAnswer{std::nullopt, "the feed stopped"});
    executor.runReady();
    EXPECT_EQ(lines.back(), "Tovi Camera input: the feed didn't give a frame (2 times): the feed stopped");
}
