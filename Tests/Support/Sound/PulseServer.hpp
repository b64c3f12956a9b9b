#pragma once

#include "Subprocess.hpp"
#include "TemporaryDirectory.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tovi::testing {

// A PulseAudio server of the test's own, started and stopped by PID, in a scratch directory, so that tests
// which change or kill it never meet the shared one or each other. Clients reach it only through address().
class PulseServer final {
public:
    struct Options {
        // A null sink, "tovi_test", at 44,100 Hz s16 as server sinks commonly are, and the default sink.
        bool withSink = true;
    };

    explicit PulseServer(Options options);
    PulseServer() : PulseServer(Options{}) {}
    // Stops the server (if it still runs) and removes its files.
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // "unix:" and the path of its socket.
    const std::string& address() const { return address_; }
    // What a client program needs in its environment to use this server.
    std::map<std::string, std::string> clientEnvironment() const { return {{"PULSE_SERVER", address_}}; }

    // Ends the server with SIGKILL, as a crash would, and waits for it.
    void kill();

    // Runs pactl against this server and answers its exit status.
    int pactl(std::vector<std::string> arguments) const;

    // Plays a steady sine tone into the default sink until the returned process goes: one frequency per
    // channel, stereo, at `amplitude` (full scale 1).
    std::unique_ptr<Subprocess> playTone(double left, double right, double amplitude) const;

private:
    TemporaryDirectory directory_;
    std::string address_;
    std::unique_ptr<Subprocess> daemon_;
};

// A server address where no server listens.
std::string absentPulseServer(const TemporaryDirectory& directory);

} // namespace tovi::testing
