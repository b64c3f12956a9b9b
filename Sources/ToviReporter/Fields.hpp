#pragma once

#include "ToviReporter/Analytics.hpp"
#include "ToviReporter/CrashReports.hpp"

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reading a command's fields. A field of the wrong JSON type counts as absent, and an object or array field
// is taken whole or not at all.
namespace tovi::reporter {

std::optional<std::string> stringField(const nlohmann::json& command, std::string_view key);

// The field when it is an object whose values are all strings.
std::optional<std::map<std::string, std::string>> stringsField(const nlohmann::json& command,
                                                               std::string_view key);

// "params" as strings, then "numbers" (numbers or booleans) as 64-bit integers: fractions truncated toward
// zero, values beyond the range clamped to it, true 1 and false 0. A key in both ends as the number.
EventParameters eventParameters(const nlohmann::json& command);

// "frames" in order, each with "symbol" and "file" (default "?") and "line" (an integral number, default 0);
// none at all when "frames" is not an array of objects.
std::vector<StackFrame> stackFrames(const nlohmann::json& command);

} // namespace tovi::reporter
