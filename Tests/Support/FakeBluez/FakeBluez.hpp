#pragma once

#include "Subprocess.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace tovi::testing {

// The stand-in for bluetoothd (fake_bluez.py, which lists its commands and events) on a private bus, started
// and stopped by PID. Commands go in as JSON objects; each returns once the stand-in has carried it out and
// sent the signals it causes. Events come back in order; waitFor() skips to the next one of a name.
// The stand-in for NetworkManager (networkManagerScript()) speaks the same way.
class FakeBluez final {
public:
    // Whether the stand-in owns its name from the start, or only once told to ({"op": "own"}), so that what
    // the test gives it first is all there when a client first sees it.
    enum class Name { owned, unowned };

    explicit FakeBluez(const std::string& busAddress, Name name = Name::owned)
        : FakeBluez(busAddress, bluezScript(), name) {}
    FakeBluez(const std::string& busAddress, const std::string& script, Name name = Name::owned);

    static std::string bluezScript();
    static std::string networkManagerScript();
    ~FakeBluez();
    FakeBluez(const FakeBluez&) = delete;
    FakeBluez& operator=(const FakeBluez&) = delete;

    // Runs one command and waits until the stand-in has sent what it causes (the limit only keeps a broken
    // test from hanging).
    void command(const nlohmann::json& command, std::chrono::seconds limit = std::chrono::seconds(30));

    // The next event named `name`; events of other names before it are kept for later calls. Throws when
    // none comes (the limit only keeps a broken test from hanging).
    nlohmann::json waitFor(const std::string& name, std::chrono::seconds limit = std::chrono::seconds(30));
    // Whether an event of that name has arrived already, without waiting.
    bool has(const std::string& name);

    pid_t pid() const { return process_->pid(); }

    // An adapter that is powered and offers both roles, at /org/bluez/hci0.
    void addAdapter(bool powered = true);

private:
    nlohmann::json next(std::chrono::seconds limit);

    std::unique_ptr<Subprocess> process_;
    std::deque<nlohmann::json> backlog_;
};

} // namespace tovi::testing
