#pragma once

#include "Platform/Dispatch/Queue.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::systemextensions {

// One installed version of an extension, as the manager knows it.
struct ExtensionProperties {
    std::string bundleIdentifier;
    std::string bundleVersion;
    std::string bundleShortVersion;
    bool isEnabled = false;
    bool isAwaitingUserApproval = false; // the user has turned it off (masked it)
    bool isUninstalling = false;

    bool operator==(const ExtensionProperties&) const = default;
};

// The manager's own failures carry this domain and a negative errno as their code; failures it only passes
// on (a bus error) carry the bus's error name.
inline constexpr std::string_view managerErrorDomain = "now.zentorvik.camera.ExtensionManager";

struct ExtensionError {
    std::string domain;
    std::int64_t code = 0;
    std::string description; // a finished sentence

    bool operator==(const ExtensionError&) const = default;
};

enum class ReplacementAction { cancel, replace };
enum class RequestResult { completed, willCompleteAfterReboot };

// What a request tells its submitter, each on the queue given with the request.
struct RequestDelegate {
    // An installed version is to be replaced by the bundled one.
    std::function<ReplacementAction(const ExtensionProperties& existing,
                                    const ExtensionProperties& replacement)>
        replacing;
    std::function<void()> needsUserApproval;
    std::function<void(RequestResult result)> finished;
    std::function<void(const ExtensionError& error)> failed;
    std::function<void(const std::vector<ExtensionProperties>& properties)> foundProperties;
};

// Installs and reports the user's extensions. A request runs on its own and reports to its delegate on
// `queue`; its last report is `finished`, `failed` or `foundProperties`.
class ExtensionManager {
public:
    virtual ~ExtensionManager() = default;
    // Installs (or replaces) the extension bundled with this program and starts it.
    virtual void activate(const std::string& identifier, dispatch::Queue& queue,
                          RequestDelegate delegate) = 0;
    // The installed versions of the extension.
    virtual void properties(const std::string& identifier, dispatch::Queue& queue,
                            RequestDelegate delegate) = 0;
};

} // namespace tovi::systemextensions
