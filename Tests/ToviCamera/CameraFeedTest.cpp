/*
 * Tests CameraFeed against FakeCameraSystem. Feed bundles the fake system, a record of every line
 * said and a clock the test sets by hand. inputOf and pictures build pipe input made of whole 4 ×
 * 2 pictures with 4-byte pixels. The tests cover how a stream is chosen by name and direction, the
 * single line said when setup fails, feeding a pipe until its end, summary and stall lines driven
 * by the clock, and pictures refused by a full queue or a failing pool.
 */
#include "ToviCamera/CameraFeed.hpp"

#include "FakeCameraSystem.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

using tovi::camera::CameraFeed;
using tovi::camera::CameraStreamRole;
using tovi::testing::FakeCameraSystem;

namespace {

struct Feed {
    FakeCameraSystem system;
    std::vector<std::string> said;
    std::uint64_t now = 0;

    // The lambdas capture this, so Feed must outlive the returned CameraFeed; the clock reads now
    // on each call, so tests move time by assigning feed.now.
    CameraFeed make(int width = 4, int height = 2) {
        return CameraFeed(
            width, height, system, [this](const std::string& line) { said.push_back(line); },
            [this] { return now; });
    }
};

// A pipe holding `bytes` and then its end.
int inputOf(const std::vector<std::uint8_t>& bytes) {
    // All bytes are written before anyone reads, so they must fit in the pipe's buffer;
    // pictures(2) is 2 × 8 × 4 = 64 bytes.
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // Closing the write end here lets the reader see end-of-file after the last byte.
    EXPECT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(ends[1]);
    return ends[0];
}

// Each pixel is four bytes: the picture's number plus one, 0x20, 0x30, 0xFF; pictures(3) is 3 × 8
// × 4 = 96 bytes.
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
    // Streams are {id, name, direction}. As expected here, a stream named as the input wins even
    // with direction 1, each stream whose name and direction disagree is said once, otherwise a
    // direction-0 stream is taken, and when neither holds (an empty list included) none is found.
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
        // stream is static and takes its own callback, so the lines go to the local said rather
        // than feed.said.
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
    // Each case breaks a different setup step; every one must make run return 1, say exactly one
    // line and feed nothing.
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
        const int input = inputOf(pictures(2));
        EXPECT_EQ(camera.run(input), 1);
        ::close(input);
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
    // Dropping 16 bytes leaves 80: two whole 32-byte pictures and half of the third.
    bytes.erase(bytes.end() - 16, bytes.end());
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // The writer runs on its own thread so run can read while the pipe fills, and closing the
    // write end gives the end that makes run stop the sink.
    std::thread writer([&] {
        ASSERT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(ends[1]);
    });
    // The queue holds one picture: the feed drops the second unless the extension takes the first; this
    // extension never takes, so the second is dropped.
    EXPECT_EQ(camera.run(ends[0]), 0);
    writer.join();
    ::close(ends[0]);
    EXPECT_EQ(feed.said,
              std::vector<std::string>{"Tovi Camera feed: started the camera's input at 4 \u00D7 2"});
    // Only the first picture is fed; its first byte is 1, which tells it apart from the second.
    EXPECT_EQ(feed.system.fed, std::vector<std::uint32_t>{0x302001});
    EXPECT_EQ(feed.system.calls, (std::vector<std::string>{"start 3", "stop 3"}));
    EXPECT_EQ(camera.report().sent(), 1);
    EXPECT_EQ(camera.report().dropped(), 1);
    EXPECT_FALSE(camera.connected());
}

TEST(CameraFeed, CountsTakenPicturesAndSaysTheStallAndTheSummary) {
    Feed feed;
    feed.system.addCamera();
    CameraFeed camera = feed.make();
    // connect instead of run, so the test calls enqueue and count itself at the times it sets.
    ASSERT_TRUE(camera.connect(false));
    const auto picture = pictures(1);
    feed.said.clear();
    // A picture taken after each send for a while, then the extension stops taking.
    for (std::uint64_t second = 0; second < 4; ++second) {
        // The clock counts nanoseconds; one second is 1'000'000'000.
        feed.now = second * 1'000'000'000;
        camera.count(camera.enqueue(picture));
        // Taking empties the one-picture queue, so the next enqueue goes in.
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
    // From 8 s every picture is dropped; as expected, this gives two summaries of five drops each
    // and no repeated stall line.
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
    // With poolFails set, every attempt to make a pool fails, so no picture can go in.
    feed.system.poolFails = true;
    CameraFeed camera = feed.make();
    ASSERT_TRUE(camera.connect(false));
    EXPECT_FALSE(camera.enqueue(pictures(1)));
    // A pool that failed is tried again at the next picture.
    EXPECT_EQ(feed.system.poolsMade, 2);
    feed.system.poolFails = false;
    EXPECT_TRUE(camera.enqueue(pictures(1)));
    // The previous picture was never taken, so the one-picture queue is still full.
    EXPECT_FALSE(camera.enqueue(pictures(1)));
    // A picture shorter than the size never reaches the pool.
    feed.system.sink->take();
    // 31 bytes is one less than the 4 × 2 × 4 = 32 that one picture needs.
    EXPECT_FALSE(camera.enqueue(std::vector<std::uint8_t>(31)));
}
