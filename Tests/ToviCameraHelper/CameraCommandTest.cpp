/*
 * Tests CameraCommand::parse. Command words map to a Kind, and feed and feed-h264 read their
 * integer sizes and rotation. Each mistake raises UsageError, whose text is the matching usage
 * line, with the size limits added when a side or the pixel count is too large.
 */
#include "ToviCameraHelper/CameraCommand.hpp"

#include <gtest/gtest.h>

using tovi::camera::CameraCommand;
using tovi::camera::UsageError;
using Kind = CameraCommand::Kind;

namespace {

const std::string usage(CameraCommand::usage);
const std::string feedUsage = "usage: feed <width> <height>";
const std::string feedH264Usage = "usage: feed-h264 <width> <height> <rotation: 0, 90, 180 or 270>";
// Added after the feed usage line only when the sizes, not the word count, are at fault.
const std::string limits = " (at most 16384 on a side and 44739242 pixels in all)";

// Returns the UsageError text, or "parsed" when parse accepts, so an unexpected acceptance fails
// the comparison instead of throwing.
std::string refusal(const std::vector<std::string>& arguments) {
    try {
        CameraCommand::parse(arguments);
    } catch (const UsageError& error) {
        return error.what();
    }
    return "parsed";
}

} // namespace

TEST(CameraCommand, ReadsEveryCommand) {
    // 8192 × 5461 = 44,736,512 pixels is within 44,739,242. Rotations become quarter turns modulo
    // four, so 90 and 450 give 1, and -90 and +270 give 3. Extra words after status are ignored.
    const std::pair<std::vector<std::string>, CameraCommand> cases[] = {
        {{"status"}, {Kind::status}},
        {{"status", "now", "please"}, {Kind::status}},
        {{"install", "x"}, {Kind::install}},
        {{"watch", "1"}, {Kind::watch}},
        {{"probe", "5"}, {Kind::probe}},
        {{"feed", "640", "480"}, {Kind::feed, 640, 480}},
        // Words that are no integers are skipped, numbers out of the 64-bit range too.
        {{"feed", "640", "x", "480"}, {Kind::feed, 640, 480}},
        {{"feed", "+640", "99999999999999999999", "480"}, {Kind::feed, 640, 480}},
        {{"feed", "16384", "1"}, {Kind::feed, 16'384, 1}},
        // The largest pictures whose three frames fit the extension's 512 MiB pool.
        {{"feed", "8192", "5461"}, {Kind::feed, 8192, 5461}},
        {{"feed-h264", "5461", "8192", "0"}, {Kind::feedH264, 5461, 8192, 0}},
        {{"feed-h264", "7680", "4320", "90"}, {Kind::feedH264, 7680, 4320, 1}},
        {{"feed-h264", "1280", "720", "0"}, {Kind::feedH264, 1280, 720, 0}},
        {{"feed-h264", "1280", "720", "-90"}, {Kind::feedH264, 1280, 720, 3}},
        {{"feed-h264", "1280", "720", "450"}, {Kind::feedH264, 1280, 720, 1}},
        {{"feed-h264", "720", "1280", "+270"}, {Kind::feedH264, 720, 1280, 3}},
    };
    for (const auto& [arguments, expected] : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        EXPECT_EQ(CameraCommand::parse(arguments), expected);
    }
}

TEST(CameraCommand, AnswersEachMistakeWithItsUsageLine) {
    // Command words are case-sensitive. A zero or negative side gets the plain usage line, while
    // an oversized one gets the limits too: 8192 × 5462 = 44,744,704 pixels is over. An
    // out-of-range rotation is skipped like any non-integer, which leaves feed-h264 one number
    // short.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, usage},
        {{"Status"}, usage},
        {{"--help"}, usage},
        {{""}, usage},
        {{"feed"}, feedUsage},
        {{"feed", "640"}, feedUsage},
        {{"feed", "640", "480", "720"}, feedUsage},
        {{"feed", "0", "480"}, feedUsage},
        {{"feed", "-640", "480"}, feedUsage},
        // Sides beyond 16,384 fit no picture of ours, and more pixels no frame pool the extension takes.
        {{"feed", "16385", "480"}, feedUsage + limits},
        {{"feed", "640", "9223372036854775807"}, feedUsage + limits},
        {{"feed", "8192", "8192"}, feedUsage + limits},
        {{"feed", "8192", "5462"}, feedUsage + limits},
        {{"feed-h264", "16384", "16384", "0"}, feedH264Usage + limits},
        {{"feed", "6 40", "480"}, feedUsage},
        {{"feed-h264", "1280", "720"}, feedH264Usage},
        {{"feed-h264", "1280", "720", "90", "x"}, feedH264Usage},
        {{"feed-h264", "1280", "720", "45"}, feedH264Usage},
        {{"feed-h264", "1280", "x", "90"}, feedH264Usage},
        {{"feed-h264", "0", "720", "90"}, feedH264Usage},
        {{"feed-h264", "1280", "16385", "90"}, feedH264Usage + limits},
        {{"feed-h264", "1280", "720", "99999999999999999999"}, feedH264Usage},
    };
    for (const auto& [arguments, expected] : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        EXPECT_EQ(refusal(arguments), expected);
    }
}
