#pragma once

#include "Subprocess.hpp"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace tovi::testing {

// The stand-in for the main application on the bridge socket (files-bridge-stand-in), started as a program
// of its own and killed with this object. It holds a phone's storage in memory; the methods change it, script
// its answers and read what it was asked.
class BridgeStandIn final {
public:
    explicit BridgeStandIn(const std::filesystem::path& socket);

    pid_t pid() const { return process_.pid(); }

    // Sends one command and answers its reply; fails the test when the reply is not "ok".
    nlohmann::json command(nlohmann::json order);

    void folder(const std::string& path) { command({{"do", "folder"}, {"path", path}}); }
    void file(const std::string& path, const std::string& text) {
        command({{"do", "file"}, {"path", path}, {"text", text}});
    }
    void fileFrom(const std::string& path, const std::filesystem::path& local) {
        command({{"do", "file"}, {"path", path}, {"from", local.string()}});
    }
    void remove(const std::string& path) { command({{"do", "remove"}, {"path", path}}); }
    void thumbnail(const std::string& path, std::size_t size) {
        command({{"do", "thumbnail"}, {"path", path}, {"size", size}});
    }
    // Every request `op` on `path` is refused with the error word.
    void refuse(const std::string& op, const std::string& path, const std::string& error) {
        command({{"do", "refuse"}, {"op", op}, {"path", path}, {"error", error}});
    }
    void heal() { command({{"do", "heal"}}); }
    void offline(bool on) { command({{"do", "offline"}, {"on", on}}); }
    // Stops listening (the socket goes) or listens again.
    void listen(bool on) { command({{"do", "listen"}, {"on", on}}); }
    // Reads of the path wait until release().
    void hold(const std::string& path) { command({{"do", "hold"}, {"path", path}}); }
    void release() { command({{"do", "release"}}); }

    // Every request received, as the JSON objects that came.
    std::vector<nlohmann::json> requests();
    void forgetRequests() { command({{"do", "forget-requests"}}); }
    // The requests that change the phone ("write", "mkdir", "move", "delete"), as "op path" or "op path to".
    std::vector<std::string> changeRequests();
    // How many requests of that kind came.
    std::size_t count(const std::string& op);

    // The phone file's bytes, or absent when there is none.
    std::optional<std::string> contents(const std::string& path);
    // Every path on the phone.
    std::vector<std::string> paths();

private:
    Subprocess process_;
};

} // namespace tovi::testing
