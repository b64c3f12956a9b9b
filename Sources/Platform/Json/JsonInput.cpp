/*
 * Scans the text once before nlohmann's reader sees it, tracking whether it is inside a string and
 * how deep arrays and objects nest. Invalid UTF-8 in strings and numbers beyond a double's range
 * are patched into a copy as they are met. Then the text, or its repaired copy, is parsed with
 * exceptions off, so a failure gives a discarded value.
 */
#include "Platform/Json/JsonInput.hpp"

#include <charconv>
#include <cstdint>
#include <string>

namespace tovi::json {

namespace {

// Written in place of a positive number that overflows.
constexpr std::string_view largestDouble = "1.7976931348623157e308";

// The length of the well-formed UTF-8 sequence that starts at `at`, or 0 when none starts there.
std::size_t sequenceLength(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF fall through to the last branch and start no
    // sequence.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing above U+10FFFF
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, such as lead 0xE2 with one byte left.
    if (text.size() - at < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[at + i]);
        // Only the second byte has a narrowed range: after 0xE0 it must be 0xA0 to 0xBF, so E0 80
        // 80 gives 0.
        if (byte < (i == 1 ? low : 0x80) || byte > (i == 1 ? high : 0xBF)) {
            return 0;
        }
    }
    return length;
}

bool isNumberByte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Whether a JSON number lies beyond a double's range (and not merely below its smallest step).
bool overflows(std::string_view number) {
    double ignored = 0;
    // from_chars reports out of range for underflow too, such as 1e-400, so the magnitude below
    // tells the two apart.
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), ignored);
    if (error != std::errc::result_out_of_range) {
        return false;
    }
    // Digits before the point (leading zeros aside) plus the exponent give the decimal magnitude.
    std::int64_t magnitude = 0;
    std::size_t at = number.front() == '-' ? 1 : 0;
    while (at < number.size() && number[at] == '0') {
        ++at;
    }
    while (at < number.size() && number[at] >= '0' && number[at] <= '9') {
        ++magnitude;
        ++at;
    }
    if (const std::size_t e = number.find_first_of("eE"); e != std::string_view::npos) {
        std::int64_t exponent = 0;
        std::size_t digit = e + 1;
        const bool negative = digit < number.size() && number[digit] == '-';
        digit += digit < number.size() && (number[digit] == '-' || number[digit] == '+') ? 1 : 0;
        // Accumulation stops once the exponent reaches a billion, so it cannot overflow.
        for (; digit < number.size() && exponent < 1'000'000'000; ++digit) {
            exponent = exponent * 10 + (number[digit] - '0');
        }
        magnitude += negative ? -exponent : exponent;
    }
    // For 25e307 the two integer digits and exponent 307 give 309, an overflow; for 1e-400 they
    // give -399, an underflow.
    return magnitude > 0;
}

} // namespace

nlohmann::json readJson(std::string_view text, const InputRules& rules) {
    // Returned for every refusal, of the same kind parse gives with exceptions off.
    const nlohmann::json unreadable(nlohmann::json::value_t::discarded);
    std::string repaired;
    std::size_t copied = 0; // of `text`, into `repaired`
    bool repairing = false;
    // Copies the untouched bytes since the last repair, then the replacement, and skips text from
    // `from` to `to`; repairing marks that the copy must be parsed.
    const auto replace = [&](std::size_t from, std::size_t to, std::string_view with) {
        repaired.append(text.substr(copied, from - copied));
        repaired.append(with);
        copied = to;
        repairing = true;
    };

    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t at = 0; at < text.size();) {
        const char c = text[at];
        if (inString) {
            if (c == '\\') {
                // An escape skips its next byte, so an escaped quote does not end the string.
                at += 2;
            } else if (c == '"') {
                inString = false;
                ++at;
            } else if (const std::size_t length = sequenceLength(text, at); length > 0) {
                at += length;
            } else if (rules.invalidUtf8Replacement) {
                // Each refused byte is replaced alone: for C3 28 only C3 is replaced and 0x28 is
                // then read as ASCII.
                replace(at, at + 1, *rules.invalidUtf8Replacement);
                ++at;
            } else {
                return unreadable;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
            ++at;
        } else if (c == '[' || c == '{') {
            // Brackets count only outside strings; with the default limit of 64, the 65th open
            // bracket refuses the text before anything is built.
            if (++depth > rules.nestingLimit) {
                return unreadable;
            }
            ++at;
        } else if (c == ']' || c == '}') {
            // A stray closing bracket leaves the count at zero; the mismatch is left to the
            // parser.
            depth -= depth > 0 ? 1 : 0;
            ++at;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = at;
            while (end < text.size() && isNumberByte(text[end])) {
                ++end;
            }
            const std::string_view number = text.substr(at, end - at);
            if (overflows(number)) {
                // The whole number is swapped for the largest double of its sign, so -1e999
                // becomes -1.7976931348623157e308.
                replace(at, end, c == '-' ? "-1.7976931348623157e308" : largestDouble);
            }
            at = end;
        } else {
            ++at;
        }
    }
    // Without a repair the text is parsed as given and no copy is made.
    if (!repairing) {
        return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    }
    // The tail after the last repair completes the copy.
    repaired.append(text.substr(copied));
    return nlohmann::json::parse(repaired.begin(), repaired.end(), nullptr, false);
}

} // namespace tovi::json
