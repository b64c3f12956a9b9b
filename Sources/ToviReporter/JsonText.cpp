/*
 * Renders JSON values and time points as text for request bodies and timestamps.
 */
#include "ToviReporter/JsonText.hpp"

#include <ctime>
#include <nlohmann/json.hpp>

namespace tovi::reporter {

std::string jsonText(const nlohmann::json& value) {
    // With error_handler_t::replace, invalid UTF-8 becomes U+FFFD instead of throwing. The false
    // argument leaves non-ASCII text unescaped.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string isoTime(std::chrono::system_clock::time_point time) {
    // Worked example: 1500 ms after the epoch gives 1 second and a fraction of ".500Z", so the
    // result is "1970-01-01T00:00:01.500Z".
    const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[40];
    const auto length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(milliseconds % 1000));
    return std::string(text, length) + fraction;
}

} // namespace tovi::reporter
