/*
 * Talks to the camera extension over a Unix seqpacket socket from the helper's side. open
 * connects, asks for a Description and waits for it; the resulting Connection is shared by the
 * system, its sink queues and its listening handles. Each Connection runs a reader thread that
 * decodes messages into state under its lock and wakes waiters through a condition variable.
 * Pictures go out through a queue with one frame in flight, and the pool's memfd is sent before
 * the first frame that uses it. Lookups read the description cached on the current connection;
 * only devices() reconnects.
 */
#include "ToviCameraHelper/BrokerCameraSystem.hpp"

#include "Platform/Dispatch/ThreadName.hpp"
#include "Platform/Process/BaseDirectories.hpp"
#include "Platform/Process/UniqueFd.hpp"
#include "ToviCameraCore/BrokerProtocol.hpp"
#include "ToviCameraCore/BrokerSocket.hpp"
#include "ToviCameraCore/FramePool.hpp"
#include "ToviCameraHelper/PipeWireSourceReader.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

namespace tovi::cameraclient {

namespace broker = camera::broker;

namespace {

// Streams are numbered in description order from firstStreamId, so index 2 becomes firstStreamId +
// 2.
constexpr ObjectId sourceOrSink(std::size_t index) {
    return BrokerCameraSystem::firstStreamId + static_cast<ObjectId>(index);
}

// A pool whose frames are the slots of a sealed memfd, handed to the extension with the first picture fed
// on a connection.
class BrokerFramePool final : public FramePool {
public:
    // Each frame's pixels point into one slot of the shared memory of width times height times
    // four bytes; 640 by 480 gives 1,228,800 bytes per slot.
    BrokerFramePool(int width, int height)
        : FramePool(width, height),
          memory_(BrokerCameraSystem::poolFrames,
                  static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height) * 4) {
        for (int index = 0; index < BrokerCameraSystem::poolFrames; ++index) {
            addFrame(reinterpret_cast<std::uint8_t*>(memory_.slot(static_cast<std::uint32_t>(index)).data()));
        }
    }

    const broker::FeederPool& memory() const { return memory_; }

private:
    broker::FeederPool memory_;
};

} // namespace

// Owns one socket and the thread that reads it; everything the reader updates sits under `lock`,
// while sends are serialised separately by `sendLock`.
struct BrokerCameraSystem::Connection {
    struct Listener {
        int id;
        dispatch::Queue* queue;
        std::function<void()> changed;
    };

    // The reader starts in the constructor body, after every member has been initialised, because
    // it touches them at once.
    explicit Connection(process::UniqueFd descriptor) : socket(std::move(descriptor)) {
        reader = std::thread([this] { read(); });
        dispatch::nameThread(reader, "camera broker");
    }
    // Shutting the socket down makes the reader's blocked receive return, so join can finish.
    ~Connection() {
        ::shutdown(socket.get(), SHUT_RDWR);
        reader.join();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Encoding happens outside the lock; `sendLock` only keeps packets from different threads
    // apart. A failed send shuts the socket down, so the reader stops and marks the connection
    // closed.
    bool send(const broker::Message& message, int descriptor = -1) {
        const auto bytes = broker::encode(message);
        const std::lock_guard guard(sendLock);
        if (broker::sendPacket(socket.get(), bytes, descriptor) != 0) {
            ::shutdown(socket.get(), SHUT_RDWR);
            return false;
        }
        return true;
    }

    // Waits until `ready` holds or the connection closes, at most `patience`; answers `ready`.
    template <typename Ready>
    bool await(std::chrono::milliseconds patience, Ready ready) {
        // `ready` runs under `lock`, so it may read the guarded fields. Waking on `closed` ends a
        // wait for an answer that can no longer come, and the final re-check answers false then
        // unless the condition already held.
        std::unique_lock locked(lock);
        changed.wait_for(locked, patience, [&] { return closed || ready(); });
        return ready();
    }

    void read() {
        for (;;) {
            // EINTR retries. Any other failure, the end of the stream, or a packet carrying a
            // descriptor ends the loop, as does a message that fails to decode.
            auto received = broker::receivePacket(socket.get(), broker::maxMessageBytes);
            if (received.kind == broker::Received::Kind::failed && received.error == EINTR) {
                continue;
            }
            if (received.kind != broker::Received::Kind::packet || received.descriptor) {
                break;
            }
            try {
                handle(broker::decode(received.bytes));
            } catch (const broker::ProtocolError&) {
                break;
            }
        }
        // The extension learns at once that this connection is over, also while a queue still holds it.
        ::shutdown(socket.get(), SHUT_RDWR);
        // Listeners are copied under the lock and told outside it, each on its own queue. Clearing
        // `held` lets go of the frames the extension still had.
        std::vector<Listener> told;
        {
            const std::lock_guard guard(lock);
            closed = true;
            held.clear();
            told = listeners;
        }
        changed.notify_all();
        for (const Listener& listener : told) {
            listener.queue->async(listener.changed);
        }
    }

    // Callbacks are gathered under the lock and run after it is released, so onTaken and the
    // listeners can call back into this connection, for example count(), without deadlocking on
    // the non-recursive mutex.
    void handle(const broker::Message& message) {
        std::function<void()> tell;
        std::vector<Listener> told;
        {
            const std::lock_guard guard(lock);
            // A Description also sets the use text, but listeners are told only on a later Use
            // message.
            if (const auto* found = std::get_if<broker::Description>(&message)) {
                description = *found;
                use = found->use;
            } else if (const auto* text = std::get_if<broker::Use>(&message)) {
                use = text->text;
                told = listeners;
            } else if (std::holds_alternative<broker::Started>(message)) {
                startAnswer = 0;
            } else if (const auto* refused = std::get_if<broker::StartRefused>(&message)) {
                // A refusal without a positive status becomes -EPERM, so a refused start never
                // reads as success; status 16 gives -16.
                startAnswer = refused->status > 0 ? -refused->status : -EPERM;
            } else if (const auto* taken = std::get_if<broker::Taken>(&message)) {
                // onTaken fires only for a sequence still in flight, so a repeated or late Taken
                // does not fire it twice.
                if (inQueue.erase(taken->sequence) > 0) {
                    tell = onTaken;
                }
            } else if (const auto* dropped = std::get_if<broker::Dropped>(&message)) {
                // Dropped and Released both end the frame's time in flight and let go of its held
                // reference.
                inQueue.erase(dropped->sequence);
                held.erase(dropped->sequence);
            } else if (const auto* released = std::get_if<broker::Released>(&message)) {
                inQueue.erase(released->sequence);
                held.erase(released->sequence);
            } else if (!std::holds_alternative<broker::Ack>(message) &&
                       !std::holds_alternative<broker::Stopped>(message)) {
                // A message only a client sends.
                throw broker::ProtocolError("a client's message from the extension");
            }
        }
        changed.notify_all();
        if (tell) {
            tell();
        }
        for (const Listener& listener : told) {
            listener.queue->async(listener.changed);
        }
    }

    process::UniqueFd socket;
    std::mutex sendLock;
    std::mutex lock;
    std::condition_variable changed;
    // Under `lock`:
    std::optional<broker::Description> description;
    std::string use;
    bool closed = false;
    std::optional<Status> startAnswer;
    std::set<std::uint64_t> inQueue;                      // put and neither taken nor dropped
    std::map<std::uint64_t, std::shared_ptr<Frame>> held; // put and not yet let go of by the extension
    // Set by copyBufferQueue and called on the reader thread after a Taken for an in-flight
    // sequence.
    std::function<void()> onTaken;
    std::vector<Listener> listeners;
    int nextListener = 0;
    // Keeps SubscribeUse to one send per connection, made by the first listenToUse.
    bool subscribed = false;
    // Sequences start at 1 and grow by one for each enqueued frame.
    std::uint64_t nextSequence = 1;
    // The pool whose memfd was last sent, compared by address to decide whether SetPool must go
    // before the next PutFrame.
    const void* poolSent = nullptr;
    std::thread reader;
};

namespace {

using Connection = BrokerCameraSystem::Connection;

class BrokerSinkQueue final : public SinkQueue {
public:
    explicit BrokerSinkQueue(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

    int count() const override {
        const std::lock_guard guard(connection_->lock);
        return static_cast<int>(connection_->inQueue.size());
    }
    // One frame in flight at a time, matching enqueue's refusal while inQueue holds one.
    int capacity() const override { return 1; }
    bool isClosed() const override {
        const std::lock_guard guard(connection_->lock);
        return connection_->closed;
    }

    // Frames from any pool but a BrokerFramePool are refused. The frame is recorded as in flight
    // and held before anything is sent, so a Taken or Released that arrives at once on the reader
    // thread finds it.
    bool enqueue(FramePool& pool, std::shared_ptr<Frame> frame, std::int64_t) override {
        auto* ours = dynamic_cast<BrokerFramePool*>(&pool);
        if (ours == nullptr || !frame) {
            return false;
        }
        std::uint64_t sequence = 0;
        bool sendPool = false;
        {
            const std::lock_guard guard(connection_->lock);
            if (connection_->closed || connection_->inQueue.size() >= 1) {
                return false;
            }
            // The descriptor goes with the first frame on a connection, and again whenever a frame
            // comes from a different pool than the last.
            sendPool = connection_->poolSent != ours;
            connection_->poolSent = ours;
            sequence = connection_->nextSequence++;
            connection_->inQueue.insert(sequence);
            connection_->held[sequence] = frame;
        }
        const broker::SetPool shape = ours->memory().shape();
        if (sendPool && !connection_->send(shape, ours->memory().descriptor())) {
            return false;
        }
        return connection_->send(broker::PutFrame{
            sequence, static_cast<std::uint32_t>(frame->index), static_cast<std::uint32_t>(ours->width()),
            static_cast<std::uint32_t>(ours->height()), static_cast<std::uint32_t>(frame->pixels.rowBytes),
            broker::pixelFormatBGRA});
    }

private:
    std::shared_ptr<Connection> connection_;
};

class UseListening final : public Listening {
public:
    UseListening(std::shared_ptr<Connection> connection, int id)
        : connection_(std::move(connection)), id_(id) {}
    // Removes only this handle's listener, by id; the subscription with the extension stays in
    // place.
    ~UseListening() override {
        const std::lock_guard guard(connection_->lock);
        std::erase_if(connection_->listeners,
                      [this](const Connection::Listener& listener) { return listener.id == id_; });
    }

private:
    std::shared_ptr<Connection> connection_;
    int id_;
};

// Answers null when connecting fails or no Description arrives within `patience`; dropping that
// connection shuts its socket and joins its reader.
std::shared_ptr<Connection> open(const std::filesystem::path& path, std::chrono::milliseconds patience) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path too long for sun_path with its terminating NUL is refused rather than cut short.
    if (path.native().size() >= sizeof address.sun_path) {
        return nullptr;
    }
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    process::UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!socket ||
        ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return nullptr;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    if (!connection->send(broker::Describe{}) ||
        !connection->await(patience, [&] { return connection->description.has_value(); })) {
        return nullptr;
    }
    return connection;
}

} // namespace

// Without a runtime directory there is no socket to connect to.
std::optional<std::filesystem::path> BrokerCameraSystem::userSocket() {
    const auto runtime = process::BaseDirectories::runtimeDirectory();
    if (!runtime) {
        return std::nullopt;
    }
    return *runtime / broker::socketFolder / broker::socketName;
}

BrokerCameraSystem::BrokerCameraSystem(std::optional<std::filesystem::path> socket,
                                       std::chrono::milliseconds patience)
    : socket_(std::move(socket)), patience_(patience) {}

BrokerCameraSystem::~BrokerCameraSystem() = default;

std::shared_ptr<Connection> BrokerCameraSystem::current() const {
    const std::lock_guard guard(lock_);
    return connection_;
}

// Reuses the current connection while it is open, otherwise tries to reconnect, and stores the
// result even when it is null, so later lookups see no connection.
std::shared_ptr<Connection> BrokerCameraSystem::connection() {
    if (auto existing = current()) {
        const std::lock_guard guard(existing->lock);
        if (!existing->closed) {
            return existing;
        }
    }
    auto fresh = socket_ ? open(*socket_, patience_) : nullptr;
    const std::lock_guard guard(lock_);
    connection_ = fresh;
    return fresh;
}

// This is the only lookup that (re)connects; the others use current() and never connect.
std::vector<ObjectId> BrokerCameraSystem::devices() {
    if (connection()) {
        return {deviceId};
    }
    return {};
}

std::vector<ObjectId> BrokerCameraSystem::streams(ObjectId device) {
    const auto open = current();
    std::vector<ObjectId> ids;
    if (device == deviceId && open) {
        const std::lock_guard guard(open->lock);
        // A stored connection always has a description, because open answers one only after its
        // Description arrived.
        for (std::size_t index = 0; index < open->description->streams.size(); ++index) {
            ids.push_back(sourceOrSink(index));
        }
    }
    return ids;
}

std::optional<std::string> BrokerCameraSystem::name(ObjectId object) {
    const auto open = current();
    if (!open) {
        return std::nullopt;
    }
    const std::lock_guard guard(open->lock);
    if (object == deviceId) {
        return open->description->name;
    }
    const auto& streams = open->description->streams;
    for (std::size_t index = 0; index < streams.size(); ++index) {
        if (sourceOrSink(index) == object) {
            return streams[index].name;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> BrokerCameraSystem::direction(ObjectId stream) {
    const auto open = current();
    if (!open) {
        return std::nullopt;
    }
    const std::lock_guard guard(open->lock);
    const auto& streams = open->description->streams;
    for (std::size_t index = 0; index < streams.size(); ++index) {
        if (sourceOrSink(index) == stream) {
            return streams[index].direction;
        }
    }
    return std::nullopt;
}

// Each connection keeps one taken callback, so a second call replaces the first. The queue shares
// the connection and keeps it alive even after the system has moved to a new one.
Status BrokerCameraSystem::copyBufferQueue(ObjectId stream, std::function<void()> taken,
                                           std::shared_ptr<SinkQueue>& queue) {
    const auto open = current();
    if (!open || !direction(stream)) {
        return -ENODEV;
    }
    {
        const std::lock_guard guard(open->lock);
        open->onTaken = std::move(taken);
    }
    queue = std::make_shared<BrokerSinkQueue>(open);
    return 0;
}

Status BrokerCameraSystem::startStream(ObjectId device, ObjectId stream) {
    const auto open = current();
    if (!open || device != deviceId) {
        return -ENODEV;
    }
    // Direction 0 is the sink, which the extension must be asked to start. Another known direction
    // is the source, which needs no start; an unknown stream, having no direction, also lands here
    // and answers -ENODEV.
    if (direction(stream) != 0u) {
        // The source stream runs while its reader does.
        return direction(stream) ? 0 : -ENODEV;
    }
    {
        const std::lock_guard guard(open->lock);
        // Clearing the previous answer first makes the wait below accept only a reply to this
        // StartSink.
        open->startAnswer.reset();
    }
    if (!open->send(broker::StartSink{})) {
        return -ENOTCONN;
    }
    // No answer in time, or a connection that closes first, reports -ETIMEDOUT.
    if (!open->await(patience_, [&] { return open->startAnswer.has_value(); })) {
        return -ETIMEDOUT;
    }
    const std::lock_guard guard(open->lock);
    return *open->startAnswer;
}

Status BrokerCameraSystem::stopStream(ObjectId device, ObjectId stream) {
    const auto open = current();
    if (!open || device != deviceId) {
        return -ENODEV;
    }
    // Only the sink is stopped at the extension; for the source or an unknown stream this answers
    // 0 without sending.
    if (direction(stream) == 0u && !open->send(broker::StopSink{})) {
        return -ENOTCONN;
    }
    return 0;
}

// A PoolError while setting up the shared memory becomes a null pool rather than an exception.
std::unique_ptr<FramePool> BrokerCameraSystem::makeFramePool(int width, int height) {
    try {
        return std::make_unique<BrokerFramePool>(width, height);
    } catch (const broker::PoolError&) {
        return nullptr;
    }
}

std::optional<std::string> BrokerCameraSystem::use(ObjectId device) {
    const auto open = current();
    if (!open || device != deviceId) {
        return std::nullopt;
    }
    const std::lock_guard guard(open->lock);
    // After a close, the last known use text is withheld.
    if (open->closed) {
        return std::nullopt;
    }
    return open->use;
}

std::unique_ptr<Listening> BrokerCameraSystem::listenToUse(ObjectId device, dispatch::Queue& queue,
                                                           std::function<void()> changed) {
    const auto open = current();
    if (!open || device != deviceId) {
        return nullptr;
    }
    int id = 0;
    bool subscribe = false;
    {
        const std::lock_guard guard(open->lock);
        id = ++open->nextListener;
        open->listeners.push_back({id, &queue, std::move(changed)});
        // exchange sets `subscribed` and yields its old value, so only the first listener triggers
        // SubscribeUse.
        subscribe = !std::exchange(open->subscribed, true);
    }
    if (subscribe) {
        open->send(broker::SubscribeUse{});
    }
    return std::make_unique<UseListening>(open, id);
}

Status BrokerCameraSystem::readSource(ObjectId device, ObjectId stream,
                                      std::unique_ptr<SourceReader>& reader) {
    const auto open = current();
    // Only direction 1, the source, can be read; it is read through PipeWire by the serial from
    // the description, not through this socket.
    if (!open || device != deviceId || direction(stream) != 1u) {
        return -ENODEV;
    }
    std::uint64_t serial = 0;
    {
        const std::lock_guard guard(open->lock);
        serial = open->description->sourceSerial;
    }
    try {
        reader = std::make_unique<PipeWireSourceReader>(serial);
    } catch (const std::runtime_error&) {
        return -EIO;
    }
    return 0;
}

} // namespace tovi::cameraclient
