/*
 * Drives CameraBroker, which serves camera clients over SEQPACKET Unix sockets, together with a
 * CameraDevice that the broker starts, stops and describes through its hooks and that publishes
 * its use back through broker.publishUse(). Everything runs on manual executors: the broker's
 * queue on one, the identity checks of feeding clients on another that a test can hold back.
 * settle() runs both and the watch until none has work, and settleFrame() also moves time 34 ms so
 * the device gives its next picture. Clients are either socketpairs handed straight to
 * broker.add() with a made-up Peer, or real connections through the listener that listen() sets
 * up.
 */
#include "ToviCamera/CameraBroker.hpp"

#include "CameraFakes.hpp"
#include "PixelWords.hpp"
#include "Platform/Dispatch/ManualExecutor.hpp"
#include "Subprocess.hpp"
#include "TemporaryDirectory.hpp"
#include "ToviCamera/CameraDevice.hpp"
#include "ToviCamera/CameraHelperIdentity.hpp"
#include "ToviCameraCore/BrokerListener.hpp"
#include "ToviCameraCore/BrokerSocket.hpp"
#include "ToviCameraCore/FramePool.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tovi::camera;
using namespace tovi::camera::testing;
namespace broker = tovi::camera::broker;
using ::testing::Contains;
using ::testing::HasSubstr;
using tovi::process::UniqueFd;
using tovi::testing::NearWord;
using tovi::testing::Subprocess;
using tovi::testing::TemporaryDirectory;

namespace {

// The word painted into fed slots; pictures are compared with it through NearWord, not for exact
// equality.
constexpr std::uint32_t fedWord = 0xFF33618C;
constexpr std::uint32_t bgra = broker::pixelFormatBGRA;

// A client at the other end of a socketpair; reads without waiting.
class Client {
public:
    // Uses the test's own uid and no pidfd; the fixture's default check looks at neither.
    Client(CameraBroker& broker, std::int32_t pid) : Client(broker, Peer{pid, ::getuid(), {}}) {}
    Client(CameraBroker& broker, Peer peer) {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        // The test keeps ends[0], made non-blocking so answers() never waits; the broker owns
        // ends[1] from add() on.
        socket_.reset(ends[0]);
        ::fcntl(socket_.get(), F_SETFL, O_NONBLOCK);
        broker.add(UniqueFd(ends[1]), std::move(peer));
    }
    void send(const broker::Message& message, int descriptor = -1) {
        ASSERT_EQ(broker::sendPacket(socket_.get(), broker::encode(message), descriptor), 0);
    }
    void sendRaw(std::span<const std::byte> bytes, int descriptor = -1) {
        ASSERT_EQ(broker::sendPacket(socket_.get(), bytes, descriptor), 0);
    }
    // Everything answered so far; `closed` tells whether the broker ended the connection.
    std::vector<broker::Message> answers() {
        std::vector<broker::Message> messages;
        for (;;) {
            auto received = broker::receivePacket(socket_.get(), broker::maxMessageBytes);
            if (received.kind == broker::Received::Kind::end) {
                closed = true;
                return messages;
            }
            // wouldBlock or any other non-packet kind ends the reading without marking the
            // connection closed.
            if (received.kind != broker::Received::Kind::packet) {
                return messages;
            }
            messages.push_back(broker::decode(received.bytes));
        }
    }
    void close() { socket_.reset(); }

    bool closed = false;

private:
    UniqueFd socket_;
};

struct BrokerTest : ::testing::Test {
    tovi::dispatch::ManualExecutor executor{1'000'000'000'000};
    tovi::dispatch::Queue& queue = executor.makeQueue("now.zentorvik.camera");
    // The feeding-client checks run on a queue of their own, which a test may hold back.
    tovi::dispatch::ManualExecutor checkExecutor;
    tovi::dispatch::Queue& checks = checkExecutor.makeQueue("now.zentorvik.camera.check");
    bool holdChecks = false;
    PollingWatch watch;
    FakeOutput output;
    std::vector<std::string> lines;
    bool confirm = true;
    std::unique_ptr<CameraDevice> device;
    // The socket that clients connect to, once a test listens; it outlives the broker.
    TemporaryDirectory runtime;
    std::optional<broker::BrokerListener> listener;
    // Records two steps: the signing-id step always fails, and the running-code step passes or
    // fails with confirm; with confirm true the broker logs it as passed by that step, with it
    // false the refusal lists both.
    std::function<HelperCheck(const Peer&)> check = [this](const Peer&) {
        HelperCheck steps;
        steps.record("reported signing id", HelperCheck::Outcome::failed("is none"));
        steps.record("running code by pid",
                     confirm ? HelperCheck::Outcome::passed() : HelperCheck::Outcome::failed("is not it"));
        return steps;
    };
    // The hooks reach device through the fixture, and device is made only in the constructor body
    // after the broker it needs, so no hook may run before then; the start hook authorizes the
    // sink before starting it.
    CameraBroker broker{
        queue, checks, watch,
        CameraBroker::Hooks{[this](const Peer& peer) { return check(peer); },
                            [this](const SinkClient& client) {
                                device->authorizedSink(client);
                                device->startSink(client);
                            },
                            [this](ClientId id) { device->stopSink(id); },
                            [this] {
                                return broker::Description{"Tovi Camera", "id", {}, 42, device->currentUse()};
                            },
                            [this](const std::string& line) { lines.push_back(line); }}};

    // The device logs into the same lines and pushes each change of use to the broker, which sends
    // it to subscribers.
    BrokerTest() {
        device = std::make_unique<CameraDevice>(
            queue, output, broker,
            CameraDevice::Hooks{[this](const std::string& line) { lines.push_back(line); },
                                [this](const std::string& text) { broker.publishUse(text); }});
    }
    // Runs what is ready until nothing is; a loop that keeps finding work (a listener it never empties)
    // fails the test instead of hanging it.
    void settle() {
        for (int round = 0; round < 100'000; ++round) {
            // Each round adds up the work done by the watch, the broker's queue and, unless held,
            // the checks; a round with none ends the settling.
            if (watch.pump() + executor.runReady() + (holdChecks ? 0 : checkExecutor.runReady()) == 0) {
                return;
            }
        }
        ADD_FAILURE() << "the broker's loop never settles";
    }
    // Settles through the next frame of the apps, when a fed picture that waited for it goes.
    void settleFrame() {
        settle();
        executor.advance(std::chrono::milliseconds(34));
        settle();
    }
    void listen() {
        listener.emplace(runtime.path());
        broker.serve(*listener);
    }
    // A client's connection to the listener (non-blocking), waiting to be accepted; none while the
    // listener's backlog is full.
    std::optional<UniqueFd> connectToListener() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed and the copy leaves its last byte alone, so the path stays
        // terminated.
        std::strncpy(address.sun_path, listener->path().c_str(), sizeof address.sun_path - 1);
        UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        // Non-blocking, so with the backlog full connect fails at once instead of waiting for the
        // broker to accept.
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return std::nullopt;
        }
        return socket;
    }
};

template <class T>
std::vector<T> only(const std::vector<broker::Message>& messages) {
    std::vector<T> found;
    for (const auto& message : messages) {
        if (const T* m = std::get_if<T>(&message)) {
            found.push_back(*m);
        }
    }
    return found;
}

void paint(broker::FeederPool& pool, std::uint32_t slot, std::uint32_t word) {
    auto bytes = pool.slot(slot);
    // Fills the slot with the word 4 bytes at a time; a tail shorter than 4 bytes is left as it
    // is.
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
        std::memcpy(bytes.data() + i, &word, 4);
    }
}

} // namespace

TEST_F(BrokerTest, DescribesTheDeviceAndPushesTheUseToSubscribers) {
    Client client(broker, 100);
    Client bystander(broker, 101);
    // Two requests get two answers in order: the Description carries the 42 the hook set, and
    // SubscribeUse answers with the use as it is, idle before streaming.
    client.send(broker::Describe{});
    client.send(broker::SubscribeUse{});
    settle();
    auto answers = client.answers();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(std::get<broker::Description>(answers[0]).sourceSerial, 42u);
    EXPECT_EQ(answers[1], broker::Message{broker::Use{"idle"}});

    device->startStreaming();
    // Streaming starts at 1920×1080, and switching to format 1 gives 1280×720; each change is
    // pushed as a Use.
    device->activeFormatChanged(1);
    settle();
    EXPECT_EQ(only<broker::Use>(client.answers()),
              (std::vector<broker::Use>{{"in-use 1920 1080"}, {"in-use 1280 720"}}));
    EXPECT_TRUE(bystander.answers().empty()) << "only subscribers hear of it";
}

TEST_F(BrokerTest, AConfirmedFeederFeedsTheApps) {
    device->startStreaming();
    Client client(broker, 100);
    // Three slots, each one 1280×720 picture at 4 bytes a pixel.
    broker::FeederPool pool(3, 1280 * 720 * 4);
    for (std::uint32_t slot = 0; slot < 3; ++slot) {
        paint(pool, slot, fedWord);
    }
    // The pool's shape travels with its memory's descriptor in the same packet, before the start.
    client.send(pool.shape(), pool.descriptor());
    client.send(broker::StartSink{});
    settle();
    // Three puts in a row: the extension's request waits for the first; the queue holds the second until
    // it asks again, and the third, put while one waits, is dropped.
    client.send(broker::PutFrame{1, 0, 1280, 720, 1280 * 4, bgra});
    // PutFrame's fields, as used here, are frame id, slot, width, height, stride (width × 4) and
    // pixel format; Taken, Released and Dropped name the frame id.
    client.send(broker::PutFrame{2, 1, 1280, 720, 1280 * 4, bgra});
    client.send(broker::PutFrame{3, 2, 1280, 720, 1280 * 4, bgra});
    settleFrame();
    const auto answers = client.answers();
    EXPECT_EQ(answers.front(), broker::Message{broker::Started{}});
    EXPECT_EQ(only<broker::Dropped>(answers), std::vector<broker::Dropped>{{3}});
    EXPECT_EQ(only<broker::Taken>(answers), (std::vector<broker::Taken>{{1}, {2}}));
    EXPECT_EQ(only<broker::Released>(answers), (std::vector<broker::Released>{{1}, {2}}));
    // Only the two frames taken are acknowledged.
    ASSERT_EQ(only<broker::Ack>(answers).size(), 2u);
    // The apps' pictures keep the device's streaming width of 1920, though the fed frames are 1280
    // wide.
    EXPECT_EQ(output.pictures.back().width, 1920);
    EXPECT_THAT(output.pictures.back().middle, NearWord(fedWord));
    EXPECT_THAT(
        lines, Contains("Tovi Camera input: client pid 100, signing id none: passed by running code by pid"));

    // The extension asked again at once: the next put is taken as it comes.
    client.send(broker::PutFrame{4, 0, 1280, 720, 1280 * 4, bgra});
    settleFrame();
    const auto fourth = client.answers();
    EXPECT_EQ(only<broker::Taken>(fourth), std::vector<broker::Taken>{{4}});
    EXPECT_EQ(only<broker::Released>(fourth), std::vector<broker::Released>{{4}});

    // After a stop the device forgets the client and frames put meanwhile are dropped.
    client.send(broker::StopSink{});
    // Sent right after the stop, so this frame comes when no sink is started.
    client.send(broker::PutFrame{5, 0, 1280, 720, 1280 * 4, bgra});
    settle();
    const auto last = client.answers();
    EXPECT_EQ(last.front(), broker::Message{broker::Stopped{}});
    EXPECT_EQ(only<broker::Dropped>(last), std::vector<broker::Dropped>{{5}});
    EXPECT_THAT(lines, Contains("Tovi Camera input: stopped (0 still started)"));
}

TEST_F(BrokerTest, AnUnconfirmedClientIsRefusedBeforeAnyFrameAndAnsweredFromThatRefusalAfterwards) {
    // Makes the running-code step fail as well, so no step passes and the start is refused.
    confirm = false;
    int checksRun = 0;
    // The fixture's check is captured by copy into checking, so the wrapper calls the old check
    // instead of itself, and counts each call.
    check = [this, &checksRun, checking = check](const Peer& peer) {
        ++checksRun;
        return checking(peer);
    };
    Client client(broker, 100);
    broker::FeederPool pool(1, 64 * 64 * 4);
    client.send(pool.shape(), pool.descriptor());
    client.send(broker::StartSink{});
    settle();
    // A frame put after the refusal is dropped, not taken.
    client.send(broker::PutFrame{1, 0, 64, 64, 256, bgra});
    settle();
    executor.advance(std::chrono::seconds(2));
    settle();
    const auto answers = client.answers();
    ASSERT_FALSE(answers.empty());
    const auto refused = std::get<broker::StartRefused>(answers.front());
    EXPECT_EQ(refused.status, EPERM);
    // The summary lists each failed step, joined by "; ".
    EXPECT_EQ(refused.summary, "not confirmed: reported signing id is none; running code by pid is not it");
    EXPECT_TRUE(only<broker::Taken>(answers).empty());
    EXPECT_EQ(only<broker::Dropped>(answers), std::vector<broker::Dropped>{{1}});
    EXPECT_THAT(lines, Not(Contains(HasSubstr("feed authorized"))));

    // Asked again, after a stop too, the connection gets the same answer without a check or a line.
    const std::size_t logged = lines.size();
    for (int again = 0; again < 5; ++again) {
        // Each round sends a stop and two starts: two refusals a round, ten in all, each equal to
        // the first.
        client.send(broker::StopSink{});
        client.send(broker::StartSink{});
        client.send(broker::StartSink{});
        settle();
    }
    EXPECT_EQ(only<broker::StartRefused>(client.answers()), std::vector<broker::StartRefused>(10, refused));
    // The refusal is kept for the connection, so the check runs once and nothing more is logged.
    EXPECT_EQ(checksRun, 1);
    EXPECT_EQ(lines.size(), logged);
}

TEST_F(BrokerTest, StartsAreCheckedOffTheLoopByTheRunningFileAndTheAppsKeepTheirPictureRate) {
    // Real processes against a real install: the helper is a copy of sleep(1) that the manifest names.
    TemporaryDirectory directory;
    // Copies a real program into the directory under the given name and makes it executable.
    const auto program = [&directory](const char* name, const char* source = "/bin/sleep") {
        const auto path = directory / name;
        std::filesystem::copy_file(source, path);
        std::filesystem::permissions(path, std::filesystem::perms(0755));
        return path;
    };
    const auto helper = program("Tovi Camera");
    // The manifest names the helper's path and its SHA-256, so only that content counts as the
    // helper.
    const CameraHelperIdentity identity(
        "now.zentorvik.camera.extension", ::getuid(),
        broker::InstallManifest{"1", "1.0", helper, broker::sha256Hex(helper)}, "");
    // The real identity check replaces the fixture's stand-alone steps.
    check = [&identity](const Peer& peer) { return identity.check(peer); };
    // sleep 60 by default, long enough to outlast the test; standard input isn't piped.
    const auto run = [](const std::filesystem::path& path, std::vector<std::string> arguments = {"60"}) {
        Subprocess::Options options;
        options.arguments = std::move(arguments);
        options.pipeStandardInput = false;
        return std::make_unique<Subprocess>(path, std::move(options));
    };
    // A copy of the helper; another program whose path now names a FIFO, where its running file once was;
    // one larger than any helper.
    auto copy = run(program("copy"));
    // A copy of tail, run as tail -f /dev/null so it keeps running.
    const auto planted = program("planted", "/usr/bin/tail");
    auto fifo = run(planted, {"-f", "/dev/null"});
    std::filesystem::remove(planted);
    // Once its file is removed, the running program's file is shown as its path plus " (deleted)";
    // a FIFO made at exactly that name is what the refusal below names.
    ASSERT_EQ(::mkfifo((planted.string() + " (deleted)").c_str(), 0600), 0);
    const auto large = program("large");
    // Past maxDigestBytes, so this one is refused by its size.
    std::filesystem::resize_file(large, CameraHelperIdentity::maxDigestBytes + 4096);
    auto big = run(large);

    device->startStreaming();
    settle();
    const std::size_t before = output.pictures.size();
    // Checks are queued but not run until holdChecks is cleared.
    holdChecks = true;
    std::vector<std::pair<const Subprocess*, std::unique_ptr<Client>>> clients;
    // 8 rounds of 3 processes make 24 clients, each sending two starts.
    for (int round = 0; round < 8; ++round) {
        for (const Subprocess* process : {copy.get(), fifo.get(), big.get()}) {
            auto client = std::make_unique<Client>(
                broker, Peer{process->pid(), ::getuid(),
                             UniqueFd(int(::syscall(SYS_pidfd_open, process->pid(), 0)))});
            client->send(broker::StartSink{});
            client->send(broker::StartSink{});
            clients.emplace_back(process, std::move(client));
        }
    }
    executor.advance(std::chrono::seconds(1));
    settle();
    // One second of the manual clock gives 30 pictures, although none of the 24 checks has run.
    EXPECT_EQ(output.pictures.size() - before, 30u) << "the apps' pictures come on while the checks run";
    for (auto& [process, client] : clients) {
        EXPECT_TRUE(client->answers().empty()) << "no answer before its check";
    }

    holdChecks = false;
    settle();
    for (auto& [process, client] : clients) {
        const auto answers = client->answers();
        // Two starts give one answer, sent when the check ends.
        ASSERT_EQ(answers.size(), 1u) << "one answer to the two starts";
        if (process == copy.get()) {
            EXPECT_EQ(answers[0], broker::Message{broker::Started{}});
            continue;
        }
        const auto* refused = std::get_if<broker::StartRefused>(&answers[0]);
        ASSERT_TRUE(refused);
        const std::string name = process == fifo.get() ? planted.string() + " (deleted)" : large.string();
        const std::string why = process == fifo.get() ? " is another program than the installed helper"
                                                      : " is larger than the installed helper may be";
        EXPECT_THAT(refused->summary, HasSubstr("code on disk by path " + name + why));
    }
    // Eight clients per program share one read each, and the oversized file is never read.
    EXPECT_EQ(identity.digestsRead(), 2u) << "the copy and the planted program, each read once";
}

TEST_F(BrokerTest, HostileClientsLoseTheirConnectionAndNothingElse) {
    const auto unsealed = [] {
        // A memfd of 4096 bytes with no seals placed on it.
        UniqueFd memory(::memfd_create("unsealed", MFD_CLOEXEC));
        EXPECT_EQ(::ftruncate(memory.get(), 4096), 0);
        return memory;
    };
    broker::FeederPool pool(1, 64 * 64 * 4);
    const std::vector<std::byte> garbage(16, std::byte{0x5A});
    struct Case {
        const char* what;
        std::function<void(Client&)> act;
    };
    const Case cases[] = {
        {"garbage", [&](Client& c) { c.sendRaw(garbage); }},
        {"an unsealed pool",
         [&](Client& c) {
             // The temporary UniqueFd lives until the end of the full expression, so its
             // descriptor is still open while send() passes it.
             c.send(broker::SetPool{1, 4096}, unsealed().get());
         }},
        {"a pool without its memory",
         [&](Client& c) {
             c.send(broker::SetPool{1, 4096});
         }},
        {"a pool larger than its memory",
         [&](Client& c) {
             // Claims two slots of 64×64×4 bytes from a pool that holds one.
             c.send(broker::SetPool{2, 64 * 64 * 4}, pool.descriptor());
         }},
        {"a descriptor with a start", [&](Client& c) { c.send(broker::StartSink{}, pool.descriptor()); }},
        {"a frame without a pool",
         [&](Client& c) {
             c.send(broker::StartSink{});
             c.send(broker::PutFrame{1, 0, 64, 64, 256, bgra});
         }},
        {"a frame past its slot",
         [&](Client& c) {
             c.send(pool.shape(), pool.descriptor());
             // 65 rows at a stride of 256 need 16,640 bytes, past the 16,384-byte slot.
             c.send(broker::PutFrame{1, 0, 64, 65, 256, bgra});
         }},
        {"a frame of zero width",
         [&](Client& c) {
             c.send(pool.shape(), pool.descriptor());
             c.send(broker::PutFrame{1, 0, 0, 64, 256, bgra});
         }},
        {"a frame of another pixel format",
         [&](Client& c) {
             c.send(pool.shape(), pool.descriptor());
             // A pixel format other than BGRA.
             c.send(broker::PutFrame{1, 0, 64, 64, 256, 0x32315659});
         }},
        {"an answer only the extension sends", [&](Client& c) { c.send(broker::Taken{1}); }},
    };
    device->startStreaming();
    for (const Case& c : cases) {
        // A fresh connection for each case, so only its own act can close it.
        Client hostile(broker, 666);
        const std::size_t before = lines.size();
        c.act(hostile);
        settle();
        // Reading the answers is what sets closed.
        hostile.answers();
        EXPECT_TRUE(hostile.closed) << c.what;
        // Back to zero connections: the broker dropped only the hostile one.
        EXPECT_EQ(broker.connections(), 0u) << c.what;
        EXPECT_THAT(std::vector(lines.begin() + before, lines.end()),
                    Contains(HasSubstr("dropped the connection of pid 666")))
            << c.what;
    }

    // The camera still serves a good feeder.
    Client good(broker, 100);
    // The same pool, already handed to hostile clients, is painted and given to a good feeder.
    paint(pool, 0, fedWord);
    good.send(pool.shape(), pool.descriptor());
    good.send(broker::StartSink{});
    settle();
    good.send(broker::PutFrame{1, 0, 64, 64, 256, bgra});
    settleFrame();
    EXPECT_EQ(only<broker::Taken>(good.answers()), std::vector<broker::Taken>{{1}});
    EXPECT_THAT(output.pictures.back().middle, NearWord(fedWord));
}

TEST_F(BrokerTest, AFloodOfConnectionsIsBoundedSilentOnesAreClosedAndShortDescriptorsPauseAccepting) {
    listen();
    std::vector<UniqueFd> flood; // in the order of connecting, which is the order of accepting
    const auto connectOne = [&] {
        auto socket = connectToListener();
        if (socket) {
            flood.push_back(std::move(*socket));
        }
        return socket.has_value();
    };
    // Four rounds of connecting until the backlog refuses, each followed by settling so the broker
    // accepts and frees room in the backlog.
    for (int round = 0; round < 4; ++round) {
        while (connectOne()) {
        }
        settle();
    }
    ASSERT_GT(flood.size(), CameraBroker::maxConnections);
    EXPECT_EQ(broker.connections(), CameraBroker::maxConnections) << "the newest hold the places";
    // The broker kept the newest connections, so the first one was closed.
    EXPECT_EQ(broker::receivePacket(flood[0].get(), broker::maxMessageBytes).kind,
              broker::Received::Kind::end)
        << "the oldest gave theirs";

    // The newest sends a request in time and stays; the silent ones are closed after 5 s.
    ASSERT_EQ(broker::sendPacket(flood.back().get(), broker::encode(broker::Describe{})), 0);
    settle();
    // requestWithin passes, and the connections that sent nothing are closed.
    executor.advance(CameraBroker::requestWithin);
    settle();
    // Only the newest, which sent a request, remains.
    EXPECT_EQ(broker.connections(), 1u);
    EXPECT_EQ(broker::receivePacket(flood[flood.size() - 2].get(), broker::maxMessageBytes).kind,
              broker::Received::Kind::end);
    EXPECT_THAT(lines, Contains(HasSubstr(": no request within 5 s")));
    // The newest got its Description before the others were closed.
    EXPECT_EQ(broker::receivePacket(flood.back().get(), broker::maxMessageBytes).kind,
              broker::Received::Kind::packet);

    // Descriptors run short: the next connection waits, without the loop spinning on the listener, until
    // there are enough again.
    ASSERT_TRUE(connectOne());
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit low = limit;
    // Sets the limit so exactly sparedDescriptors stay free: with, say, 124 in use and 8 spared
    // the limit becomes 132.
    low.rlim_cur = limit.rlim_cur - rlim_t(broker::freeDescriptors()) + CameraBroker::sparedDescriptors;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    settle();
    // The pending connection is not accepted while descriptors are short, and settle returns, so
    // the loop doesn't spin on the listener.
    EXPECT_EQ(broker.connections(), 1u);
    executor.advance(CameraBroker::retryAfter);
    settle();
    // A retry after retryAfter still finds too few descriptors.
    EXPECT_EQ(broker.connections(), 1u);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    executor.advance(CameraBroker::retryAfter);
    settle();
    // With the limit restored, the next retry accepts the waiting connection.
    EXPECT_EQ(broker.connections(), 2u);
}

TEST_F(BrokerTest, TheFeedersWayInStaysOpenWhateverOtherClientsHold) {
    listen();
    // 40 holders connect one after another, each sends one request and stays: every place is taken.
    std::vector<UniqueFd> holders;
    // Up to 1000 attempts, 10 ms apart; each holder sends a request so none is silent, and as more
    // connect than there are places, the first eight give theirs to the last eight.
    for (int attempt = 0; attempt < 1000 && holders.size() < 40; ++attempt) {
        if (auto socket = connectToListener()) {
            ASSERT_EQ(broker::sendPacket(socket->get(), broker::encode(broker::Describe{})), 0);
            holders.push_back(std::move(*socket));
        }
        executor.advance(std::chrono::milliseconds(10));
        settle();
    }
    ASSERT_EQ(holders.size(), 40u);
    // The ninth asks again: it is no longer among the quietest.
    ASSERT_EQ(broker::sendPacket(holders[8].get(), broker::encode(broker::Describe{})), 0);
    // Moves time on so that holder's request is newer than the others'.
    executor.advance(std::chrono::milliseconds(10));
    settle();

    // The feeder comes: it gets in at once and feeds.
    auto socket = connectToListener();
    // The feeder's connection is made while every place is held.
    ASSERT_TRUE(socket);
    UniqueFd feeder = std::move(*socket);
    const auto send = [](const UniqueFd& to, const broker::Message& message, int descriptor = -1) {
        ASSERT_EQ(broker::sendPacket(to.get(), broker::encode(message), descriptor), 0);
    };
    // Reads answers until the first non-packet, without waiting.
    const auto answers = [](const UniqueFd& from) {
        std::vector<broker::Message> messages;
        for (auto r = broker::receivePacket(from.get(), broker::maxMessageBytes);
             r.kind == broker::Received::Kind::packet;
             r = broker::receivePacket(from.get(), broker::maxMessageBytes)) {
            messages.push_back(broker::decode(r.bytes));
        }
        return messages;
    };
    // Whether the broker ended the connection, after the answers it sent.
    const auto closed = [](const UniqueFd& connection) {
        // Skips the answers still pending; only end of stream counts as closed, as wouldBlock
        // means the connection is still open.
        auto received = broker::receivePacket(connection.get(), broker::maxMessageBytes);
        while (received.kind == broker::Received::Kind::packet) {
            received = broker::receivePacket(connection.get(), broker::maxMessageBytes);
        }
        return received.kind == broker::Received::Kind::end;
    };
    device->startStreaming();
    broker::FeederPool pool(2, 64 * 64 * 4);
    send(feeder, broker::Describe{});
    send(feeder, pool.shape(), pool.descriptor());
    // Describe, the pool with its descriptor, and the start, sent in that order.
    send(feeder, broker::StartSink{});
    settle();
    send(feeder, broker::PutFrame{1, 0, 64, 64, 256, bgra});
    settleFrame();
    auto fed = answers(feeder);
    ASSERT_FALSE(fed.empty());
    // The Description comes first, as the first request was answered first.
    EXPECT_TRUE(std::holds_alternative<broker::Description>(fed.front()));
    EXPECT_EQ(only<broker::Started>(fed).size(), 1u);
    EXPECT_EQ(only<broker::Taken>(fed), std::vector<broker::Taken>{{1}});
    // Still at the limit: the feeder took a holder's place.
    EXPECT_EQ(broker.connections(), CameraBroker::maxConnections);
    // The places went from the quietest: the first eight to the last eight holders, the tenth to the feeder.
    for (std::size_t i = 0; i < holders.size(); ++i) {
        // Holder 8 asked again, so holder 9 was the quietest left and gave its place to the
        // feeder.
        const bool gave = i < 8 || i == 9;
        EXPECT_EQ(closed(holders[i]), gave) << "holder " << i;
    }
    EXPECT_THAT(lines, Contains(HasSubstr(
                           ": its place went to a new connection, as it fed nothing and was quiet longest")));

    // More holders come: a feeding client keeps its place and goes on feeding.
    for (int more = 0; more < 40; ++more) {
        // Forty more holders connect and send a request each.
        if (auto another = connectToListener()) {
            send(*another, broker::Describe{});
            holders.push_back(std::move(*another));
        }
        settle();
    }
    send(feeder, broker::PutFrame{2, 1, 64, 64, 256, bgra});
    settleFrame();
    fed = answers(feeder);
    EXPECT_EQ(only<broker::Taken>(fed), std::vector<broker::Taken>{{2}});
    // The feeder kept its place through the new connections and is still fed.
    EXPECT_FALSE(closed(feeder));
}

TEST_F(BrokerTest, WhileEveryPlaceFeedsNewConnectionsWaitUntilOneStopsFeeding) {
    listen();
    std::vector<std::unique_ptr<Client>> feeders;
    // Fills every place with a client whose start is confirmed, so every place feeds.
    for (std::size_t i = 0; i < CameraBroker::maxConnections; ++i) {
        feeders.push_back(std::make_unique<Client>(broker, std::int32_t(100 + i)));
        feeders.back()->send(broker::StartSink{});
    }
    settle();
    // The connection gets into the listener's backlog but is not accepted.
    auto socket = connectToListener();
    ASSERT_TRUE(socket);
    ASSERT_EQ(broker::sendPacket(socket->get(), broker::encode(broker::Describe{})), 0);
    settle();
    // No answer: no place is given while every one feeds.
    EXPECT_EQ(broker::receivePacket(socket->get(), broker::maxMessageBytes).kind,
              broker::Received::Kind::wouldBlock)
        << "no place is given while every one feeds";

    // One stops feeding: its place goes to the waiting connection.
    feeders[5]->send(broker::StopSink{});
    settle();
    // The stop frees a place, and the waiting connection is accepted and answered.
    EXPECT_EQ(broker::receivePacket(socket->get(), broker::maxMessageBytes).kind,
              broker::Received::Kind::packet);
    feeders[5]->answers();
    // The broker closed the stopped client's connection.
    EXPECT_TRUE(feeders[5]->closed);
    // Still at the limit: one out, one in.
    EXPECT_EQ(broker.connections(), CameraBroker::maxConnections);
}

TEST_F(BrokerTest, AClientThatGoesAwayEndsItsRequestsAndItsStart) {
    Client client(broker, 100);
    client.send(broker::StartSink{});
    settle();
    // Closing the test's end makes the broker see its peer go away while the sink is started.
    client.close();
    settle();
    EXPECT_THAT(lines,
                Contains("Tovi Camera input: the feed didn't give a frame (1 times): the feeding client "
                         "went away"));
    EXPECT_EQ(lines.back(), "Tovi Camera input: stopped (0 still started)");
    // The connection is gone, and the device was told to stop its feed.
    EXPECT_EQ(broker.connections(), 0u);
}
