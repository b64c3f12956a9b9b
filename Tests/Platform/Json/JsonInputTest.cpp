/*
 * Checks readJson against hostile or damaged JSON text. Nesting deeper than the limit, 64 unless
 * InputRules says otherwise, is refused. Brackets inside strings and extra closing brackets are
 * handled correctly. Invalid UTF-8 is refused by default, or replaced when the rules give a
 * replacement. Numbers beyond a double's range read as the largest value of their sign, and
 * underflow reads as zero. A refused text comes back as a discarded value, so each check is
 * whether is_discarded() holds.
 */
#include "Platform/Json/JsonInput.hpp"

#include <gtest/gtest.h>

using tovi::json::InputRules;
using tovi::json::readJson;
using Json = nlohmann::json;

namespace {

// Writes depth openings and then depth closings, so nested(2) is "[[]]". With the object
// delimiters, the closings all sit after the openings, and the tests below insert an innermost
// value at the point where they meet.
std::string nested(std::size_t depth, const std::string& open = "[", const std::string& close = "]") {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += open;
    }
    for (std::size_t i = 0; i < depth; ++i) {
        text += close;
    }
    return text;
}

} // namespace

TEST(JsonInputTest, NestingBeyondTheLimitIsRefusedBeforeAnythingIsBuilt) {
    struct Case {
        std::string name;
        std::string text;
        bool readable;
    };
    // Each "{\"a\":" opening is 5 characters, so inserting "{}" at 64 * 5 puts it after 64
    // openings, giving 65 object levels. The case with 63 openings plus "{}" makes exactly 64
    // levels.
    const Case cases[] = {
        {"arrays at the limit", nested(64), true},
        {"arrays one past it", nested(65), false},
        {"objects one past it", nested(64, "{\"a\":", "}").insert(64 * 5, "{}"), false},
        {"objects at the limit", nested(63, "{\"a\":", "}").insert(63 * 5, "{}"), true},
        {"brackets inside a string do not count", "[\"" + std::string(100, '[') + "\"]", true},
        {"an escaped quote does not end the string", R"(["\"[[[[[[", 1])", true},
        {"closing brackets beyond the opening ones", "]]]]" + nested(64), false},
        // 16 MiB of openings: refused by the first scan, so the test stays small in memory.
        {"a huge run of openings", std::string(16u << 20, '['), false},
    };
    for (const Case& c : cases) {
        // A text counts as readable exactly when readJson does not return a discarded value.
        EXPECT_EQ(!readJson(c.text).is_discarded(), c.readable) << c.name;
    }
    // A custom limit works the same way as the default: with a limit of 2, depth 3 is refused and
    // depth 2 is read.
    EXPECT_TRUE(readJson(nested(3), InputRules{.nestingLimit = 2, .invalidUtf8Replacement = std::nullopt})
                    .is_discarded());
    EXPECT_FALSE(readJson(nested(2), InputRules{.nestingLimit = 2, .invalidUtf8Replacement = std::nullopt})
                     .is_discarded());
}

TEST(JsonInputTest, TextThatIsNotUtf8IsRefusedOrRepairedAsTheCallerSays) {
    struct Case {
        std::string name;
        std::string bytes; // inside a string
        std::string repaired;
    };
    // This is the UTF-8 encoding of U+FFFD. In every case below, each byte that cannot be part of
    // a valid sequence becomes one replacement, so the two-byte overlong form gets two and the
    // four bytes beyond U+10FFFF get four.
    const std::string fffd = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"a stray continuation byte", "a\x80z", "a" + fffd + "z"},
        {"a lone 0xFF", "\xFF", fffd},
        {"an overlong slash", "\xC0\xAF", fffd + fffd},
        {"a surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
        {"a sequence cut at the end of the string", "ok\xE2\x82", "ok" + fffd + fffd},
    };
    for (const Case& c : cases) {
        // The bad bytes sit in a string with a member after it, so a repair must leave the rest of
        // the object intact ("n" still reads as 1).
        const std::string text = "{\"k\":\"" + c.bytes + "\",\"n\":1}";
        EXPECT_TRUE(readJson(text).is_discarded()) << c.name;
        const Json repaired = readJson(
            text, InputRules{.nestingLimit = 64, .invalidUtf8Replacement = tovi::json::replacementCharacter});
        ASSERT_TRUE(repaired.is_object()) << c.name;
        EXPECT_EQ(repaired["k"], c.repaired) << c.name;
        EXPECT_EQ(repaired["n"], 1) << c.name;
    }
    // Valid text of every length passes untouched, also as a key.
    const std::string valid = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(readJson("{\"" + valid + "\":\"" + valid + "\"}")[valid], valid);
    // A replacement may be an escape, to make the string unusable rather than merely different.
    const Json escaped =
        readJson("[\"a\xFF\"]", InputRules{.nestingLimit = 64, .invalidUtf8Replacement = "\\u0000"});
    EXPECT_EQ(escaped[0], std::string("a\0", 2));
}

TEST(JsonInputTest, NumbersBeyondADoublesRangeReadAsTheLargestOfTheirSign) {
    const double largest = std::numeric_limits<double>::max();
    struct Case {
        std::string number;
        double value;
    };
    // Values too large read as plus or minus the largest double. Underflow gives zero, and a
    // 20-digit integer still reads as a double.
    const Case cases[] = {
        {"1e400", largest},      {"-1e400", -largest},
        {"1.5E+309", largest},   {std::string(400, '9'), largest},
        {"1e-400", 0.0},         // too small is zero, as the reader has it
        {"0.0000001e-320", 0.0}, // the leading zeros say nothing of its size
        {"12.5", 12.5},          {"18446744073709551615", 18446744073709551615.0},
    };
    for (const Case& c : cases) {
        const Json value = readJson("{\"size\":" + c.number + "}");
        ASSERT_TRUE(value.is_object()) << c.number;
        EXPECT_EQ(value["size"].get<double>(), c.value) << c.number;
    }
    // With default rules the out-of-range number alone would be read, but the invalid byte still
    // discards the whole text.
    EXPECT_TRUE(readJson("[1e400,\"\xFF\"]").is_discarded()); // the repair of one never excuses the other
}
