#include "ToviCapture/Command.hpp"

#include <gtest/gtest.h>
#include <string>

using namespace tovi::capture;

namespace {

std::vector<Command> feed(CommandLines& lines, const std::string& bytes) {
    return lines.feed(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<Command> feedAll(std::initializer_list<std::string> reads) {
    CommandLines lines;
    std::vector<Command> all;
    for (const auto& read : reads) {
        const auto some = feed(lines, read);
        all.insert(all.end(), some.begin(), some.end());
    }
    return all;
}

} // namespace

TEST(Command, ParsesTheFourCommandsAndNothingElse) {
    struct Case {
        const char* line;
        std::optional<Command> command;
    };
    const Case cases[] = {
        {"keyframe", Command::keyframe()},
        {"clock", Command::clock()},
        {"bitrate 1", Command::bitrate(1)},
        {"bitrate 1000000000", Command::bitrate(1'000'000'000)},
        {"fps 240", Command::fps(240)},
        {"fps    30", Command::fps(30)},
        {"fps +30", Command::fps(30)},
        {"fps 30 now", std::nullopt},
        {"FPS 30", std::nullopt},
        {"fps 0", std::nullopt},
        {"fps 241", std::nullopt},
        {"fps -5", std::nullopt},
        {"fps 3x", std::nullopt},
        {"fps\t30", std::nullopt}, // only blanks separate words
        {"bitrate", std::nullopt},
        {"bitrate 1000000001", std::nullopt},
        {"bitrate 99999999999999999999999", std::nullopt},
        {"keyframe now", std::nullopt},
        {"clock 1", std::nullopt},
        {"", std::nullopt},
        {"keyframes", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Command::parse(c.line), c.command) << "[" << c.line << "]";
    }
}

TEST(CommandLines, CutsReadsIntoTrimmedLines) {
    struct Case {
        const char* name;
        std::initializer_list<std::string> reads;
        std::vector<Command> commands;
    };
    const Case cases[] = {
        {"one read, two lines", {"keyframe\nclock\n"}, {Command::keyframe(), Command::clock()}},
        {"a line across reads", {"fp", "s 1", "5\nbit", "rate 7\n"}, {Command::fps(15), Command::bitrate(7)}},
        {"carriage return before the line feed", {"keyframe\r\n"}, {Command::keyframe()}},
        {"blanks around and between", {"   fps    30  \n"}, {Command::fps(30)}},
        {"tabs and other white space at the ends", {"\t\vclock\f \n"}, {Command::clock()}},
        {"Unicode white space at the ends",
         {"\xC2\xA0keyframe\xE2\x80\x83\xE3\x80\x80\n"},
         {Command::keyframe()}},
        {"Unicode white space inside is no blank",
         {"fps\xC2\xA0"
          "30\n"},
         {}},
        {"invalid UTF-8 makes the line no command",
         {"fps 3\xFF\n", "\xC0\x80keyframe\n", "clock\n"},
         {Command::clock()}},
        {"no line feed yet", {"keyframe"}, {}},
        {"empty and unknown lines are skipped", {"\n\nhello\nfps 0\nkeyframe\n"}, {Command::keyframe()}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(feedAll(c.reads), c.commands) << c.name;
    }
}

TEST(CommandLines, DropsTheStartOfAnOverLongLineAndReadsOn) {
    // 5,000 bytes without a line feed are dropped after the read that took them over 4,096; the rest of that
    // line, up to its line feed, is an empty line of its own, and the next line is read.
    CommandLines lines;
    EXPECT_TRUE(feed(lines, std::string(5000, 'x')).empty());
    EXPECT_TRUE(feed(lines, "\n").empty());
    EXPECT_EQ(feed(lines, "clock\n"), std::vector<Command>{Command::clock()});

    // Exactly 4,096 waiting bytes are kept: "keyframe" padded with blanks to that size is still read.
    CommandLines edge;
    const std::string padded = std::string(4096 - 8, ' ') + "keyframe";
    EXPECT_TRUE(feed(edge, padded).empty());
    EXPECT_EQ(feed(edge, "\n"), std::vector<Command>{Command::keyframe()});

    // The limit is for bytes still waiting after a read: a longer line that comes whole is parsed.
    CommandLines whole;
    EXPECT_EQ(feed(whole, std::string(6000, ' ') + "fps 5\n"), std::vector<Command>{Command::fps(5)});

    // Bytes over the limit in pieces: the piece that crosses it empties the buffer, the tail is read later.
    CommandLines pieces;
    EXPECT_TRUE(feed(pieces, std::string(4000, ' ')).empty());
    EXPECT_TRUE(feed(pieces, std::string(200, ' ') + "fps").empty()); // over the limit: dropped
    EXPECT_TRUE(feed(pieces, " 7\n").empty());                        // " 7" alone is no command
    EXPECT_EQ(feed(pieces, "fps 7\n"), std::vector<Command>{Command::fps(7)});
}
