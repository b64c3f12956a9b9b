/*
 * Tests BrokerCameraSystem against a ScriptedBroker that listens on a socket in a temporary
 * directory. The fixture builds the broker before the system. A look such as devices() opens the
 * connection, and later looks reuse it until the extension hangs up or sends something malformed.
 * Pictures travel from a frame pool through a SinkQueue obtained from copyBufferQueue. The tests
 * wait with eventually() because the client's reader thread applies the broker's messages
 * asynchronously.
 */
#include "ToviCameraHelper/BrokerCameraSystem.hpp"

#include "Platform/Dispatch/ManualExecutor.hpp"
#include "ScriptedBroker.hpp"
#include "TemporaryDirectory.hpp"
#include "ToviCameraCore/BrokerProtocol.hpp"

#include <cstring>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

using namespace tovi::cameraclient;
using tovi::testing::ScriptedBroker;
namespace broker = tovi::camera::broker;

namespace {

// The count includes the directory's own entries and descriptor. Only differences are compared, so
// these cancel.
int openDescriptors() {
    int count = 0;
    DIR* folder = ::opendir("/proc/self/fd");
    while (::readdir(folder) != nullptr) {
        ++count;
    }
    ::closedir(folder);
    return count;
}

// Whether `done` comes true while the client's reader thread catches up. The bound is only there so a
// fault fails the test instead of hanging it; passing never depends on it.
template <class Condition>
bool eventually(Condition done) {
    // The bound is 30000 sleeps of 1 ms, about 30 s.
    for (int wait = 0; wait < 30000; ++wait) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A last check after the bound, so a condition met during the final sleep still counts.
    return done();
}

class BrokerClient : public ::testing::Test {
protected:
    tovi::testing::TemporaryDirectory directory;
    std::filesystem::path socket = directory / "camera.sock";
    std::unique_ptr<ScriptedBroker> extension = std::make_unique<ScriptedBroker>(socket);
    BrokerCameraSystem system{socket, std::chrono::seconds(10)};

    // Writes four bytes per pixel and steps rows by rowBytes rather than width times four.
    void fill(Frame& frame, std::uint32_t colour) {
        for (int y = 0; y < frame.pixels.height; ++y) {
            for (int x = 0; x < frame.pixels.width; ++x) {
                std::memcpy(frame.pixels.pixels + y * frame.pixels.rowBytes + x * 4, &colour, 4);
            }
        }
    }
};

} // namespace

TEST_F(BrokerClient, DescribesTheCameraAsOneDeviceWithItsStreams) {
    // Device 1 owns streams 2 and 3. Stream 2 has direction 1 and the input stream 3 has direction
    // 0, while the unknown id 4 has no direction.
    ASSERT_EQ(system.devices(), std::vector<ObjectId>{1});
    EXPECT_EQ(system.name(1), "Tovi Camera");
    EXPECT_EQ(system.streams(1), (std::vector<ObjectId>{2, 3}));
    EXPECT_EQ(system.name(3), "Tovi Camera Input");
    EXPECT_EQ(system.direction(2), 1u);
    EXPECT_EQ(system.direction(3), 0u);
    EXPECT_EQ(system.direction(4), std::nullopt);
    EXPECT_EQ(system.use(1), "idle");
    // Later looks use the same connection.
    system.devices();
    EXPECT_EQ(extension->connections, 1);
}

TEST_F(BrokerClient, FeedsPicturesThroughTheSealedPoolAndHearsThemTaken) {
    ASSERT_FALSE(system.devices().empty());
    std::shared_ptr<SinkQueue> queue;
    std::atomic<int> taken{0};
    // Returns 0 on success and fills `queue`; the callback runs each time the extension takes a
    // picture.
    ASSERT_EQ(system.copyBufferQueue(
                  3, [&] { ++taken; }, queue),
              0);
    ASSERT_EQ(system.startStream(1, 3), 0);
    const auto pool = system.makeFramePool(16, 8);
    ASSERT_TRUE(pool);
    // More pictures than the pool has frames: each goes once the last was taken and let go of.
    for (std::uint32_t picture = 1; picture <= 5; ++picture) {
        auto frame = pool->take();
        ASSERT_TRUE(frame);
        // The picture number goes in the low byte, which makes the extension's record of fed
        // pictures come out as 1 to 5.
        fill(*frame, 0xFF000000 | picture);
        ASSERT_TRUE(queue->enqueue(*pool, frame, 0)) << picture;
        extension->fedPictures(picture);
        // The queue holds one picture, so the next enqueue succeeds only after the extension has
        // taken this one and the count drops to 0.
        ASSERT_TRUE(eventually([&] { return queue->count() == 0; }));
    }
    EXPECT_EQ(extension->fedPictures(5), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(taken.load(), 5);
}

TEST_F(BrokerClient, TheQueueHoldsOnePictureAndFramesStayLentUntilLetGo) {
    // The scripted extension keeps every frame it receives and takes a picture only when take() is
    // called.
    extension->holdFrames = true;
    extension->holdTaken = true;
    ASSERT_FALSE(system.devices().empty());
    std::shared_ptr<SinkQueue> queue;
    ASSERT_EQ(system.copyBufferQueue(
                  3, [] {}, queue),
              0);
    const auto pool = system.makeFramePool(4, 4);
    // One picture per pool frame, so by the end every frame has been lent.
    for (int picture = 0; picture < BrokerCameraSystem::poolFrames; ++picture) {
        auto frame = pool->take();
        ASSERT_TRUE(frame);
        EXPECT_TRUE(queue->enqueue(*pool, frame, 0));
        // While the first picture sits in the queue, a second enqueue is refused.
        EXPECT_FALSE(queue->enqueue(*pool, frame, 0)) << "one picture at a time";
        extension->fedPictures(static_cast<std::size_t>(picture) + 1);
        EXPECT_FALSE(queue->enqueue(*pool, frame, 0)) << "still in the queue until taken";
        extension->take();
        ASSERT_TRUE(eventually([&] { return queue->count() == 0; }));
    }
    // Every frame is still the extension's: the feeder gets none to write into.
    EXPECT_EQ(pool->take(), nullptr);
}

TEST_F(BrokerClient, AFeederTheExtensionRefusesGetsANegativeErrno) {
    extension->admit = false;
    ASSERT_FALSE(system.devices().empty());
    // A refused admission comes back as the negative errno, here -EPERM.
    EXPECT_EQ(system.startStream(1, 3), -EPERM);
}

TEST_F(BrokerClient, FollowsTheUseAndSeesTheExtensionGoAndComeBack) {
    tovi::dispatch::ManualExecutor executor;
    auto& queue = executor.makeQueue("main");
    ASSERT_FALSE(system.devices().empty());
    std::atomic<int> changes{0};
    // The callback is posted to `queue`, so it runs only when runReady() drains the executor.
    // `listening` keeps the subscription alive for the whole test.
    auto listening = system.listenToUse(1, queue, [&] { ++changes; });
    std::shared_ptr<SinkQueue> sink;
    ASSERT_EQ(system.copyBufferQueue(
                  3, [] {}, sink),
              0);
    // The subscription has reached the extension once it answers what follows it.
    system.startStream(1, 3);
    extension->send(broker::Use{"in-use 1280 720"});
    // The change is told on the listener's queue once the reader has taken the new use.
    EXPECT_TRUE(eventually([&] {
        executor.runReady();
        return changes.load() > 0;
    }));
    EXPECT_EQ(system.use(1), "in-use 1280 720");
    EXPECT_EQ(changes.load(), 1);

    // The hang-up closes the sink and reports a second use change, after which the use is unknown.
    extension->hangUp();
    EXPECT_TRUE(eventually([&] { return sink->isClosed(); }));
    EXPECT_TRUE(eventually([&] {
        executor.runReady();
        return changes.load() > 1;
    }));
    EXPECT_EQ(changes.load(), 2);
    EXPECT_EQ(system.use(1), std::nullopt);
    // The next look opens a new connection.
    EXPECT_FALSE(system.devices().empty());
    EXPECT_EQ(extension->connections, 2);
    EXPECT_EQ(system.use(1), "idle");
}

TEST_F(BrokerClient, AMalformedMessageEndsTheConnectionAndNothingMore) {
    ASSERT_FALSE(system.devices().empty());
    std::shared_ptr<SinkQueue> sink;
    ASSERT_EQ(system.copyBufferQueue(
                  3, [] {}, sink),
              0);
    // Two malformed inputs: three 0xFF bytes, and a well-formed message that only a client sends.
    for (const auto& bytes : std::vector<std::vector<std::byte>>{
             std::vector<std::byte>(3, std::byte{0xFF}),
             broker::encode(broker::Describe{}), // a client's message, from the extension
         }) {
        // The previous case ended the connection, so each case reconnects with a fresh look and a
        // fresh queue.
        ASSERT_FALSE(system.devices().empty());
        ASSERT_EQ(system.copyBufferQueue(
                      3, [] {}, sink),
                  0);
        extension->sendRaw(bytes);
        EXPECT_TRUE(eventually([&] { return sink->isClosed(); }));
    }
}

TEST_F(BrokerClient, ALookThatFindsNoExtensionLeavesNoDescriptorOpen) {
    // With neither a broker nor its socket file, every look fails to connect.
    extension.reset();
    std::filesystem::remove(socket);
    const int before = openDescriptors();
    for (int look = 0; look < 20; ++look) {
        EXPECT_TRUE(system.devices().empty());
    }
    EXPECT_EQ(openDescriptors(), before);
    // A system built with no socket path finds no devices either.
    BrokerCameraSystem nowhere{std::nullopt};
    EXPECT_TRUE(nowhere.devices().empty());
}
