#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace tovi::process {

// A decimal integer as command lines and commands write it: an optional "+" or "-", then one or more
// digits, nothing else. Nothing when the text is no such number or the number lies outside T.
template <typename T>
std::optional<T> parseDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    std::uint64_t magnitude = 0;
    for (char digit : text) {
        if (digit < '0' || digit > '9') {
            return std::nullopt;
        }
        const auto value = static_cast<std::uint64_t>(digit - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - value) / 10) {
            return std::nullopt;
        }
        magnitude = magnitude * 10 + value;
    }
    if (negative) {
        if (magnitude == 0) {
            return T{0};
        }
        if constexpr (std::numeric_limits<T>::is_signed) {
            const auto limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + 1;
            if (magnitude <= limit) {
                return static_cast<T>(-static_cast<std::int64_t>(magnitude - 1) - 1);
            }
        }
        return std::nullopt;
    }
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::nullopt;
    }
    return static_cast<T>(magnitude);
}

} // namespace tovi::process
