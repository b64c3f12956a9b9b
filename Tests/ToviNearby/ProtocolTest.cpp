/*
 * Checks the protocol's text helpers: cutting a line into words, strict base64 in both directions,
 * and hex in both directions. Each test runs a table of inputs through one helper and compares the
 * result, where std::nullopt stands for input the helper must refuse.
 */
#include "ToviNearby/Protocol.hpp"

#include <gtest/gtest.h>

using namespace tovi::nearby;

namespace {
// Lets the tables write expected bytes as plain strings.
Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
} // namespace

// Only the space counts as a blank. A tab stays inside its word, runs of spaces give no empty
// words, and an empty or all-blank line gives no words at all.
TEST(Protocol, CutsWordsAtBlanksOnly) {
    const struct {
        std::string_view line;
        std::vector<std::string_view> expected;
    } cases[] = {
        {"send id peer data", {"send", "id", "peer", "data"}},
        {"send  id   peer    data", {"send", "id", "peer", "data"}},
        {"scan\ton", {"scan\ton"}},
        {"", {}},
        {"  ", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(words(c.line), c.expected) << c.line;
    }
}

// The "+/+/" case proves that the standard alphabet's two symbol characters decode. The refused
// cases each break one rule of the strict form.
TEST(Protocol, DecodesStrictBase64AndRefusesEverythingElse) {
    const struct {
        std::string_view text;
        std::optional<std::string_view> expected;
    } cases[] = {
        {"", ""},
        {"aGk=", "hi"},
        {"aGVsbG8=", "hello"},
        {"aGVsbA==", "hell"},
        {"aGVs", "hel"},
        {"+/+/", "\xfb\xff\xbf"},
        {"aGk", std::nullopt},      // not a multiple of four
        {"aG k=", std::nullopt},    // a blank inside
        {"aGk=\n", std::nullopt},   // nothing is skipped
        {"-_-_", std::nullopt},     // the URL alphabet isn't this one
        {"a===", std::nullopt},     // too much padding
        {"aG=k", std::nullopt},     // padding inside
        {"aGl=", std::nullopt},     // bits after the last byte
        {"aGk=aGk=", std::nullopt}, // padding before the end
    };
    for (const auto& c : cases) {
        const auto decoded = fromBase64(c.text);
        if (c.expected) {
            ASSERT_TRUE(decoded) << c.text;
            EXPECT_EQ(*decoded, bytesOf(*c.expected)) << c.text;
        } else {
            EXPECT_FALSE(decoded) << c.text;
        }
    }
}

// Lengths 0 through 99 cover every remainder mod 3, so padding of none, one and two characters is
// checked. Each byte added is length*37+250 cut to eight bits, so the values vary and wrap.
TEST(Protocol, Base64RoundTripsEveryLengthWithPaddingAndNoLineBreaks) {
    Bytes bytes;
    for (int length = 0; length < 100; ++length) {
        const std::string text = base64(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(text.find('\n'), std::string::npos);
        EXPECT_EQ(fromBase64(text), bytes) << length;
        bytes.push_back(static_cast<std::uint8_t>(length * 37 + 250));
    }
}

// Output is lower case only. Input takes either case but refuses an odd length, a non-hex digit, a
// leading blank and a sign.
TEST(Protocol, HexIsLowerCaseOutAndEitherCaseIn) {
    EXPECT_EQ(hex(Bytes{0x00, 0x0a, 0xff, 0x9d}), "000aff9d");
    EXPECT_EQ(hex(Bytes{}), "");
    const struct {
        std::string_view text;
        std::optional<Bytes> expected;
    } cases[] = {
        {"", Bytes{}},         {"00ff", Bytes{0x00, 0xff}}, {"ABcd", Bytes{0xab, 0xcd}},
        {"abc", std::nullopt}, // odd
        {"zz", std::nullopt},  {"0g", std::nullopt},        {" 0a", std::nullopt},
        {"+1", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fromHex(c.text), c.expected) << c.text;
    }
}
