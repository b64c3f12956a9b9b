#include "HandsFreeFakes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovi::handsfree {
namespace {

using fakes::Harness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(CommandLineTest, CutsAtTheFirstBlankAndKeepsTheRestWhole) {
    struct Case {
        std::string_view line, command, argument;
    };
    for (const auto& [line, command, argument] : std::vector<Case>{
             {"check My Phone", "check", "My Phone"},
             {"audio  mac", "audio", " mac"},
             {"connect Ana's  phone ", "connect", "Ana's  phone "},
             {"hangup", "hangup", ""},
             {"mute ", "mute", ""},
             {"", "", ""},
             {"connect\tPixel", "connect\tPixel", ""},
         }) {
        const auto cut = CommandLine::cut(line);
        EXPECT_EQ(cut.command, command) << line;
        EXPECT_EQ(cut.argument, argument) << line;
    }
}

TEST(CommandsTest, LinesAreTrimmedOfUnicodeSpaceAndUnknownOnesAreNoted) {
    Harness h;
    h.run({"\u3000allow-bluetooth\t", "\u00a0allow-microphone whatever\u2003", "", "  \t ", "Check x",
           "frobnicate now", "bluetooth-list\u200b"});
    EXPECT_THAT(h.takeLines(), ElementsAre("allowed bluetooth yes", "allowed microphone yes"));
    EXPECT_THAT(h.takeNotes(),
                ElementsAre("Unknown command: ", "Unknown command: ", "Unknown command: Check x",
                            "Unknown command: frobnicate now", "Unknown command: bluetooth-list\u200b"));
    EXPECT_THAT(h.devices.calls, IsEmpty()); // "allow-bluetooth" was decided already: no list follows
}

TEST(CommandsTest, EndOfInputAnswersEveryLineReadBeforeItFirst) {
    Harness h;
    h.devices.list = {PairedList::Status::on, {{"00:1A:7D:DA:71:13", "Pixel", 0x5a020c, false, true, {}}}};
    h.devices.deferred = true;
    h.role.deferred = true;
    bool ended = false;
    h.run({"check Pixel", "bluetooth-list", "bluetooth-connect 00:1A:7D:DA:71:13", "connect Pixel"});
    h.commands.endOfInput([&] { ended = true; });
    h.executor.runReady();
    EXPECT_FALSE(ended);

    // Answers come in rounds: the role, then the lists, then the connection attempt.
    for (int round = 0; round < 4 && !ended; ++round) {
        h.role.release();
        h.devices.release();
        h.executor.runReady();
    }
    EXPECT_TRUE(ended);
    // Each answer comes when its own questions are answered, so answers of different commands may cross.
    EXPECT_THAT(h.takeLines(),
                ::testing::UnorderedElementsAre(
                    "check supported=yes bluetooth=allowed microphone=allowed paired=yes",
                    "bluetooth {\"devices\":[{\"address\":\"00:1A:7D:DA:71:13\",\"connected\":false,"
                    "\"kind\":\"other\",\"name\":\"Pixel\"}],\"status\":\"on\"}",
                    "bluetooth-result 00:1A:7D:DA:71:13 yes",
                    "bluetooth {\"devices\":[{\"address\":\"00:1A:7D:DA:71:13\",\"connected\":false,"
                    "\"kind\":\"other\",\"name\":\"Pixel\"}],\"status\":\"on\"}"));
    // The connection that was being made is dropped at the end.
    ASSERT_EQ(h.role.devices.size(), 1u);
    EXPECT_THAT(h.role.devices[0]->calls, ElementsAre("connect", "disconnect", "dropped"));
}

TEST(CommandsTest, EndOfInputRightAfterDisconnectEndsAtOnce) {
    Harness h;
    bool ended = false;
    h.run({"disconnect"});
    h.commands.endOfInput([&] { ended = true; });
    h.executor.runReady();
    EXPECT_TRUE(ended);
    EXPECT_THAT(h.takeLines(), IsEmpty());
}

} // namespace
} // namespace tovi::handsfree
