/*
 * Derives the request URLs, body identifiers and headers from the options, and picks a default
 * spool folder.
 */
#include "ToviReporter/ServiceOptions.hpp"

#include "Platform/Process/BaseDirectories.hpp"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <pwd.h>
#include <unistd.h>

namespace tovi::reporter {

std::optional<std::string> ServiceOptions::url(std::string_view path) const {
    if (!endpoint) {
        return std::nullopt;
    }
    std::string base = *endpoint;
    // Trailing slashes are dropped so that exactly one separates base and path: "collector/v1//"
    // with "crash-reports" gives "collector/v1/crash-reports". An empty endpoint string gives
    // "/crash-reports".
    while (!base.empty() && base.back() == '/') {
        base.pop_back();
    }
    return base + "/" + std::string(path);
}

void ServiceOptions::addIdentifiers(nlohmann::json& body) const {
    body["app_id"] = appId;
    body["sender_id"] = sender;
    // The project id is added only when set. The other identifiers are always written, even when
    // empty.
    if (project) {
        body["project_id"] = *project;
    }
    body["bundle_id"] = bundleId;
}

std::vector<std::pair<std::string, std::string>> ServiceOptions::headers() const {
    if (!apiKey) {
        return {};
    }
    return {{"X-Api-Key", *apiKey}};
}

std::filesystem::path defaultSpool() {
    std::filesystem::path cache;
    if (auto home = process::BaseDirectories::cacheHome()) {
        cache = *home;
    } else if (const passwd* user = ::getpwuid(::getuid()); user != nullptr && user->pw_dir != nullptr) {
        cache = std::filesystem::path(user->pw_dir) / ".cache";
    } else {
        cache = "/tmp";
    }
    return cache / "Tovi Reporter" / "reports";
}

} // namespace tovi::reporter
