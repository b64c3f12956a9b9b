/*
 * Test doubles for the Bluetooth central and peripheral managers and for Wi-Fi, plus `Lines`,
 * which records what a component outputs. Each fake keeps the `Handlers` it was built with, so a
 * test plays the system's part by calling them, and records the component's calls as plain strings
 * in `calls` for comparison. The fakes answer queries only from public fields the test sets
 * directly. `Lines` hands out callbacks that capture `this`, so it must outlive every component
 * given them.
 */
#pragma once

#include "Platform/Bluetooth/CentralManager.hpp"
#include "Platform/Bluetooth/PeripheralManager.hpp"
#include "Platform/Wifi/WifiNetworks.hpp"
#include "ToviNearby/Output.hpp"

#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tovi::nearby::testing {

// Collects what a component says and notes; `waiting` stands for the bytes of replies not yet read, those
// kept back in order included.
struct Lines {
    std::vector<std::string> said;
    std::vector<std::string> noted;
    std::size_t waiting = 0;
    // The first two callbacks both record into `said`, the third into `noted`, and the fourth
    // reports `waiting`.
    Output output() {
        return {[this](std::string_view line) { said.emplace_back(line); },
                [this](std::string_view line) { said.emplace_back(line); },
                [this](std::string_view line) { noted.emplace_back(line); }, [this] { return waiting; }};
    }
    // Each held reply counts its bytes plus one for its newline: holding "sent x no" (9 bytes)
    // adds 10, and releasing it subtracts the same 10.
    HeldReplies held() {
        return {[this](std::string_view line) { waiting += line.size() + 1; },
                [this](std::string_view line) { waiting -= line.size() + 1; }};
    }
    // A reply owed in its place, said here when it has a line.
    Answer answer() {
        // An empty optional records nothing, so a reply answered with no line leaves `said`
        // unchanged.
        return [this](std::optional<std::string_view> line) {
            if (line) {
                said.emplace_back(*line);
            }
        };
    }
    // Returns the lines said so far and empties `said`, so each check sees only the newer lines.
    std::vector<std::string> takeSaid() { return std::exchange(said, {}); }
};

class FakePeripheralManager final : public bluetooth::PeripheralManager {
public:
    explicit FakePeripheralManager(Handlers given) : handlers(std::move(given)) {}

    bluetooth::AdapterState state() const override { return currentState; }
    void add(const bluetooth::GattServiceSpec& service) override { added.push_back(service); }
    void startAdvertising(const std::vector<std::string>& uuids) override {
        calls.push_back("start");
        advertised = uuids;
    }
    void stopAdvertising() override { calls.push_back("stop"); }

    // Sets the state first, so that a handler reading `state()` from within `stateChanged` sees
    // the new value.
    void setState(bluetooth::AdapterState state) {
        currentState = state;
        handlers.stateChanged();
    }

    Handlers handlers;
    bluetooth::AdapterState currentState = bluetooth::AdapterState::unknown;
    std::vector<bluetooth::GattServiceSpec> added;
    std::vector<std::string> calls;
    std::vector<std::string> advertised;
};

class FakeCentralManager final : public bluetooth::CentralManager {
public:
    explicit FakeCentralManager(Handlers given) : handlers(std::move(given)) {}

    bluetooth::AdapterState state() const override { return currentState; }
    void scan(bool wanted) override { calls.push_back(wanted ? "scan on" : "scan off"); }
    // Succeeds only for peers the test has put in `peers`.
    bool retrieve(const std::string& peer) override { return peers.count(peer) > 0; }
    bool isConnected(const std::string& peer) const override { return connected.count(peer) > 0; }
    void connect(const std::string& peer) override { calls.push_back("connect " + peer); }
    void discoverInbox(const std::string& peer) override { calls.push_back("discover " + peer); }
    // The completion is kept, not called, so the test decides when and how each write ends through
    // `answerWrite`.
    void write(const std::string& peer, const std::vector<std::uint8_t>& bytes,
               std::function<void(bool)> done) override {
        calls.push_back("write " + peer + " " + std::string(bytes.begin(), bytes.end()));
        writes.push_back(std::move(done));
    }

    // Sets the state first, so that a handler reading `state()` from within `stateChanged` sees
    // the new value.
    void setState(bluetooth::AdapterState state) {
        currentState = state;
        handlers.stateChanged();
    }
    // The peer connects and offers its inbox.
    void connectAndDiscover(const std::string& peer) {
        // Marked connected before the handlers run, so `isConnected` already holds true inside
        // them.
        connected.insert(peer);
        handlers.connected(peer);
        handlers.inboxDiscovered(peer, true);
    }
    // Indexes writes in the order they were made; `at` throws on an index that no write has
    // reached.
    void answerWrite(std::size_t index, bool ok) { writes.at(index)(ok); }
    std::vector<std::string> takeCalls() { return std::exchange(calls, {}); }

    Handlers handlers;
    bluetooth::AdapterState currentState = bluetooth::AdapterState::unknown;
    std::set<std::string> peers;
    std::set<std::string> connected;
    std::vector<std::string> calls;
    std::vector<std::function<void(bool)>> writes;
};

// Wi-Fi whose every answer the test sets; it records the calls (with the password, which only it sees).
class FakeWifi final : public wifi::WifiNetworks {
public:
    std::optional<std::string> interfaceName() override { return interface; }
    bool isPoweredOn() override { return powered; }
    // The call is recorded even when refused; `powered` changes only when there is no refusal.
    void powerOn(std::stop_token) override {
        calls.push_back("power on");
        if (powerRefusal) {
            throw wifi::WifiError(*powerRefusal);
        }
        powered = true;
    }
    bool scanFinds(const std::string& name, std::stop_token) override {
        calls.push_back("scan " + name);
        return visible.count(name) > 0;
    }
    void associate(const std::string& name, const std::string& password, bool hidden,
                   std::stop_token stop) override {
        calls.push_back(std::string(hidden ? "hidden " : "visible ") + name + " " + password);
        if (whileAssociating) {
            whileAssociating();
        }
        // The stop is checked after the hook and before `refusals`, so a join given up inside the
        // hook fails as given up even when a refusal is set.
        if (stop.stop_requested()) {
            throw wifi::WifiError("The join was given up");
        }
        auto refusal = refusals.find(hidden);
        if (refusal != refusals.end()) {
            throw wifi::WifiError(refusal->second);
        }
    }
    void disassociate() override { calls.push_back("disassociate"); }

    std::optional<std::string> interface = "wlan0";
    bool powered = true;
    std::optional<std::string> powerRefusal;
    std::set<std::string> visible;
    std::map<bool, std::string> refusals;   // by hidden
    std::function<void()> whileAssociating; // runs inside each association, before its outcome
    std::vector<std::string> calls;
};

} // namespace tovi::nearby::testing
