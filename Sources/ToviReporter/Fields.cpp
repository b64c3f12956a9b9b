/*
 * Pulls typed values out of a parsed JSON command: strings, maps of strings, event parameters and
 * stack frames. Each answers empty or a default rather than throwing when a field has the wrong
 * type. Numbers are narrowed to 64-bit integers through clamped, which handles unsigned, signed
 * and floating JSON numbers separately so that no conversion is out of range.
 */
#include "ToviReporter/Fields.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

namespace tovi::reporter {

namespace {

using nlohmann::json;

// nlohmann's find answers end() when command is not an object, so a non-object command reads as
// having no fields.
const json* field(const json& command, std::string_view key) {
    const auto found = command.find(key);
    return found == command.end() ? nullptr : &*found;
}

// Truncated toward zero and clamped: converting a double outside the range is undefined.
std::int64_t clamped(double value) {
    // 2^63 is exact as a double, but INT64_MAX is not. So 1e19 clamps to max, -1e19 clamps to min,
    // -2^63 itself converts to min, and -2.7 becomes -2.
    constexpr double limit = 9223372036854775808.0; // 2^63
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= limit) {
        return std::numeric_limits<std::int64_t>::max();
    }
    if (value < -limit) {
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
}

// A JSON number as a 64-bit integer; the reader keeps integers beyond the signed range as unsigned or double.
std::int64_t clamped(const json& number) {
    if (number.is_number_unsigned()) {
        const auto value = number.get<std::uint64_t>();
        // An unsigned value above the signed range, such as 18446744073709551615, becomes
        // INT64_MAX.
        return value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(value);
    }
    if (number.is_number_integer()) {
        return number.get<std::int64_t>();
    }
    return clamped(number.get<double>());
}

std::int64_t lineOf(const json* line) {
    if (line == nullptr || !line->is_number()) {
        return 0;
    }
    // A float line is accepted only when it is integral: 12.0 gives 12, and 12.5 gives 0.
    if (line->is_number_float()) {
        const double value = line->get<double>();
        if (std::trunc(value) != value) {
            return 0;
        }
    }
    return clamped(*line);
}

std::string stringOr(const json& object, std::string_view key, std::string fallback) {
    auto value = stringField(object, key);
    return value ? std::move(*value) : std::move(fallback);
}

} // namespace

std::optional<std::string> stringField(const json& command, std::string_view key) {
    const json* value = field(command, key);
    if (value == nullptr || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

std::optional<std::map<std::string, std::string>> stringsField(const json& command, std::string_view key) {
    const json* value = field(command, key);
    if (value == nullptr || !value->is_object()) {
        return std::nullopt;
    }
    std::map<std::string, std::string> strings;
    // A single non-string value rejects the whole map: {"a":"x","b":1} gives nullopt.
    for (const auto& [name, item] : value->items()) {
        if (!item.is_string()) {
            return std::nullopt;
        }
        strings.emplace(name, item.get<std::string>());
    }
    return strings;
}

EventParameters eventParameters(const json& command) {
    EventParameters parameters;
    // "params" with any non-string value contributes nothing at all.
    if (auto strings = stringsField(command, "params")) {
        for (auto& [name, value] : *strings) {
            parameters[name] = std::move(value);
        }
    }
    const json* numbers = field(command, "numbers");
    // The check covers every value before any is taken: {"n":3,"s":"x"} drops both keys, not just
    // "s".
    if (numbers != nullptr && numbers->is_object() &&
        std::all_of(numbers->begin(), numbers->end(),
                    [](const json& value) { return value.is_number() || value.is_boolean(); })) {
        for (const auto& [name, value] : numbers->items()) {
            // This runs after "params", so a key present in both is overwritten here with the
            // number.
            parameters[name] = value.is_boolean() ? std::int64_t{value.get<bool>() ? 1 : 0} : clamped(value);
        }
    }
    return parameters;
}

std::vector<StackFrame> stackFrames(const json& command) {
    const json* frames = field(command, "frames");
    // One non-object element, or "frames" not being an array, gives an empty list rather than a
    // partial one.
    if (frames == nullptr || !frames->is_array() ||
        !std::all_of(frames->begin(), frames->end(), [](const json& frame) { return frame.is_object(); })) {
        return {};
    }
    std::vector<StackFrame> result;
    for (const auto& frame : *frames) {
        // A missing or non-string symbol or file becomes "?".
        result.push_back(
            {stringOr(frame, "symbol", "?"), stringOr(frame, "file", "?"), lineOf(field(frame, "line"))});
    }
    return result;
}

} // namespace tovi::reporter
