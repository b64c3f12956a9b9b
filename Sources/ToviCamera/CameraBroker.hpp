#pragma once

#include "Platform/Camera/ReadableWatcher.hpp"
#include "Platform/Dispatch/LifetimeGuard.hpp"
#include "Platform/Dispatch/Queue.hpp"
#include "Platform/Process/UniqueFd.hpp"
#include "ToviCamera/CameraSink.hpp"
#include "ToviCameraCore/BrokerListener.hpp"
#include "ToviCameraCore/BrokerProtocol.hpp"
#include "ToviCameraCore/FramePool.hpp"
#include "ToviCameraCore/HelperCheck.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tovi::camera {

using broker::Peer;

// The extension's side of the broker socket: one Connection per client, speaking the messages of
// BrokerProtocol.hpp. It answers descriptions and use subscriptions, admits a client that starts the sink
// only when the feeding-client check confirms it, keeps each client's queue of one frame and its frame pool,
// and is the CameraSink from which the device pulls.
//
// Connections are bounded: at most `maxConnections`, each of which must send a valid request within
// `requestWithin` or be closed. The feeder's way in stays open whatever other clients hold: with every place
// taken, a connection that waits takes the place of the one that has fed nothing and been quiet longest (a
// client that started the sink, or whose start is being checked, keeps its place). Only while every place
// feeds, or descriptors run short (fewer than `sparedDescriptors` would be left, which are PipeWire's), the
// broker stops accepting, and the connections wait in the listener's backlog until a place is free again or,
// for descriptors, `retryAfter` has passed.
//
// A start that the check refused is answered from that refusal for the rest of the connection's life, so a
// client asking again costs no second check.
//
// Everything runs on `queue`, watched descriptors included, except the feeding-client check: it reads the
// client's executable, so it runs on `checks`, one client at a time, and its outcome comes back to `queue`.
// Meanwhile the client is not started (its frames are dropped) and a stop ends the request. Both queues
// must outlive the broker. Peer input is hostile: a malformed packet, a pool that is not a sealed memfd of
// its stated size, a frame outside its pool or a client that does not read its answers ends that
// connection, never the process.
class CameraBroker final : public CameraSink {
public:
    struct Hooks {
        std::function<HelperCheck(const Peer&)> check;   // the feeding-client check, run on `checks`
        std::function<void(const SinkClient&)> admitted; // a confirmed client started the sink
        std::function<void(ClientId)> stopped;           // a started client stopped or went away
        std::function<broker::Description()> describe;   // the device, with the current use
        std::function<void(const std::string&)> log;     // one line
    };

    // Requests waiting for one client's next frame, at most; an older one beyond it is answered with an
    // error.
    static constexpr std::size_t maxWaitingRequests = 4;
    // Packets read from one client in a row before others get their turn.
    static constexpr int packetsPerTurn = 32;
    static constexpr std::size_t maxConnections = 32;
    static constexpr std::chrono::nanoseconds requestWithin = std::chrono::seconds(5);
    // Enough for PipeWire to link two apps and reconnect (a few eventfds, memfds and a socket each).
    static constexpr int sparedDescriptors = 16;
    static constexpr std::chrono::nanoseconds retryAfter = std::chrono::seconds(1);

    CameraBroker(dispatch::Queue& queue, dispatch::Queue& checks, ReadableWatcher& watch, Hooks hooks);
    ~CameraBroker() override;
    CameraBroker(const CameraBroker&) = delete;
    CameraBroker& operator=(const CameraBroker&) = delete;

    // Accepts the listener's connections from now on, within the bounds above; on `queue`. The listener
    // must outlive the broker.
    void serve(broker::BrokerListener& listener);
    // Serves a connected SOCK_SEQPACKET socket (made non-blocking here); on `queue`.
    ClientId add(process::UniqueFd socket, Peer peer);
    // Pushes the use text to every subscribed client; on `queue`.
    void publishUse(const std::string& text);
    std::size_t connections() const { return connections_.size(); }

    void consume(ClientId client, std::function<void(SinkAnswer)> completion) override;
    void acknowledge(ClientId client, std::uint64_t sequence, std::uint64_t hostTimeNanos) override;

private:
    struct Queued {
        broker::PutFrame frame;
        std::shared_ptr<broker::MappedPool> pool;
    };
    struct Connection {
        ClientId id;
        process::UniqueFd socket;
        Peer peer;
        std::unique_ptr<ReadableWatcher::Watching> watching;
        bool subscribed = false;
        bool requested = false;  // a valid request came
        std::int64_t heard = 0;  // when the last valid request came, or the connection was accepted
        bool checking = false;   // the check of a start is under way
        bool wantsStart = false; // and no stop came since the start was asked
        bool started = false;
        std::optional<std::string> refusal; // the check's summary, once it refused a start
        std::shared_ptr<broker::MappedPool> pool;
        std::optional<Queued> queued;
        std::deque<std::function<void(SinkAnswer)>> waiting;
    };

    void acceptWaiting();
    // Stops accepting; with `shortOfDescriptors`, looks again after `retryAfter`.
    void pauseAccepting(bool shortOfDescriptors);
    // Accepts again, out of this call, after a place may have come free.
    void resumeAccepting();
    // The connection without a feed that has been quiet longest, if any.
    std::optional<ClientId> quietest() const;
    void readable(ClientId id);
    // Answers false when the connection had to be dropped.
    bool handle(Connection& connection, broker::Message message, process::UniqueFd descriptor);
    bool startSink(Connection& connection);
    void checked(ClientId id, const HelperCheck& check);
    void stopSink(Connection& connection, const char* why);
    bool putFrame(Connection& connection, const broker::PutFrame& frame);
    void take(Connection& connection, std::function<void(SinkAnswer)> completion);
    bool send(ClientId id, const broker::Message& message);
    void drop(ClientId id, const std::string& why);
    void answer(std::function<void(SinkAnswer)> completion, SinkAnswer answer);
    void log(const std::string& line) const;

    dispatch::Queue& queue_;
    dispatch::Queue& checks_;
    ReadableWatcher& watch_;
    Hooks hooks_;
    std::map<ClientId, std::unique_ptr<Connection>> connections_;
    broker::BrokerListener* listener_ = nullptr;
    std::unique_ptr<ReadableWatcher::Watching> accepting_;
    bool retryScheduled_ = false;
    ClientId nextId_ = 1;
    std::string use_ = "idle";
    dispatch::LifetimeGuard guard_; // last: callbacks see the broker gone before any member goes
};

} // namespace tovi::camera
