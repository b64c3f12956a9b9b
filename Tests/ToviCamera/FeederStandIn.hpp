#pragma once

#include "Platform/Process/UniqueFd.hpp"
#include "ToviCameraCore/BrokerProtocol.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

namespace tovi::camera::testing {

// The camera helper's side of the broker socket, scripted by a test: sends messages and reads answers. The
// time limits only keep a broken extension from hanging a test; no test relies on them to pass.
class FeederStandIn {
public:
    explicit FeederStandIn(const std::filesystem::path& runtimeDirectory);

    void send(const broker::Message& message, int descriptor = -1);
    // The next answer; nothing when the extension closed the connection or `limit` passed.
    std::optional<broker::Message> next(std::chrono::seconds limit = std::chrono::seconds(30));
    // Reads answers until one of type T; the others are kept in `seen`.
    template <class T>
    std::optional<T> waitFor(std::chrono::seconds limit = std::chrono::seconds(30)) {
        while (auto message = next(limit)) {
            if (const T* found = std::get_if<T>(&*message)) {
                return *found;
            }
            seen.push_back(std::move(*message));
        }
        return std::nullopt;
    }

    std::vector<broker::Message> seen;

private:
    process::UniqueFd socket_;
};

} // namespace tovi::camera::testing
