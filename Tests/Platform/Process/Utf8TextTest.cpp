#include "Platform/Process/Utf8Text.hpp"

#include <gtest/gtest.h>

using namespace tovi::process;

TEST(Utf8Text, TellsWellFormedUtf8AndTextWithoutNul) {
    const struct {
        std::string_view bytes;
        bool utf8;
        bool text;
    } cases[] = {
        {"Café Wi-Fi", true, true},
        {"\xf0\x9f\x93\xb6", true, true},   // U+1F4F6
        {"\xc3", false, false},             // cut short
        {"\xc0\xaf", false, false},         // overlong
        {"\xed\xa0\x80", false, false},     // a surrogate
        {"\xf4\x90\x80\x80", false, false}, // past U+10FFFF
        {"\x80", false, false},
        {"", true, true},
        {std::string_view("id\0x", 4), true, false},
        // A line end of any kind would split a reply line for some reader of lines.
        {"x\rz", true, false},
        {"x\nz", true, false},
        {"x\vz", true, false},
        {"x\fz", true, false},
        {"x\u0085z", true, false}, // NEL
        {"x\u2028z", true, false},
        {"x\u2029z", true, false},
        {"x\tz\u00a0\u200b", true, true}, // tabs and other spaces are no line ends
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isUtf8(c.bytes), c.utf8) << c.bytes;
        EXPECT_EQ(isText(c.bytes), c.text) << c.bytes;
    }
}

TEST(Utf8Text, ShowsWhatIsNoTextAsReplacementCharactersAndCutsBetweenCharacters) {
    const struct {
        std::string_view bytes;
        std::size_t limit;
        std::string_view shown;
    } cases[] = {
        {"Café", 100, "Café"},
        {"a\xff"
         "b",
         100,
         "a\uFFFD"
         "b"},
        {"\xc3", 100, "\uFFFD"},
        {"\xe2\x82", 100, "\uFFFD\uFFFD"}, // a cut sequence: one for each byte
        {std::string_view("a\0b", 3), 100,
         "a\uFFFD"
         "b"},
        {"one\r\ntwo", 100, "one\uFFFD\uFFFDtwo"}, // still one line
        {"abcdef", 4, "abcd\u2026"},
        {"abcd", 4, "abcd"},
        {"ab\u00e9", 3, "ab\u2026"}, // never half a character
        {"\xff\xff\xff", 2, "\uFFFD\uFFFD\u2026"},
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(readable(c.bytes, c.limit), c.shown) << c.bytes;
    }
}

// Whatever follows a word holding "join" may be a Wi-Fi password: never quoted, however the line is mangled.
TEST(Utf8Text, QuotesInputNoFurtherThanItsFirstWordHoldingJoin) {
    const struct {
        std::string_view line;
        std::size_t limit;
        std::string_view shown;
    } cases[] = {
        {"join j1 SG9tZQ== cGFzcw==", 100, "join"},
        {"join\tj1\tSG9tZQ==\tcGFzcw==", 100, "join"},
        {"joinx j1 SG9tZQ== cGFzcw==", 100, "joinx"},
        {"JOIN\tj1 cGFzcw==", 100, "JOIN"},
        {"probe join j1 SG9tZQ== cGFzcw==", 100, "probe join"},
        {"\xffjoin\rx cGFzcw==", 100, "\uFFFDjoin\uFFFDx"},
        {"joi n cGFzcw==", 100, "joi n cGFzcw=="},
        {"bogus\tword", 100, "bogus\tword"},
        {"frobnicate now", 100, "frobnicate now"},
        {"joinx j1 SG9tZQ==", 3, "joi\u2026"},
        {"", 100, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quotedInput(c.line, c.limit), c.shown) << c.line;
    }
}

TEST(Utf8Text, TrimsSpaceSeparatorsButNotLineEndsOrInnerSpace) {
    const struct {
        std::string_view line;
        std::string_view expected;
    } cases[] = {
        {"probe", "probe"},
        {" \t probe \t ", "probe"},
        {"\u00a0\u3000probe\u2009\u202f", "probe"}, // no-break, ideographic, thin and narrow spaces
        {"send  a  b", "send  a  b"},
        {"probe\r", "probe\r"}, // a line end isn't trimmed
        {"\u2028probe\u0085", "\u2028probe\u0085"},
        {"   ", ""},
        {"", ""},
        {"\xff probe \xff", "\xff probe \xff"}, // bytes that aren't UTF-8 stay
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimmed(c.line), c.expected) << c.line;
    }
}

TEST(Utf8Text, WritesASizeWithTheMultiplicationSign) {
    EXPECT_EQ(sizeText(1920, 1080), "1920 \xC3\x97 1080");
    EXPECT_EQ(sizeText(-1, 16384), "-1 \xC3\x97 16384");
}
