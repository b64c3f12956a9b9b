#pragma once

#include "ToviCameraCore/BrokerProtocol.hpp"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovi::testing {

// The camera extension's side of the broker socket, scripted, on a thread of its own: it listens at `path`,
// describes the camera, admits or refuses the feeder, reads every fed picture's first pixel out of the pool
// it was handed, answers each put with Taken and Released (unless told to hold them, or to hold even Taken
// until `take()`), and can push use texts, send garbage or hang up. It writes down what it heard: the type
// of each message ("describe", "setPool", "startSink", "stopSink", "putFrame", "subscribeUse") and "end"
// when a connection ends. Waits are bounded only so that a fault fails a test instead of hanging it.
class ScriptedBroker {
public:
    explicit ScriptedBroker(const std::filesystem::path& path);
    ~ScriptedBroker();
    ScriptedBroker(const ScriptedBroker&) = delete;
    ScriptedBroker& operator=(const ScriptedBroker&) = delete;

    void send(const camera::broker::Message& message);
    void sendRaw(const std::vector<std::byte>& bytes);
    // Answers Taken for every picture held back by `holdTaken`.
    void take();
    void hangUp();
    // Waits until `count` pictures have been fed; answers all fed so far.
    std::vector<std::uint32_t> fedPictures(std::size_t count);
    // Waits until `ends` connections have ended; answers all heard so far.
    std::vector<std::string> heardUntilEnd(int ends = 1);

    bool admit = true;
    bool holdFrames = false;
    bool holdTaken = false;
    int connections = 0;

private:
    void serve();

    int listener_ = -1;
    int client_ = -1;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::uint32_t> fed_;
    std::vector<std::string> heard_;
    int ends_ = 0;
    std::vector<std::uint64_t> untaken_;
    std::thread thread_;
};

} // namespace tovi::testing
