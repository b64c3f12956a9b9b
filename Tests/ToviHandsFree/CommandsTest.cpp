#include "HandsFreeFakes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tovi::handsfree {
namespace {

using fakes::Harness;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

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
           "frobnicate now", "bluetooth-list\u200b", "bogus\tword"});
    EXPECT_THAT(h.takeLines(), ElementsAre("allowed bluetooth yes", "allowed microphone yes"));
    EXPECT_THAT(h.takeNotes(),
                ElementsAre("Unknown command: ", "Unknown command: ", "Unknown command: Check x",
                            "Unknown command: frobnicate now", "Unknown command: bluetooth-list\u200b",
                            "Unknown command: bogus\tword"));
    EXPECT_THAT(h.devices.calls, IsEmpty()); // "allow-bluetooth" was decided already: no list follows
}

// A Wi-Fi join meant for the other program carries a password after its command: the note stops at "join".
TEST(CommandsTest, AJoinLineIsNotedWithoutItsArguments) {
    Harness h;
    h.run({"join j1 SG9tZQ== Y29ycmVjdCBob3JzZQ==", "join\tj1\tSG9tZQ==\tY29ycmVjdCBob3JzZQ=="});
    EXPECT_THAT(h.takeLines(), IsEmpty());
    EXPECT_THAT(h.takeNotes(), ElementsAre("Unknown command: join", "Unknown command: join"));
}

// An address that can't be echoed whole (not UTF-8 text, a NUL, a line end of any kind, or the rest of a line
// too long to keep) is answered without it, and no device is asked.
TEST(CommandsTest, AnAddressThatCantBeEchoedIsAnsweredWithoutIt) {
    Harness h;
    h.devices.list = {PairedList::Status::on, {{"AA:BB:CC:DD:EE:01", "Buds", 0x240404, false, false, {}}}};
    for (const std::string& address :
         std::vector<std::string>{"AA:BB:CC:DD:EE:0\xff", std::string("AA:BB:CC:DD:EE:01\0", 18),
                                  "AA:BB\rCC:DD:EE:01", "AA:BB:CC:DD:EE:01\n", "AA:BB\vCC", "AA:BB\fCC",
                                  "AA:BB\u0085CC", "AA:BB\u2028CC", "AA:BB\u2029CC"}) {
        h.run({"bluetooth-connect " + address, "bluetooth-disconnect " + address});
        EXPECT_THAT(h.takeLines(), ElementsAre("bluetooth-result  no", "bluetooth-result  no")) << address;
    }
    h.commands.runCut("bluetooth-connect AA:BB:CC:DD:EE:01 xxxx");
    h.commands.runCut("bluetooth-disconnect AA:BB:CC:DD:EE:01 xxxx");
    h.executor.runReady();
    EXPECT_THAT(h.takeLines(), ElementsAre("bluetooth-result  no", "bluetooth-result  no"));
    EXPECT_THAT(h.takeNotes(), IsEmpty());
    EXPECT_THAT(h.devices.calls, IsEmpty());
}

const std::string pixel = "00:1A:7D:DA:71:13";
const std::string pixelList = R"(bluetooth {"devices":[{"address":"00:1A:7D:DA:71:13","connected":false,)"
                              R"("kind":"other","name":"Pixel"}],"status":"on"})";

// Bluetooth's answers held back until the test lets them go.
class HeldAnswersTest : public ::testing::Test {
protected:
    HeldAnswersTest() {
        h.devices.list = {PairedList::Status::on, {{pixel, "Pixel", 0x5a020c, false, true, {}}}};
        h.devices.deferred = true;
        h.role.deferred = true;
    }
    void releaseNewestFirst() {
        for (int round = 0; round < 4; ++round) {
            h.devices.release(true);
            h.role.release();
            h.executor.runReady();
        }
    }
    Harness h;
};

// The lines answered at once keep their commands' order whichever of bluetoothd's answers comes first; the
// outcomes that come later (a connection's result) come behind them.
TEST_F(HeldAnswersTest, LinesAnsweredAtOnceKeepTheOrderOfTheirCommands) {
    h.run({"check Pixel", "allow-microphone", "bluetooth-connect " + pixel, "bluetooth-list",
           "allow-bluetooth", "bluetooth-disconnect " + pixel, "connect Nobody",
           "bluetooth-disconnect 11:22:33:44:55:66"});
    EXPECT_THAT(h.takeLines(), IsEmpty());
    releaseNewestFirst();
    EXPECT_THAT(h.takeLines(),
                ElementsAre("check supported=yes bluetooth=allowed microphone=allowed paired=yes",
                            "allowed microphone yes", pixelList, "allowed bluetooth yes",
                            "bluetooth-result " + pixel + " yes", "failed not-paired",
                            "bluetooth-result 11:22:33:44:55:66 no", "bluetooth-result " + pixel + " yes",
                            pixelList));
    EXPECT_EQ(h.held, 0u);
}

// The end of input waits for the lines answered at once, not for outcomes still to come: a connection that
// bluetoothd never answers holds nothing up.
TEST_F(HeldAnswersTest, EndOfInputWaitsForTheLinesAnsweredAtOnceOnly) {
    h.devices.changesHang = true;
    bool ended = false;
    h.run({"bluetooth-connect " + pixel, "check Pixel", "connect Pixel", "bluetooth-list"});
    h.commands.endOfInput([&] { ended = true; });
    h.executor.runReady();
    EXPECT_FALSE(ended);
    releaseNewestFirst();
    EXPECT_TRUE(ended);
    EXPECT_THAT(
        h.takeLines(),
        ElementsAre("check supported=yes bluetooth=allowed microphone=allowed paired=yes", pixelList));
    ASSERT_EQ(h.role.devices.size(), 1u); // the connection being made is dropped
    EXPECT_THAT(h.role.devices[0]->calls, ElementsAre("connect", "disconnect", "dropped"));

    h.devices.connectionChanged(); // after the end: no line
    releaseNewestFirst();
    EXPECT_THAT(h.takeLines(), IsEmpty());
}

// Answers that have not come after the limit are given as Bluetooth being off, in their commands' order.
TEST_F(HeldAnswersTest, EndOfInputGivesUpOnBluetoothAfterTheLimit) {
    bool ended = false;
    h.run({"bluetooth-list", "check Pixel", "allow-microphone", "bluetooth-disconnect " + pixel,
           "allow-bluetooth", "connect Pixel", "frobnicate"});
    h.commands.endOfInput([&] { ended = true; });
    h.executor.advance(Commands::endOfInputLimit - 1ms);
    EXPECT_FALSE(ended);
    EXPECT_THAT(h.takeLines(), IsEmpty());
    h.executor.advance(1ms);
    EXPECT_TRUE(ended);
    EXPECT_THAT(h.takeLines(),
                ElementsAre(R"(bluetooth {"devices":[],"status":"off"})",
                            "check supported=no bluetooth=allowed microphone=allowed paired=no",
                            "allowed microphone yes", "bluetooth-result " + pixel + " no",
                            "allowed bluetooth yes"));
    EXPECT_EQ(h.held, 0u); // the lines given up on, too, were counted until they were said
    EXPECT_THAT(h.takeNotes(), ElementsAre("Unknown command: frobnicate"));
    releaseNewestFirst(); // too late: nothing more
    EXPECT_THAT(h.takeLines(), IsEmpty());
    EXPECT_TRUE(h.role.devices.empty());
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
