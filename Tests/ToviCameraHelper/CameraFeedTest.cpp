#include "ToviCameraHelper/CameraFeed.hpp"

#include "FakeCameraSystem.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using tovi::camera::CameraFeed;
using tovi::camera::CameraStreamRole;
using tovi::camera::FeedInput;
using tovi::testing::FakeCameraSystem;

namespace {

struct Feed {
    FakeCameraSystem system;
    std::vector<std::string> said;
    std::uint64_t now = 0;

    CameraFeed make(int width = 4, int height = 2) {
        return CameraFeed(
            width, height, system, [this](const std::string& line) { said.push_back(line); },
            [this] { return now; });
    }
};

// A pipe holding `bytes` and then its end.
int inputOf(const std::vector<std::uint8_t>& bytes) {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    EXPECT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(ends[1]);
    return ends[0];
}

std::vector<std::uint8_t> pictures(int count, int width = 4, int height = 2) {
    std::vector<std::uint8_t> bytes;
    for (int picture = 0; picture < count; ++picture) {
        for (int pixel = 0; pixel < width * height; ++pixel) {
            bytes.insert(bytes.end(), {std::uint8_t(picture + 1), 0x20, 0x30, 0xFF});
        }
    }
    return bytes;
}

} // namespace

TEST(CameraFeed, FindsTheSinkByNameThenByDirection) {
    struct Case {
        std::vector<FakeCameraSystem::Stream> streams;
        std::optional<tovi::cameraclient::ObjectId> sink;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {{{2, "Tovi Camera", 1}, {3, "Tovi Camera Input", 0}}, 3, {}},
        {{{5, "Tovi Camera Input", 1}},
         5,
         {"Tovi Camera: stream 5 Tovi Camera Input has direction 1; going by its name"}},
        // Every disagreeing stream looked at is named, also one that is not the stream sought.
        {{{4, "Tovi Camera", 0}, {5, "Other", 0}},
         5,
         {"Tovi Camera: stream 4 Tovi Camera has direction 0; going by its name"}},
        {{{6, "Other", 2}, {7, std::nullopt, std::nullopt}}, std::nullopt, {}},
        {{{8, std::nullopt, 0}}, 8, {}},
        {{}, std::nullopt, {}},
    };
    for (const Case& entry : cases) {
        Feed feed;
        feed.system.deviceNames[1] = "Tovi Camera";
        feed.system.deviceStreams[1] = entry.streams;
        std::vector<std::string> said;
        const auto found = CameraFeed::stream(feed.system, CameraStreamRole::sink, 1,
                                              [&](const std::string& line) { said.push_back(line); });
        EXPECT_EQ(found, entry.sink);
        EXPECT_EQ(said, entry.said);
    }
}

TEST(CameraFeed, ExplainsWhyItCannotFeed) {
    struct Case {
        const char* what;
        std::function<void(FakeCameraSystem&)> arrange;
        std::string line;
    };
    const Case cases[] = {
        {"no device", [](FakeCameraSystem& system) { system.deviceNames[9] = "Other Camera"; },
         "Tovi Camera feed: Tovi Camera isn't installed or allowed"},
        {"only a source",
         [](FakeCameraSystem& system) {
             system.deviceNames[1] = "Tovi Camera";
             system.deviceStreams[1] = {{2, "Tovi Camera", 1}, {4, std::nullopt, std::nullopt}};
         },
         "Tovi Camera feed: Tovi Camera has no input stream (2 Tovi Camera direction 1, 4 ? direction ?); "
         "not "
         "feeding the camera's picture stream instead"},
        {"queue refused",
         [](FakeCameraSystem& system) {
             system.addCamera();
             system.queueStatus = -13;
         },
         "Tovi Camera feed: can't reach the camera's input (-13)"},
        {"admission refused",
         [](FakeCameraSystem& system) {
             system.addCamera();
             system.startStatus = -1;
         },
         "Tovi Camera feed: can't start the camera's input (-1)"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        Feed feed;
        entry.arrange(feed.system);
        CameraFeed camera = feed.make();
        const int descriptor = inputOf(pictures(2));
        FeedInput input(descriptor);
        EXPECT_EQ(camera.run(input), 1);
        ::close(descriptor);
        EXPECT_EQ(feed.said, std::vector<std::string>{entry.line});
        EXPECT_TRUE(feed.system.fed.empty());
    }
}

TEST(CameraFeed, FeedsWholePicturesAndStopsTheSinkAtTheEnd) {
    Feed feed;
    feed.system.addCamera();
    CameraFeed camera = feed.make();
    // Two whole pictures and half of a third, which is left out.
    auto bytes = pictures(3);
    bytes.erase(bytes.end() - 16, bytes.end());
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    std::thread writer([&] {
        ASSERT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(ends[1]);
    });
    // The queue holds one picture: the feed drops the second unless the extension takes the first; this
    // extension never takes, so the second is dropped. The last summary accounts for both.
    FeedInput input(ends[0]);
    EXPECT_EQ(camera.run(input), 0);
    writer.join();
    ::close(ends[0]);
    EXPECT_EQ(feed.said,
              (std::vector<std::string>{"Tovi Camera feed: started the camera's input at 4 \u00D7 2",
                                        "Tovi Camera feed: sent 1, taken 0, dropped 1 (queue full)"}));
    EXPECT_EQ(feed.system.fed, std::vector<std::uint32_t>{0x302001});
    EXPECT_EQ(feed.system.calls, (std::vector<std::string>{"start 3", "stop 3"}));
    EXPECT_FALSE(camera.connected());
}

TEST(CameraFeed, CountsTakenPicturesAndSaysTheStallAndTheSummary) {
    Feed feed;
    feed.system.addCamera();
    CameraFeed camera = feed.make();
    ASSERT_TRUE(camera.connect(false));
    const auto picture = pictures(1);
    feed.said.clear();
    // A picture taken after each send for a while, then the extension stops taking.
    for (std::uint64_t second = 0; second < 4; ++second) {
        feed.now = second * 1'000'000'000;
        camera.count(camera.enqueue(picture));
        feed.system.sink->take();
    }
    EXPECT_TRUE(feed.said.empty());
    EXPECT_EQ(camera.report().taken(), 4);
    // The picture sent at 4 s is never taken: the queue stays full, later pictures are dropped, the summary
    // comes at 5 s and the stall line once the untaken picture has waited 3 s.
    for (std::uint64_t second = 4; second <= 7; ++second) {
        feed.now = second * 1'000'000'000;
        camera.count(camera.enqueue(picture));
    }
    EXPECT_EQ(feed.said,
              (std::vector<std::string>{"Tovi Camera feed: sent 5, taken 4, dropped 1 (queue full)",
                                        "Tovi Camera feed: the camera extension isn't taking frames"}));
    feed.said.clear();
    for (std::uint64_t second = 8; second < 20; ++second) {
        feed.now = second * 1'000'000'000;
        camera.count(camera.enqueue(picture));
    }
    EXPECT_EQ(feed.said,
              (std::vector<std::string>{"Tovi Camera feed: sent 0, taken 0, dropped 5 (queue full)",
                                        "Tovi Camera feed: sent 0, taken 0, dropped 5 (queue full)"}));
}

TEST(CameraFeed, APictureThatCannotGoInIsDroppedWithoutACopy) {
    Feed feed;
    feed.system.addCamera();
    feed.system.poolFails = true;
    CameraFeed camera = feed.make();
    ASSERT_TRUE(camera.connect(false));
    EXPECT_FALSE(camera.enqueue(pictures(1)));
    // A pool that failed is tried again at the next picture.
    EXPECT_EQ(feed.system.poolsMade, 2);
    feed.system.poolFails = false;
    EXPECT_TRUE(camera.enqueue(pictures(1)));
    EXPECT_FALSE(camera.enqueue(pictures(1)));
    // A picture shorter than the size never reaches the pool.
    feed.system.sink->take();
    EXPECT_FALSE(camera.enqueue(std::vector<std::uint8_t>(31)));
}

// The extension restarts under a running feed: the connection's queue closes, the feed lets it go, drops
// (and counts) the pictures that come meanwhile, looks for the sink 2 s after its last look, and feeds the
// camera that is there again.
TEST(CameraFeed, AfterTheExtensionWentAwayItDropsAndLooksForTheSinkEveryTwoSeconds) {
    Feed feed;
    feed.system.addCamera();
    CameraFeed camera = feed.make();
    const int descriptor = inputOf(pictures(6));
    FeedInput input(descriptor);
    ASSERT_TRUE(camera.begin());
    const auto nextAt = [&](std::uint64_t millisecond) {
        feed.now = millisecond * 1'000'000;
        EXPECT_TRUE(camera.next(input));
    };
    nextAt(100);
    feed.system.sink->take();
    feed.system.sink->closed = true;
    const auto devices = feed.system.deviceNames;
    feed.system.deviceNames.clear();
    nextAt(500);  // let go of, and not looked for: the first look was at 0
    nextAt(2000); // looked for, not there
    feed.system.deviceNames = devices;
    nextAt(3999);
    EXPECT_FALSE(camera.connected());
    nextAt(4000); // there again, fed
    feed.system.sink->take();
    nextAt(4100);
    EXPECT_FALSE(camera.next(input));
    camera.end();
    ::close(descriptor);
    EXPECT_EQ(feed.system.fed, (std::vector<std::uint32_t>{0x302001, 0x302005, 0x302006}));
    EXPECT_EQ(feed.system.calls, (std::vector<std::string>{"start 3", "stop 3", "start 3", "stop 3"}));
    EXPECT_EQ(feed.system.deviceLooks, 3);
    const std::string started = "Tovi Camera feed: started the camera's input at 4 \u00D7 2";
    // The drops lasted 3 s: the stall line comes once.
    EXPECT_EQ(feed.said, (std::vector<std::string>{
                             started, "Tovi Camera feed: the camera extension isn't taking frames", started,
                             "Tovi Camera feed: sent 3, taken 2, dropped 3 (queue full)"}));
}

// SIGTERM or SIGINT (here a pipe standing for their signalfd) ends the feed where it waits, as the end of
// its input does: the sink is stopped and the last summary said. A stop that waits wins over pictures that
// wait.
TEST(CameraFeed, AStopEndsTheFeedAsTheEndOfItsInputDoes) {
    Feed feed;
    feed.system.addCamera();
    CameraFeed camera = feed.make();
    const int descriptor = inputOf(pictures(3));
    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    FeedInput input(descriptor, stop[0]);
    ASSERT_TRUE(camera.begin());
    EXPECT_TRUE(camera.next(input));
    ASSERT_EQ(::write(stop[1], "x", 1), 1);
    EXPECT_FALSE(camera.next(input));
    EXPECT_TRUE(input.stopped());
    camera.end();
    EXPECT_EQ(feed.system.fed, std::vector<std::uint32_t>{0x302001});
    EXPECT_EQ(feed.system.calls, (std::vector<std::string>{"start 3", "stop 3"}));
    EXPECT_EQ(feed.said.back(), "Tovi Camera feed: sent 1, taken 0, dropped 0 (queue full)");
    for (const int end : {descriptor, stop[0], stop[1]}) {
        ::close(end);
    }
}

// A picture is read into a free frame of the pool and goes out in it; while the extension still holds every
// frame, a picture is read through, dropped and counted, and the next one goes in again.
TEST(CameraFeed, APictureNoFrameIsFreeForIsReadThroughAndDropped) {
    Feed feed;
    feed.system.addCamera();
    CameraFeed camera = feed.make(4, 2);
    const int descriptor = inputOf(pictures(3));
    FeedInput input(descriptor);
    ASSERT_TRUE(camera.begin());
    ASSERT_TRUE(camera.next(input));
    feed.system.sink->take();
    std::vector<std::shared_ptr<tovi::cameraclient::Frame>> held;
    while (auto frame = camera.pool()->take()) {
        held.push_back(std::move(frame));
    }
    ASSERT_EQ(held.size(), 3u);
    ASSERT_TRUE(camera.next(input));
    EXPECT_EQ(camera.report().dropped(), 1);
    held.clear();
    ASSERT_TRUE(camera.next(input));
    EXPECT_FALSE(camera.next(input));
    EXPECT_EQ(feed.system.fed, (std::vector<std::uint32_t>{0x302001, 0x302003}));
    ::close(descriptor);
}
