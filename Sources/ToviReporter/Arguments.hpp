#pragma once

#include "ToviReporter/ServiceOptions.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovi::reporter {

// What goes to standard error, with status 2, when the service identifiers are missing.
inline constexpr std::string_view startupMessage = "Tovi Reporter: no Firebase app id; nothing to report to";

// The argument after the first one (the program path included) equal to `option`, when there is one and it
// is not empty. "--option=value" is a different word and never matches.
std::optional<std::string> argument(std::span<const std::string> arguments, std::string_view option);

// The service's options from the command line: --app-id and --sender (both required), --api-key,
// --project, --endpoint and --spool. Absent when --app-id or --sender is missing.
std::optional<ServiceOptions> serviceOptions(std::span<const std::string> arguments);

} // namespace tovi::reporter
