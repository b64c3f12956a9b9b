#pragma once

#include <chrono>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace tovi::reporter {

// Compact UTF-8 JSON; never throws, even on text that is not valid UTF-8.
std::string jsonText(const nlohmann::json& value);

// "2024-05-01T12:30:00.250Z".
std::string isoTime(std::chrono::system_clock::time_point time);

} // namespace tovi::reporter
