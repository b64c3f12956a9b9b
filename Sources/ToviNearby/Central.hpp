#pragma once

#include "Platform/Bluetooth/CentralManager.hpp"
#include "Platform/Dispatch/LifetimeGuard.hpp"
#include "Platform/Dispatch/Queue.hpp"
#include "ToviNearby/Output.hpp"
#include "ToviNearby/Protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tovi::nearby {

// The GATT client side: scanning ("seen" lines), writes into a phone's inbox ("send", answered by one "sent"
// line each) and the Bluetooth permission ("allow-bluetooth").
//
// A send waits in its peer's queue for connection and discovery (10 s at most), then pending for its
// write's answer. Each write's answer is bound to the send that issued it, so an answer that comes after the
// peer was failed, or after its id was reused, answers nothing.
//
// Used and called back on the main queue only; the time-outs run on it too.
class Central final {
public:
    using Factory =
        std::function<std::unique_ptr<bluetooth::CentralManager>(bluetooth::CentralManager::Handlers)>;
    static constexpr std::size_t maximumKnown = 1024;
    static constexpr dispatch::Nanoseconds sendTimeout = std::chrono::seconds(10);

    Central(dispatch::Queue& queue, Factory factory, Output output);
    Central(const Central&) = delete;
    Central& operator=(const Central&) = delete;

    // "allow-bluetooth": nothing on this platform asks the user. Bluetooth use is allowed unless the system
    // bus refuses us bluetoothd, and `answer` gets "allowed bluetooth yes" or "no" once that is known: at
    // once, unless bluetoothd hasn't answered yet.
    void ask(Answer answer);
    void scan(bool wanted);
    void send(const std::string& id, const std::string& peer, Bytes bytes);
    void start();

    const bluetooth::CentralManager* manager() const { return manager_.get(); }
    // Peers seen or sent to, oldest first (the oldest are forgotten past maximumKnown).
    const std::deque<std::string>& known() const { return knownOrder_; }

private:
    struct Queued {
        std::uint64_t ticket;
        std::string id;
        Bytes bytes;
    };
    struct Pending {
        std::uint64_t ticket;
        std::string id;
    };

    void stateChanged();
    void discovered(const std::string& peer, const std::optional<Bytes>& serviceData, int rssi);
    void inboxDiscovered(const std::string& peer, bool found);
    void writeTo(const std::string& peer, const std::string& id, const Bytes& bytes);
    void written(const std::string& peer, std::uint64_t ticket, bool ok);
    void timedOut(const std::string& peer, std::uint64_t ticket);
    void failAll(const std::string& peer);
    void remember(const std::string& peer);

    dispatch::Queue& queue_;
    Factory factory_;
    Output output_;
    std::unique_ptr<bluetooth::CentralManager> manager_;
    bool scanning_ = false;
    // Answers of "allow-bluetooth" that wait for bluetoothd's first answer.
    std::vector<Answer> asking_;
    std::deque<std::string> knownOrder_;
    std::set<std::string> known_;
    std::map<std::string, std::deque<Queued>> queued_;
    std::set<std::string> inboxes_;
    std::map<std::string, std::deque<Pending>> pending_;
    std::uint64_t nextTicket_ = 0;
    dispatch::LifetimeGuard lifetime_;
};

} // namespace tovi::nearby
