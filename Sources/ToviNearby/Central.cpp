/*
 * Drives the GATT client through a CentralManager that the factory makes on the first start. Its
 * handlers capture this and route events into the private methods. A send is refused at once,
 * written directly, or queued in queued_ under a fresh ticket while a connection and inbox
 * discovery are started. inboxDiscovered moves queued sends into writeTo, which records each in
 * pending_ under a new ticket until written answers. written, timedOut and failAll each remove the
 * entry they find by ticket or peer, so whichever comes later finds nothing and prints nothing.
 */
#include "ToviNearby/Central.hpp"

#include "Platform/Bluetooth/PeerIdentifier.hpp"

#include <algorithm>
#include <utility>

namespace tovi::nearby {

Central::Central(dispatch::Queue& queue, Factory factory, Output output)
    : queue_(queue), factory_(std::move(factory)), output_(std::move(output)) {}

// Idempotent: every public entry calls it first, so manager_ exists before it is used.
void Central::start() {
    if (manager_) {
        return;
    }
    manager_ = factory_({
        .stateChanged = [this] { stateChanged(); },
        .discovered = [this](const std::string& peer, const std::optional<Bytes>& data,
                             int rssi) { discovered(peer, data, rssi); },
        .connected = [this](const std::string& peer) { manager_->discoverInbox(peer); },
        .failedToConnect = [this](const std::string& peer) { failAll(peer); },
        .disconnected = [this](const std::string& peer) { failAll(peer); },
        .inboxDiscovered = [this](const std::string& peer, bool found) { inboxDiscovered(peer, found); },
    });
}

namespace {
std::string_view permission(bluetooth::AdapterState state) {
    return state == bluetooth::AdapterState::notAllowed ? "allowed bluetooth no" : "allowed bluetooth yes";
}
} // namespace

void Central::ask(Answer answer) {
    start();
    // Unknown means bluetoothd hasn't answered yet, so the answer waits in asking_ until
    // stateChanged.
    if (manager_->state() == bluetooth::AdapterState::unknown) {
        asking_.push_back(std::move(answer));
        return;
    }
    answer(permission(manager_->state()));
}

void Central::scan(bool wanted) {
    // Remembered even while the adapter isn't on, so stateChanged can start the scan once it turns
    // on.
    scanning_ = wanted;
    start();
    if (manager_->state() == bluetooth::AdapterState::on) {
        manager_->scan(wanted);
    }
}

void Central::stateChanged() {
    if (manager_->state() != bluetooth::AdapterState::unknown) {
        // asking_ is emptied before the answers run, so an answer that calls ask again queues
        // afresh and is not lost in this loop.
        for (auto& answer : std::exchange(asking_, {})) {
            answer(permission(manager_->state()));
        }
    }
    if (manager_->state() == bluetooth::AdapterState::on && scanning_) {
        scan(true);
    }
}

void Central::remember(const std::string& peer) {
    if (known_.count(peer)) {
        return;
    }
    // A peer already known keeps its old place. With maximumKnown at 1024, the 1025th new peer
    // evicts knownOrder_'s front from both containers.
    if (knownOrder_.size() == maximumKnown) {
        known_.erase(knownOrder_.front());
        knownOrder_.pop_front();
    }
    known_.insert(peer);
    knownOrder_.push_back(peer);
}

void Central::discovered(const std::string& peer, const std::optional<Bytes>& serviceData, int rssi) {
    remember(peer);
    // Only advertisements with non-empty service data produce a "seen" line, but every peer is
    // still remembered.
    if (serviceData && !serviceData->empty()) {
        output_.sayIfRoom("seen " + peer + " " + hex(*serviceData) + " " + std::to_string(rssi));
    }
}

void Central::send(const std::string& id, const std::string& peerText, Bytes bytes) {
    start();
    const auto fail = [&] { output_.say("sent " + id + " no"); };
    // Each refusal prints its "sent <id> no" at once and queues nothing.
    if (!bluetooth::isUuid(peerText)) {
        return fail();
    }
    if (manager_->state() != bluetooth::AdapterState::on) {
        return fail();
    }
    // Lines name peers in upper case; either case is taken back.
    std::string peer = peerText;
    std::transform(peer.begin(), peer.end(), peer.begin(), [](unsigned char c) { return std::toupper(c); });
    if (!manager_->retrieve(peer)) {
        return fail();
    }
    remember(peer);

    // The direct write needs both a known inbox and a live connection; anything less goes through
    // the queue.
    if (inboxes_.count(peer) && manager_->isConnected(peer)) {
        writeTo(peer, id, bytes);
        return;
    }
    // Matched by ticket, not id: two sends may share an id, and the time-out must remove only this
    // one.
    const std::uint64_t ticket = nextTicket_++;
    queued_[peer].push_back({ticket, id, std::move(bytes)});
    if (manager_->isConnected(peer)) {
        manager_->discoverInbox(peer);
    } else {
        manager_->connect(peer);
    }
    // The time-out finds the send by ticket, so it does nothing once the send has left the queue
    // by writing or by failAll.
    queue_.asyncAfter(sendTimeout, lifetime_.guard([this, peer, ticket] { timedOut(peer, ticket); }));
}

void Central::timedOut(const std::string& peer, std::uint64_t ticket) {
    auto found = queued_.find(peer);
    if (found == queued_.end()) {
        return;
    }
    auto& queue = found->second;
    auto entry =
        std::find_if(queue.begin(), queue.end(), [&](const Queued& q) { return q.ticket == ticket; });
    if (entry == queue.end()) {
        return;
    }
    const std::string id = entry->id;
    queue.erase(entry);
    output_.say("sent " + id + " no");
}

void Central::inboxDiscovered(const std::string& peer, bool found) {
    if (!found) {
        failAll(peer);
        return;
    }
    inboxes_.insert(peer);
    // queued_[peer] makes an empty entry if none existed; the erase removes it either way. Writes
    // start only after the map no longer holds the queue.
    auto queue = std::move(queued_[peer]);
    queued_.erase(peer);
    for (auto& entry : queue) {
        writeTo(peer, entry.id, entry.bytes);
    }
}

void Central::writeTo(const std::string& peer, const std::string& id, const Bytes& bytes) {
    const std::uint64_t ticket = nextTicket_++;
    // A fresh ticket, not the queued one, so a later time-out of the queued ticket finds nothing
    // to fail.
    pending_[peer].push_back({ticket, id});
    manager_->write(peer, bytes,
                    lifetime_.guard([this, peer, ticket](bool ok) { written(peer, ticket, ok); }));
}

void Central::written(const std::string& peer, std::uint64_t ticket, bool ok) {
    auto found = pending_.find(peer);
    if (found == pending_.end()) {
        return;
    }
    auto& list = found->second;
    auto entry = std::find_if(list.begin(), list.end(), [&](const Pending& p) { return p.ticket == ticket; });
    if (entry == list.end()) {
        return; // failed already
    }
    const std::string id = entry->id;
    list.erase(entry);
    output_.say("sent " + id + (ok ? " yes" : " no"));
}

// Answers "no" for every queued and pending send of the peer. Dropping the inbox makes the next
// send rediscover it.
void Central::failAll(const std::string& peer) {
    if (auto found = queued_.find(peer); found != queued_.end()) {
        auto queue = std::move(found->second);
        queued_.erase(found);
        for (const auto& entry : queue) {
            output_.say("sent " + entry.id + " no");
        }
    }
    if (auto found = pending_.find(peer); found != pending_.end()) {
        auto list = std::move(found->second);
        pending_.erase(found);
        for (const auto& entry : list) {
            output_.say("sent " + entry.id + " no");
        }
    }
    inboxes_.erase(peer);
}

} // namespace tovi::nearby
