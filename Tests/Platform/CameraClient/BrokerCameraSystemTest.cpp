/*
 * Tests BrokerCameraSystem against a scripted broker that listens on a Unix packet socket in a
 * temporary directory. The fixture creates the broker before the system, so the socket is
 * listening before any look. The broker's thread accepts one connection at a time and decodes each
 * packet. It records a fed picture's first pixel in `fed` under `lock_` and wakes anyone waiting
 * for it, then sends its answers. The client reads its connection on a thread of its own, so tests
 * poll with `eventually` and drive queue callbacks with a ManualExecutor.
 */
#include "Platform/CameraClient/BrokerCameraSystem.hpp"

#include "Platform/CameraBroker/BrokerProtocol.hpp"
#include "Platform/CameraBroker/BrokerSocket.hpp"
#include "Platform/CameraBroker/FramePool.hpp"
#include "Platform/Dispatch/ManualExecutor.hpp"
#include "TemporaryDirectory.hpp"

#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

using namespace tovi::cameraclient;
namespace broker = tovi::camera::broker;

namespace {

// Counts the entries in /proc/self/fd, including ".", ".." and the descriptor the listing itself
// holds; only differences between two counts are used, so those cancel out.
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
    // Up to 30000 one-millisecond sleeps, about 30 s in all.
    for (int wait = 0; wait < 30000; ++wait) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last check once the limit has passed.
    return done();
}

// The extension's side of the socket, scripted: it describes the camera, admits or refuses the feeder,
// reads every fed picture's first pixel out of the pool it was handed, answers each put with Taken and
// Released (unless told to hold them, or to hold even Taken until `take()`), and can push use texts, send
// garbage or hang up.
class ScriptedBroker {
public:
    explicit ScriptedBroker(const std::filesystem::path& path) {
        listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf truncates a path longer than sun_path instead of overflowing it.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the listener down makes the blocked accept4 fail, and hanging up ends the current
    // receive loop; both must happen before join or the thread never returns.
    ~ScriptedBroker() {
        ::shutdown(listener_, SHUT_RDWR);
        hangUp();
        thread_.join();
        ::close(listener_);
    }

    void send(const broker::Message& message) {
        const std::lock_guard guard(lock_);
        // Holding the lock keeps this send from interleaving with the serve thread's answers on
        // the same descriptor.
        broker::sendPacket(client_, broker::encode(message));
    }
    void sendRaw(const std::vector<std::byte>& bytes) {
        const std::lock_guard guard(lock_);
        broker::sendPacket(client_, bytes);
    }
    // Answers Taken for every picture held back by `holdTaken`.
    void take() {
        const std::lock_guard guard(lock_);
        // Each held picture gets its Taken now; clearing the list keeps a later take() from
        // answering it twice.
        for (const auto sequence : untaken_) {
            broker::sendPacket(client_, broker::encode(broker::Taken{sequence}));
        }
        untaken_.clear();
    }
    void hangUp() {
        const std::lock_guard guard(lock_);
        // `client_` is -1 between connections, so there may be nothing to shut down.
        if (client_ >= 0) {
            ::shutdown(client_, SHUT_RDWR);
        }
    }
    // Waits (bounded) until `count` pictures have been fed.
    std::vector<std::uint32_t> fedPictures(std::size_t count) {
        std::unique_lock held(lock_);
        // Returns whatever was fed even on timeout, so the caller's comparison reports the
        // shortfall.
        changed_.wait_for(held, std::chrono::seconds(10), [&] { return fed.size() >= count; });
        return fed;
    }
    std::vector<std::string> heard() {
        const std::lock_guard guard(lock_);
        return heard_;
    }

    // Settings read by the serve thread; tests set them before the client connects.
    bool admit = true;
    bool holdFrames = false;
    bool holdTaken = false;
    int connections = 0;
    std::vector<std::uint32_t> fed;

private:
    void serve() {
        for (;;) {
            // Fails once the destructor shuts the listener down, which ends the thread.
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                return;
            }
            {
                const std::lock_guard guard(lock_);
                client_ = client;
                ++connections;
            }
            // Each connection starts with no pool until its SetPool arrives.
            std::unique_ptr<broker::MappedPool> pool;
            for (;;) {
                auto received = broker::receivePacket(client, broker::maxMessageBytes);
                // Anything but a whole packet, such as the peer hanging up or an error, ends this
                // connection.
                if (received.kind != broker::Received::Kind::packet) {
                    break;
                }
                const broker::Message message = broker::decode(received.bytes);
                std::vector<broker::Message> answers;
                {
                    const std::lock_guard guard(lock_);
                    // Records each message's variant index as text.
                    heard_.push_back(std::to_string(message.index()));
                }
                if (std::holds_alternative<broker::Describe>(message)) {
                    answers.push_back(
                        broker::Description{"Tovi Camera",
                                            "6A4E9B1C",
                                            {{"Tovi Camera", 1, "source"}, {"Tovi Camera Input", 0, "sink"}},
                                            42,
                                            "idle"});
                } else if (const auto* shape = std::get_if<broker::SetPool>(&message)) {
                    // SetPool carries the descriptor of the shared memory, which is mapped with
                    // the described shape.
                    pool = std::make_unique<broker::MappedPool>(std::move(received.descriptor), *shape);
                } else if (std::holds_alternative<broker::StartSink>(message)) {
                    if (admit) {
                        answers.push_back(broker::Started{});
                    } else {
                        answers.push_back(broker::StartRefused{EPERM, "not confirmed"});
                    }
                } else if (const auto* frame = std::get_if<broker::PutFrame>(&message)) {
                    const auto bytes = pool->frame(*frame);
                    {
                        const std::lock_guard guard(lock_);
                        // Packs the first three bytes, lowest first: on a little-endian host
                        // `fill` with 0xFF000000 | 3 gives bytes 03 00 00, read back as 3.
                        fed.push_back(std::to_integer<std::uint32_t>(bytes[0]) |
                                      std::to_integer<std::uint32_t>(bytes[1]) << 8 |
                                      std::to_integer<std::uint32_t>(bytes[2]) << 16);
                        // Held back before the picture counts as fed, so a take() after fedPictures()
                        // answers it.
                        if (holdTaken) {
                            untaken_.push_back(frame->sequence);
                        }
                    }
                    // Woken after the lock is released, so a waiter can take it at once.
                    changed_.notify_all();
                    if (!holdTaken) {
                        answers.push_back(broker::Taken{frame->sequence});
                    }
                    if (!holdFrames) {
                        answers.push_back(broker::Released{frame->sequence});
                    }
                }
                // Sent after the lock is released, because send() takes `lock_` itself and the
                // mutex is not recursive.
                for (const auto& answer : answers) {
                    send(answer);
                }
            }
            // Closing and resetting under the lock keeps hangUp from shutting down a descriptor
            // that is already closed.
            const std::lock_guard guard(lock_);
            ::close(client_);
            client_ = -1;
        }
    }

    int listener_ = -1;
    int client_ = -1;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> heard_;
    std::vector<std::uint64_t> untaken_;
    std::thread thread_;
};

// Members are built in order: directory, socket path, broker, then the system that connects to it;
// they are destroyed in the reverse order.
class BrokerClient : public ::testing::Test {
protected:
    tovi::testing::TemporaryDirectory directory;
    std::filesystem::path socket = directory / "camera.sock";
    std::unique_ptr<ScriptedBroker> extension = std::make_unique<ScriptedBroker>(socket);
    BrokerCameraSystem system{socket, std::chrono::seconds(10)};

    // Writes `colour` into every 4-byte pixel, stepping rows by `rowBytes`.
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
    // The camera is object 1 and its two streams are 2 and 3, in the order the description listed
    // them.
    ASSERT_EQ(system.devices(), std::vector<ObjectId>{1});
    EXPECT_EQ(system.name(1), "Tovi Camera");
    EXPECT_EQ(system.streams(1), (std::vector<ObjectId>{2, 3}));
    EXPECT_EQ(system.name(3), "Tovi Camera Input");
    EXPECT_EQ(system.direction(2), 1u);
    EXPECT_EQ(system.direction(3), 0u);
    // No object 4 exists, so it has no direction.
    EXPECT_EQ(system.direction(4), std::nullopt);
    EXPECT_EQ(system.use(1), "idle");
    // Later looks use the same connection.
    system.devices();
    // The extra look reuses the connection, so only one was ever accepted.
    EXPECT_EQ(extension->connections, 1);
}

TEST_F(BrokerClient, FeedsPicturesThroughTheSealedPoolAndHearsThemTaken) {
    ASSERT_FALSE(system.devices().empty());
    std::shared_ptr<SinkQueue> queue;
    std::atomic<int> taken{0};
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
        // The low bytes carry the picture number, which the broker reads back from the pool.
        fill(*frame, 0xFF000000 | picture);
        ASSERT_TRUE(queue->enqueue(*pool, frame, 0)) << picture;
        extension->fedPictures(picture);
        // The queue empties once the broker's Taken arrives, which lets the next picture go.
        ASSERT_TRUE(eventually([&] { return queue->count() == 0; }));
    }
    EXPECT_EQ(extension->fedPictures(5), (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(taken.load(), 5);
}

TEST_F(BrokerClient, TheQueueHoldsOnePictureAndFramesStayLentUntilLetGo) {
    // With both held back, every frame stays lent to the broker and each Taken waits for take().
    extension->holdFrames = true;
    extension->holdTaken = true;
    ASSERT_FALSE(system.devices().empty());
    std::shared_ptr<SinkQueue> queue;
    ASSERT_EQ(system.copyBufferQueue(
                  3, [] {}, queue),
              0);
    const auto pool = system.makeFramePool(4, 4);
    // One pass for each frame in the pool.
    for (int picture = 0; picture < BrokerCameraSystem::poolFrames; ++picture) {
        auto frame = pool->take();
        ASSERT_TRUE(frame);
        EXPECT_TRUE(queue->enqueue(*pool, frame, 0));
        EXPECT_FALSE(queue->enqueue(*pool, frame, 0)) << "one picture at a time";
        extension->fedPictures(static_cast<std::size_t>(picture) + 1);
        // Being fed is not enough; the picture leaves the queue only on Taken.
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
    // The broker refuses with EPERM, which the system returns negated.
    EXPECT_EQ(system.startStream(1, 3), -EPERM);
}

TEST_F(BrokerClient, FollowsTheUseAndSeesTheExtensionGoAndComeBack) {
    // Callbacks posted to `queue` run only when runReady() is called.
    tovi::dispatch::ManualExecutor executor;
    auto& queue = executor.makeQueue("main");
    ASSERT_FALSE(system.devices().empty());
    std::atomic<int> changes{0};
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

    // Hanging up closes the sink and changes the use a second time, to none.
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
    // Three bytes of 0xFF and a Describe, a message only a client sends; each must close the sink.
    for (const auto& bytes : std::vector<std::vector<std::byte>>{
             std::vector<std::byte>(3, std::byte{0xFF}),
             broker::encode(broker::Describe{}), // a client's message, from the extension
         }) {
        // Each pass reconnects and takes a fresh sink, because the previous bad message ended the
        // connection.
        ASSERT_FALSE(system.devices().empty());
        ASSERT_EQ(system.copyBufferQueue(
                      3, [] {}, sink),
                  0);
        extension->sendRaw(bytes);
        EXPECT_TRUE(eventually([&] { return sink->isClosed(); }));
    }
}

TEST_F(BrokerClient, ALookThatFindsNoExtensionLeavesNoDescriptorOpen) {
    extension.reset();
    // With the broker gone and its socket file removed, every look fails to connect.
    std::filesystem::remove(socket);
    const int before = openDescriptors();
    for (int look = 0; look < 20; ++look) {
        EXPECT_TRUE(system.devices().empty());
    }
    // Twenty failed looks must leave the descriptor count as it was.
    EXPECT_EQ(openDescriptors(), before);
    // A system given no socket path finds no devices.
    BrokerCameraSystem nowhere{std::nullopt};
    EXPECT_TRUE(nowhere.devices().empty());
}
