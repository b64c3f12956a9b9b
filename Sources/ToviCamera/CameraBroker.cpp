/*
 * Serves camera-feed clients over a listening socket on one queue. acceptWaiting admits
 * connections within a cap and a descriptor reserve, readable decodes packets in bounded turns,
 * and handle dispatches each message. A start request runs the hook's check on the checks queue,
 * and checked() later admits or refuses the client back on the main queue. A started client's
 * frames wait one at a time in `queued` until consume() hands one out; that frame's hold sends
 * Released when its last copy goes. Delayed callbacks check the guard token, so none acts after
 * the broker is gone.
 */
#include "ToviCamera/CameraBroker.hpp"

#include "ToviCameraCore/BrokerSocket.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <utility>

namespace tovi::camera {

namespace {

// Merges lambdas into one visitor, so std::visit in handle calls the one that matches each message
// type; the generic lambda takes every other type.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Spelled out for compilers without aggregate deduction (clang before 17, which builds the fuzz targets).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The peer for a check that may outlive its connection: the same process, held by a pidfd of its own.
Peer copyOf(const Peer& peer) {
    // The copy gets its own duplicated, close-on-exec pidfd, so closing the connection's
    // descriptor does not take the check's descriptor with it.
    Peer copy{peer.pid, peer.uid, {}};
    if (peer.pidfd) {
        copy.pidfd.reset(::fcntl(peer.pidfd.get(), F_DUPFD_CLOEXEC, 0));
    }
    return copy;
}

} // namespace

CameraBroker::CameraBroker(dispatch::Queue& queue, dispatch::Queue& checks, ReadableWatcher& watch,
                           Hooks hooks)
    : queue_(queue), checks_(checks), watch_(watch), hooks_(std::move(hooks)) {}

CameraBroker::~CameraBroker() = default;

void CameraBroker::log(const std::string& line) const {
    if (hooks_.log) {
        hooks_.log(line);
    }
}

void CameraBroker::serve(broker::BrokerListener& listener) {
    listener_ = &listener;
    // Holding the watch handle in accepting_ keeps accept events coming; pauseAccepting resets it
    // to stop them.
    accepting_ = watch_.watch(listener.descriptor(), [this] { acceptWaiting(); });
}

void CameraBroker::acceptWaiting() {
    // As many as there are places in one turn: clients that connect again and again wait for the next turn,
    // while the loop serves the others.
    for (std::size_t turn = 0; turn < maxConnections; ++turn) {
        std::optional<ClientId> giving;
        // At the cap, a newcomer gets a place only by evicting the quietest connection that
        // neither feeds nor waits to start. The eviction happens only after accept succeeds, so a
        // failed accept costs nobody their place.
        if (connections_.size() >= maxConnections) {
            giving = quietest();
            if (!giving) {
                pauseAccepting(false); // every place feeds: until a connection goes or stops feeding
                return;
            }
        }
        // A connection costs its socket and its peer's pidfd, and a pool's memfd while it is mapped.
        if (broker::freeDescriptors() < sparedDescriptors + 3) {
            // True makes pauseAccepting schedule a timed retry; a pause for a full table instead
            // waits for resumeAccepting.
            pauseAccepting(true);
            return;
        }
        int error = 0;
        auto accepted = listener_->accept(error);
        if (!accepted) {
            // Without an error, the watch is kept and this turn simply ends.
            if (error != 0) {
                // EMFILE, ENFILE, ENOBUFS, ENOMEM: the listener stays readable, so wait rather than spin.
                pauseAccepting(true);
            }
            return;
        }
        if (giving) {
            drop(*giving, "its place went to a new connection, as it fed nothing and was quiet longest");
        }
        add(std::move(accepted->socket), std::move(accepted->peer));
    }
}

// Among connections that neither feed nor wait to start, returns the one heard from least
// recently; ties keep the first one found. For example, idle connections last heard at 5 s and 2 s
// give the 2 s one.
std::optional<ClientId> CameraBroker::quietest() const {
    const Connection* found = nullptr;
    for (const auto& [id, connection] : connections_) {
        if (connection->started || connection->wantsStart) {
            continue;
        }
        if (!found || connection->heard < found->heard) {
            found = connection.get();
        }
    }
    return found ? std::optional(found->id) : std::nullopt;
}

// Dropping the watch stops accept events. Only a descriptor shortage schedules a retry, and
// retryScheduled_ keeps it to one pending retry. The retry serves again only if nothing resumed
// accepting meanwhile.
void CameraBroker::pauseAccepting(bool shortOfDescriptors) {
    accepting_.reset();
    if (!shortOfDescriptors || retryScheduled_) {
        return;
    }
    retryScheduled_ = true;
    queue_.asyncAfter(retryAfter, [alive = guard_.token(), this] {
        if (alive) {
            retryScheduled_ = false;
            if (!accepting_) {
                serve(*listener_);
            }
        }
    });
}

// Makes the socket non-blocking, so reads and sends report would-block or EAGAIN instead of
// stalling the queue. It then starts the read watch and schedules a drop in case no request has
// been handled by requestWithin.
ClientId CameraBroker::add(process::UniqueFd socket, Peer peer) {
    const ClientId id = nextId_++;
    const int flags = ::fcntl(socket.get(), F_GETFL);
    ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK);
    auto connection = std::make_unique<Connection>();
    connection->id = id;
    connection->socket = std::move(socket);
    connection->peer = std::move(peer);
    // Starting `heard` at accept time makes a fresh connection the last one quietest() would pick.
    connection->heard = queue_.clock().now();
    connection->watching = watch_.watch(connection->socket.get(), [this, id] { readable(id); });
    connections_.emplace(id, std::move(connection));
    queue_.asyncAfter(requestWithin, [alive = guard_.token(), this, id] {
        if (!alive) {
            return;
        }
        const auto found = connections_.find(id);
        if (found != connections_.end() && !found->second->requested) {
            // The division truncates to whole seconds; for example, a requestWithin of 10 s reads
            // "no request within 10 s".
            drop(id, "no request within " + std::to_string(requestWithin / std::chrono::seconds(1)) + " s");
        }
    });
    return id;
}

// Reads at most packetsPerTurn packets, looking the connection up again each time because handling
// a packet may drop it.
void CameraBroker::readable(ClientId id) {
    for (int turn = 0; turn < packetsPerTurn; ++turn) {
        const auto found = connections_.find(id);
        if (found == connections_.end()) {
            return;
        }
        Connection& connection = *found->second;
        broker::Received received = broker::receivePacket(connection.socket.get(), broker::maxMessageBytes);
        switch (received.kind) {
        case broker::Received::Kind::wouldBlock:
            return;
        case broker::Received::Kind::end:
            drop(id, "");
            return;
        case broker::Received::Kind::malformed:
            drop(id, "a malformed packet");
            return;
        case broker::Received::Kind::failed:
            drop(id, std::string("a failed read: ") + std::strerror(received.error));
            return;
        case broker::Received::Kind::packet:
            break;
        }
        broker::Message message;
        try {
            message = broker::decode(received.bytes);
        } catch (const broker::ProtocolError& error) {
            drop(id, error.what());
            return;
        }
        // A packet may carry a descriptor only with a message that expects one; any other pairing
        // ends the connection.
        if (received.descriptor && !broker::carriesDescriptor(message)) {
            drop(id, "a descriptor with a message that carries none");
            return;
        }
        // handle returns false only when the connection is gone, so `connection` would dangle
        // below.
        if (!handle(connection, std::move(message), std::move(received.descriptor))) {
            return;
        }
        // Only a handled message counts as a request and refreshes `heard`, which both the request
        // deadline and quietest() read.
        connection.requested = true;
        connection.heard = queue_.clock().now();
    }
    // More may wait: come back after others had their turn.
    queue_.async([alive = guard_.token(), this, id] {
        if (alive) {
            readable(id);
        }
    });
}

bool CameraBroker::handle(Connection& connection, broker::Message message, process::UniqueFd descriptor) {
    const ClientId id = connection.id;
    return std::visit(Overloaded{
                          [&](const broker::Describe&) { return send(id, hooks_.describe()); },
                          [&](const broker::SubscribeUse&) {
                              // Subscribing is answered at once with the current text; every later
                              // publishUse reaches this connection too.
                              connection.subscribed = true;
                              return send(id, broker::Use{use_});
                          },
                          [&](const broker::SetPool& shape) {
                              try {
                                  // A new pool replaces the old one. A queued or held frame keeps
                                  // its own pool through the shared_ptr it holds.
                                  connection.pool =
                                      std::make_shared<broker::MappedPool>(std::move(descriptor), shape);
                              } catch (const broker::PoolError& error) {
                                  drop(id, error.what());
                                  return false;
                              }
                              return true;
                          },
                          [&](const broker::StartSink&) { return startSink(connection); },
                          [&](const broker::StopSink&) {
                              // Clearing wantsStart makes a check still under way end without
                              // starting. A connection that was fed or waiting becomes evictable,
                              // hence the resume.
                              const bool fed =
                                  std::exchange(connection.wantsStart, false) || connection.started;
                              stopSink(connection, "the feed stopped");
                              if (fed) {
                                  resumeAccepting(); // its place may be given now
                              }
                              return send(id, broker::Stopped{});
                          },
                          [&](const broker::PutFrame& frame) { return putFrame(connection, frame); },
                          [&](const auto&) {
                              drop(id, "a message only the extension sends");
                              return false;
                          },
                      },
                      message);
}

// Answers at once when already started, or when a refusal was stored earlier, so a failed check is
// never repeated. Otherwise it marks wantsStart and runs at most one check at a time, whose result
// comes back through checked().
bool CameraBroker::startSink(Connection& connection) {
    const ClientId id = connection.id;
    if (connection.started) {
        return send(id, broker::Started{});
    }
    if (connection.refusal) {
        return send(id, broker::StartRefused{EPERM, *connection.refusal});
    }
    connection.wantsStart = true;
    if (connection.checking) {
        return true; // answered when the check under way ends
    }
    connection.checking = true;
    // The check gets its own copy of the peer, so it stays usable if the connection is dropped
    // while the check runs on the checks queue.
    checks_.async([check = hooks_.check, peer = std::make_shared<Peer>(copyOf(connection.peer)),
                   queue = &queue_, alive = guard_.token(), this, id] {
        HelperCheck outcome = check(*peer);
        queue->async([alive, this, id, outcome = std::move(outcome)] {
            if (alive) {
                checked(id, outcome);
            }
        });
    });
    return true;
}

// Results for dropped connections are ignored. A failure is stored as the refusal even when the
// start was withdrawn, so the next start is refused without another check.
void CameraBroker::checked(ClientId id, const HelperCheck& check) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) {
        return;
    }
    Connection& connection = *found->second;
    connection.checking = false;
    log("Tovi Camera input: client pid " + std::to_string(connection.peer.pid) +
        ", signing id none: " + check.summary());
    if (!check.passed()) {
        connection.refusal = check.summary();
    }
    // If wantsStart is false here, a StopSink arrived while the check ran.
    if (!std::exchange(connection.wantsStart, false)) {
        return; // stopped meanwhile
    }
    if (!check.passed()) {
        // The refused connection no longer waits to start, so its place can now be given.
        resumeAccepting();
        send(id, broker::StartRefused{EPERM, *connection.refusal});
        return;
    }
    connection.started = true;
    // The third field stays empty, matching "signing id none" in the log line above.
    hooks_.admitted(SinkClient{connection.id, connection.peer.pid, std::nullopt});
    send(id, broker::Started{});
}

// Does nothing unless started. Waiting requests are answered with `why` on a later queue turn, and
// a frame nobody took is reported Dropped after the stopped hook.
void CameraBroker::stopSink(Connection& connection, const char* why) {
    if (!connection.started) {
        return;
    }
    const ClientId id = connection.id;
    connection.started = false;
    std::optional<std::uint64_t> unused;
    if (connection.queued) {
        unused = connection.queued->frame.sequence;
        connection.queued.reset();
    }
    auto waiting = std::move(connection.waiting);
    // clear() is needed because a moved-from deque is only valid, not guaranteed empty.
    connection.waiting.clear();
    for (auto& completion : waiting) {
        answer(std::move(completion), SinkAnswer{std::nullopt, why});
    }
    hooks_.stopped(id);
    if (unused) {
        send(id, broker::Dropped{*unused});
    }
}

bool CameraBroker::putFrame(Connection& connection, const broker::PutFrame& frame) {
    const ClientId id = connection.id;
    if (!connection.pool) {
        drop(connection.id, "a frame without a pool");
        return false;
    }
    try {
        // The frame is checked against the pool here, and a PoolError drops the connection; take()
        // relies on this check.
        connection.pool->frame(frame);
    } catch (const broker::PoolError& error) {
        drop(connection.id, error.what());
        return false;
    }
    // Only one frame waits at a time: a frame that arrives before the start, or while one is
    // queued, goes straight back as Dropped.
    if (!connection.started || connection.queued) {
        return send(id, broker::Dropped{frame.sequence});
    }
    connection.queued = Queued{frame, connection.pool};
    if (!connection.waiting.empty()) {
        auto completion = std::move(connection.waiting.front());
        connection.waiting.pop_front();
        take(connection, std::move(completion));
    }
    // take() drops the connection when its Taken cannot be sent, so the result asks the table
    // instead of assuming.
    return connections_.contains(id);
}

// The completion always runs on a later queue turn. Waiting requests are capped at
// maxWaitingRequests, the oldest answered empty on overflow; with a cap of 2, a third request
// pushes out the first.
void CameraBroker::consume(ClientId client, std::function<void(SinkAnswer)> completion) {
    const auto found = connections_.find(client);
    if (found == connections_.end() || !found->second->started) {
        answer(std::move(completion), SinkAnswer{std::nullopt, "the feeding client is gone"});
        return;
    }
    Connection& connection = *found->second;
    if (connection.queued) {
        take(connection, std::move(completion));
        return;
    }
    connection.waiting.push_back(std::move(completion));
    if (connection.waiting.size() > maxWaitingRequests) {
        auto oldest = std::move(connection.waiting.front());
        connection.waiting.pop_front();
        answer(std::move(oldest), SinkAnswer{std::nullopt, "a newer request took its place"});
    }
}

void CameraBroker::take(Connection& connection, std::function<void(SinkAnswer)> completion) {
    const ClientId id = connection.id;
    Queued queued = std::move(*connection.queued);
    connection.queued.reset();
    const broker::PutFrame& put = queued.frame;
    // The picture below points into the mapped pool memory, valid while some hold keeps the pool
    // alive.
    const auto bytes = queued.pool->frame(put); // checked when it was put
    SinkFrame frame;
    frame.sequence = put.sequence;
    frame.picture = media::PixelBuffer{reinterpret_cast<const std::uint8_t*>(bytes.data()), int(put.width),
                                       int(put.height), std::ptrdiff_t(put.bytesPerRow), false};
    frame.pixelFormat = put.pixelFormat;
    // The slot goes back to the client when the last hold goes, wherever that is.
    const std::uint64_t sequence = put.sequence;
    // The deleter owns a copy of the pool, so the mapping lasts until the last copy of the hold
    // goes. It then sends Released for that sequence unless the broker is gone.
    frame.hold = std::shared_ptr<const void>(
        queued.pool.get(), [pool = queued.pool, alive = guard_.token(), this, id, sequence](const void*) {
            if (!alive) {
                return;
            }
            send(id, broker::Released{sequence});
        });
    // If Taken cannot be sent, the connection is gone and the frame is not handed over. Destroying
    // `frame` runs the hold's deleter, whose send then finds no connection.
    if (!send(id, broker::Taken{sequence})) {
        answer(std::move(completion), SinkAnswer{std::nullopt, "the feeding client is gone"});
        return;
    }
    answer(std::move(completion), SinkAnswer{std::move(frame), std::nullopt});
}

void CameraBroker::acknowledge(ClientId client, std::uint64_t sequence, std::uint64_t hostTimeNanos) {
    send(client, broker::Ack{sequence, hostTimeNanos});
}

// Stores the text for later subscribers, and collects ids first, because a failing send drops a
// connection and erases it from connections_.
void CameraBroker::publishUse(const std::string& text) {
    use_ = text;
    std::vector<ClientId> subscribers;
    for (const auto& [id, connection] : connections_) {
        if (connection->subscribed) {
            subscribers.push_back(id);
        }
    }
    for (const ClientId id : subscribers) {
        send(id, broker::Use{text});
    }
}

// Returns false when the connection is missing or the send failed, and after a failure the
// connection is already dropped. Callers use the result to know whether the connection still
// exists.
bool CameraBroker::send(ClientId id, const broker::Message& message) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) {
        return false;
    }
    const int error = broker::sendPacket(found->second->socket.get(), broker::encode(message));
    if (error == 0) {
        return true;
    }
    // A client that does not read its answers (EAGAIN) or has gone loses its connection.
    drop(id, error == EAGAIN ? "a client that does not read" : std::strerror(error));
    return false;
}

// Completions always run on a later queue turn, never inside the broker call that answers them.
void CameraBroker::answer(std::function<void(SinkAnswer)> completion, SinkAnswer result) {
    queue_.async([completion = std::move(completion), result = std::move(result)]() mutable {
        completion(std::move(result));
    });
}

// An empty `why` means the client closed and is not logged. Waiting requests are answered, the
// stopped hook runs only for a started connection, and accepting resumes because a place is free.
void CameraBroker::drop(ClientId id, const std::string& why) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) {
        return;
    }
    // Out of the table first, so that nothing below reaches it again.
    std::unique_ptr<Connection> connection = std::move(found->second);
    connections_.erase(found);
    connection->watching.reset();
    if (!why.empty()) {
        log("Tovi Camera input: dropped the connection of pid " + std::to_string(connection->peer.pid) +
            ": " + why);
    }
    for (auto& completion : connection->waiting) {
        answer(std::move(completion), SinkAnswer{std::nullopt, "the feeding client went away"});
    }
    if (connection->started) {
        hooks_.stopped(connection->id);
    }
    resumeAccepting();
}

// Resumes on a later turn and checks accepting_ again there, so several drops in one turn serve
// the listener only once.
void CameraBroker::resumeAccepting() {
    if (listener_ && !accepting_) {
        queue_.async([alive = guard_.token(), this] {
            if (alive && !accepting_) {
                serve(*listener_);
            }
        });
    }
}

} // namespace tovi::camera
