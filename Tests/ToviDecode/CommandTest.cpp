/*
 * Checks Command::parse, which turns the words after the program name into a Command of kind
 * mirror, selfTest or version, or throws ArgumentError whose text names the first mistake. failure
 * runs one parse and returns either that text or "parsed", so valid and invalid inputs compare in
 * one table. mirror puts the subcommand word in front of a list of options. The tests cover
 * options in any order, every error message, left-to-right precedence between mistakes, and the
 * check that the output size fits the slots the input size allows.
 */
#include "ToviDecode/Command.hpp"

#include <gtest/gtest.h>

using tovi::decode::ArgumentError;
using tovi::decode::Command;
using tovi::decode::MirrorArguments;

namespace {

// Expected whenever the first word is missing or is not one of the three commands, including a
// wrong letter case and --help.
const std::string usage = "usage: ToviDecode mirror --frames <file> --width <W> --height <H> --out-width <w> "
                          "--out-height <h> | selftest | --version";

// Any exception other than ArgumentError escapes and fails the calling test instead of becoming a
// message.
std::string failure(std::vector<std::string> arguments) {
    try {
        Command::parse(arguments);
    } catch (const ArgumentError& error) {
        return error.what();
    }
    return "parsed";
}

std::vector<std::string> mirror(std::vector<std::string> options) {
    options.insert(options.begin(), "mirror");
    return options;
}

// A complete, valid option set: 1920 × 1080 input shown at 1280 × 720, which the last test expects
// to parse.
const std::vector<std::string> all = {"--frames", "/tmp/f",      "--width", "1920",         "--height",
                                      "1080",     "--out-width", "1280",    "--out-height", "720"};

} // namespace

TEST(Command, ParsesTheThreeCommands) {
    // The options come in shuffled order and the width is given as "+1920", which must still parse
    // to 1920.
    const Command parsed = Command::parse(mirror({"--out-height", "720", "--frames", "/tmp/f", "--width",
                                                  "+1920", "--out-width", "1280", "--height", "1080"}));
    EXPECT_EQ(parsed.kind, Command::Kind::mirror);
    EXPECT_EQ(parsed.mirror, (MirrorArguments{"/tmp/f", 1920, 1080, 1280, 720}));
    EXPECT_EQ(Command::parse(std::vector<std::string>{"selftest"}).kind, Command::Kind::selfTest);
    EXPECT_EQ(Command::parse(std::vector<std::string>{"--version"}).kind, Command::Kind::version);
}

TEST(Command, ExplainsEveryMistake) {
    // The spaced multiplication sign that the size messages print between width and height.
    const std::string times = " \u00D7 ";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, usage},
        {{"Mirror"}, usage},
        {{"--help"}, usage},
        {{"selftest", "now"}, "selftest takes no arguments"},
        {{"--version", "--version"}, "--version takes no arguments"},
        {mirror({"--width", "1920", "--width", "1920"}), "--width is given twice"},
        {mirror({"--frames"}), "--frames needs a value"},
        {mirror({"--frames", ""}), "--frames needs a file"},
        {mirror({"--width"}), "--width needs a value"},
        {mirror({"--width", "0"}), "--width 0 is not a number from 1 to 16384"},
        {mirror({"--height", "16385"}), "--height 16385 is not a number from 1 to 16384"},
        {mirror({"--out-width", "12a"}), "--out-width 12a is not a number from 1 to 16384"},
        {mirror({"--out-width", "-5"}), "--out-width -5 is not a number from 1 to 16384"},
        {mirror({"--out-width", "99999999999999999999"}),
         "--out-width 99999999999999999999 is not a number from 1 to 16384"},
        {mirror({"--out-width", " 5"}), "--out-width  5 is not a number from 1 to 16384"},
        {mirror({"--out-width", "+"}), "--out-width + is not a number from 1 to 16384"},
        {mirror({"--size", "5"}), "unknown argument --size"},
        // Values never count as words seen: a file named like an option is no repetition.
        {mirror({"--frames", "--width", "--width", "x"}), "--width x is not a number from 1 to 16384"},
        // Left to right: the first mistake wins.
        {mirror({"--width", "0", "--bogus"}), "--width 0 is not a number from 1 to 16384"},
        {mirror({"--bogus", "--width", "0"}), "unknown argument --bogus"},
        {mirror({}), "--frames is missing"},
        {mirror({"--frames", "f", "--width", "1", "--height", "1", "--out-width", "1"}),
         "--out-height is missing"},
        {mirror({"--out-height", "1", "--out-width", "1", "--height", "1", "--frames", "f"}),
         "--width is missing"},
        {mirror({"--frames", "f", "--width", "3840", "--height", "2160", "--out-width", "2561",
                 "--out-height", "10"}),
         "pictures of 2561" + times + "10 don't fit the file's slots of 2560" + times + "1440"},
        {mirror({"--frames", "f", "--width", "1440", "--height", "3120", "--out-width", "1181",
                 "--out-height", "10"}),
         "pictures of 1181" + times + "10 don't fit the file's slots of 1180" + times + "2560"},
    };
    for (const auto& [arguments, message] : cases) {
        EXPECT_EQ(failure(arguments), message);
    }
}

// The boundary of the fit check: 1180 wide is accepted for a 1440 × 3120 input, while 1181 was
// rejected in the previous test against slots of 1180 × 2560.
TEST(Command, TheLargestOutputThatFitsTheSlotsIsAccepted) {
    const Command parsed = Command::parse(mirror({"--frames", "f", "--width", "1440", "--height", "3120",
                                                  "--out-width", "1180", "--out-height", "2560"}));
    EXPECT_EQ(parsed.mirror.outWidth, 1180);
    EXPECT_EQ(failure(mirror(all)), "parsed");
}
