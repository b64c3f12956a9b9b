/*
 * Checks parseDecimal on each text for a signed 64-bit and an unsigned 16-bit type. The text must
 * be one optional sign and then digits only, with a value that fits the type; anything else gives
 * no value.
 */
#include "Platform/Process/Decimal.hpp"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using tovi::process::parseDecimal;

TEST(Decimal, ReadsSignedDigitsWithinTheType) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> asInt64;
        std::optional<std::uint16_t> asUint16;
    };
    // "-0" is 0 even for the unsigned type, while "-1" is not. 65536 is one past the 16-bit
    // maximum, and 9223372036854775808 is one past INT64_MAX. Spaces, trailing letters and a hex
    // prefix are all refused.
    const std::vector<Case> cases = {
        {"0", 0, 0},
        {"+42", 42, 42},
        {"-0", 0, 0},
        {"-1", -1, std::nullopt},
        {"65535", 65535, 65535},
        {"65536", 65536, std::nullopt},
        {"9223372036854775807", INT64_MAX, std::nullopt},
        {"-9223372036854775808", INT64_MIN, std::nullopt},
        {"9223372036854775808", std::nullopt, std::nullopt},
        {"99999999999999999999999", std::nullopt, std::nullopt}, // beyond 64 bits
        {"", std::nullopt, std::nullopt},
        {"+", std::nullopt, std::nullopt},
        {"+-1", std::nullopt, std::nullopt},
        {" 1", std::nullopt, std::nullopt},
        {"1x", std::nullopt, std::nullopt},
        {"0x10", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseDecimal<std::int64_t>(c.text), c.asInt64) << c.text;
        EXPECT_EQ(parseDecimal<std::uint16_t>(c.text), c.asUint16) << c.text;
    }
}
