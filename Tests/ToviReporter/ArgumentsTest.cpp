/*
 * Checks how the reporter reads its command line: argument answers the word after the first exact
 * occurrence of an option, or nothing when that word is missing or empty, and serviceOptions gives
 * up unless a usable app id and sender are both there, then fills in or leaves unset the rest.
 */
#include "ToviReporter/Arguments.hpp"

#include <gtest/gtest.h>

using tovi::reporter::argument;
using tovi::reporter::serviceOptions;

// A word must equal the option, case included, so "--APP-ID" and "--app-id=A" give nothing.
TEST(Arguments, AnOptionIsTheWordAfterItsFirstOccurrenceWhenThereIsOneAndItIsNotEmpty) {
    struct Case {
        std::vector<std::string> arguments;
        std::optional<std::string> value;
    };
    const std::vector<Case> cases = {
        {{"reporter", "--app-id", "A"}, "A"},
        {{"reporter", "--app-id", "A", "--app-id", "B"}, "A"},
        {{"reporter", "--app-id", "", "--app-id", "B"}, std::nullopt}, // only the first counts
        {{"reporter", "--app-id"}, std::nullopt},
        {{"reporter", "--app-id=A"}, std::nullopt},
        {{"reporter", "--APP-ID", "A"}, std::nullopt},
        {{"reporter", "--sender", "--app-id"}, std::nullopt},
        {{"reporter", "--app-id", "--sender"}, "--sender"}, // whatever the next word is
        {{"--app-id", "A"}, "A"},                           // the program path takes part too
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(argument(c.arguments, "--app-id"), c.value) << ::testing::PrintToString(c.arguments);
    }
}

TEST(Arguments, TheServiceNeedsAnAppIdAndASender) {
    // Each set lacks a usable app id or sender: absent, empty, in the joined form, or an option
    // with no word after it.
    const std::vector<std::vector<std::string>> missing = {
        {"reporter"},
        {"reporter", "--app-id", "A"},
        {"reporter", "--sender", "S"},
        {"reporter", "--app-id", "", "--sender", "S"},
        {"reporter", "--app-id", "A", "--sender", ""},
        {"reporter", "--app-id=A", "--sender", "S"},
        {"reporter", "--sender", "S", "--app-id"},
    };
    for (const auto& arguments : missing) {
        EXPECT_EQ(serviceOptions(arguments), std::nullopt) << ::testing::PrintToString(arguments);
    }

    // An unknown option is skipped without failing the rest.
    const std::vector<std::string> all = {"reporter",   "--api-key", "K",          "--app-id",  "A",
                                          "--sender",   "S",         "--project",  "P",         "--endpoint",
                                          "http://h/c", "--spool",   "/spool/dir", "--unknown", "x"};
    const auto options = serviceOptions(all);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->appId, "A");
    EXPECT_EQ(options->sender, "S");
    EXPECT_EQ(options->apiKey, "K");
    EXPECT_EQ(options->project, "P");
    // Not among the words: serviceOptions supplies the bundle id itself.
    EXPECT_EQ(options->bundleId, "now.zentorvik");
    EXPECT_EQ(options->endpoint, "http://h/c");
    EXPECT_EQ(options->spool, "/spool/dir");

    ::setenv("XDG_CACHE_HOME", "/cache", 1);
    const auto least = serviceOptions(std::vector<std::string>{"reporter", "--app-id", "A", "--sender", "S"});
    ASSERT_TRUE(least);
    EXPECT_EQ(least->apiKey, std::nullopt);
    EXPECT_EQ(least->project, std::nullopt);
    EXPECT_EQ(least->endpoint, std::nullopt);
    EXPECT_EQ(least->spool, "/cache/Tovi Reporter/reports");
}
