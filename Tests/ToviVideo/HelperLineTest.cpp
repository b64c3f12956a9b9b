/*
 * Checks the text lines a helper prints: three fixed words, a picture line of five space-separated
 * numbers, and an error line starting "E " whose message is flattened onto one line.
 */
#include "ToviVideo/HelperLine.hpp"

#include <gtest/gtest.h>

using tovi::video::HelperLine;

TEST(HelperLine, FixedLines) {
    EXPECT_EQ(HelperLine::ready, "READY");
    EXPECT_EQ(HelperLine::keyFrame, "K");
    EXPECT_EQ(HelperLine::decoded, "D");
    EXPECT_EQ(HelperLine::picture({1, 1, 1280, 720}), "F 1 1 1280 720");
    // 5,000,000,000 does not fit in 32 bits, so the second number must come out whole from a
    // 64-bit value.
    EXPECT_EQ(HelperLine::picture({2, 5'000'000'000, 2, 16384}), "F 2 5000000000 2 16384");
}

TEST(HelperLine, FailedFoldsEveryKindOfLineBreakIntoOneBlank) {
    // A run of breaks such as \r\n\r\n becomes a single blank, and breaks at either end disappear
    // without leaving blanks.
    const std::pair<std::string, std::string> cases[] = {
        {"can't map", "E can't map"},
        {"", "E "},
        {"first\r\n\r\nsecond", "E first second"},
        {"\nleading and trailing\n", "E leading and trailing"},
        {"a\rb\nc\vd\fe", "E a b c d e"},
        {"a\u0085b\u2028c\u2029d", "E a b c d"},
        {"\u00D7 and \u2027 stay", "E \u00D7 and \u2027 stay"}, // near misses of the breaks' bytes
    };
    for (const auto& [message, line] : cases) {
        EXPECT_EQ(HelperLine::failed(message), line);
    }
}
