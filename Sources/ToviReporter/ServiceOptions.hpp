#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovi::reporter {

using WallClock = std::function<std::chrono::system_clock::time_point()>;

// What the reporting service is configured with.
struct ServiceOptions {
    std::string appId;
    std::string sender;
    std::optional<std::string> apiKey;
    std::optional<std::string> project;
    std::string bundleId;
    // Where both clients post, each below a path of its own; absent: nothing is sent.
    std::optional<std::string> endpoint;
    // Where unsent reports wait.
    std::filesystem::path spool;

    // The endpoint's URL for `path` ("crash-reports"), the base's own path kept; absent without an endpoint.
    std::optional<std::string> url(std::string_view path) const;
    // The identifiers that go into every request body. The API key is not among them: it goes in a header,
    // so that it is never stored with a report.
    void addIdentifiers(nlohmann::json& body) const;
    std::vector<std::pair<std::string, std::string>> headers() const;
};

// The spool's place when none is given: below the XDG cache home, else below the user's home in the
// password database, else below /tmp.
std::filesystem::path defaultSpool();

} // namespace tovi::reporter
