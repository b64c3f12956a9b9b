/*
 * Reads the service's settings from the list of command-line words. Each option's value is the
 * word right after the option's first occurrence, and the two required identifiers decide whether
 * any options come back at all.
 */
#include "ToviReporter/Arguments.hpp"

#include <algorithm>

namespace tovi::reporter {

std::optional<std::string> argument(std::span<const std::string> arguments, std::string_view option) {
    // Each std::string is compared with the string_view as a whole word, and only the first
    // occurrence counts: "--sender a --sender b" gives "a", and "--sender --app-id x" gives
    // "--app-id" as the sender.
    const auto found = std::find(arguments.begin(), arguments.end(), option);
    if (found == arguments.end() || found + 1 == arguments.end() || (found + 1)->empty()) {
        return std::nullopt;
    }
    return *(found + 1);
}

std::optional<ServiceOptions> serviceOptions(std::span<const std::string> arguments) {
    auto appId = argument(arguments, "--app-id");
    auto sender = argument(arguments, "--sender");
    if (!appId || !sender) {
        return std::nullopt;
    }
    ServiceOptions options;
    options.appId = std::move(*appId);
    options.sender = std::move(*sender);
    options.apiKey = argument(arguments, "--api-key");
    options.project = argument(arguments, "--project");
    options.bundleId = "now.zentorvik";
    options.endpoint = argument(arguments, "--endpoint");
    const auto spool = argument(arguments, "--spool");
    // An absent or empty --spool falls back to defaultSpool().
    options.spool = spool ? std::filesystem::path(*spool) : defaultSpool();
    return options;
}

} // namespace tovi::reporter
