/*
 * Tests Arguments::parse on lists of words. It checks the message ArgumentError carries for each
 * bad input, the values read from valid input, and how --selftest fills in the required options.
 * with() puts the five required options in front so each case tests only its own words. refusal()
 * turns a throw into its message and acceptance into "(accepted)".
 */
#include "ToviCapture/Arguments.hpp"

#include <gtest/gtest.h>

using namespace tovi::capture;

namespace {

// Turns string literals into the std::string list that parse takes.
std::vector<std::string> words(std::initializer_list<const char*> list) {
    return std::vector<std::string>(list.begin(), list.end());
}

// The required options with values that pass, to which a case adds its own words.
std::vector<std::string> with(std::initializer_list<const char*> extra, bool requiredFirst = true) {
    std::vector<std::string> all;
    if (requiredFirst) {
        all = words(
            {"--display", "69", "--width", "1280", "--height", "720", "--fps", "30", "--bitrate", "4000000"});
    }
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
}

std::string refusal(const std::vector<std::string>& arguments) {
    try {
        Arguments::parse(arguments);
    } catch (const ArgumentError& error) {
        return error.message();
    }
    // No expected message equals "(accepted)", so a wrongly accepted case fails with a readable
    // value.
    return "(accepted)";
}

} // namespace

// The cases show the order of checks. A problem met while reading the words wins: a repeat, a
// missing value, a bad value or an unknown word. Missing required options are reported only after
// that. Within each kind, the first word in the list wins.
TEST(Arguments, RefusesWithTheFirstProblemFound) {
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    const Case cases[] = {
        {{}, "--display is missing"},
        {words({"--fit", "--fit"}), "--fit is given twice"},
        {words({"--width"}), "--width needs a value"},
        {words({"--display", "0"}), "--display 0 is not a display id"},
        {words({"--display", "-3"}), "--display -3 is not a display id"},
        {words({"--display", "x"}), "--display x is not a display id"},
        {words({"--display", "4294967296"}), "--display 4294967296 is not a display id"},
        {words({"--display", " 7"}), "--display  7 is not a display id"},
        {with({"--width", "1"}, false), "--width 1 is not a number from 2 to 16384"},
        {with({"--height", "16385"}, false), "--height 16385 is not a number from 2 to 16384"},
        {with({"--fps", "0"}, false), "--fps 0 is not a number from 1 to 240"},
        {with({"--fps", "99999999999999999999"}, false),
         "--fps 99999999999999999999 is not a number from 1 to 240"},
        {with({"--bitrate", "1000000001"}, false),
         "--bitrate 1000000001 is not a number from 1 to 1000000000"},
        {with({"--bitrate", "1e6"}, false), "--bitrate 1e6 is not a number from 1 to 1000000000"},
        {with({"--codec", "h265"}), "--codec h265 is not h264 or hevc"},
        {with({"--codec", "H264"}), "--codec H264 is not h264 or hevc"},
        {with({"--cursor", "true"}), "--cursor true is not 0 or 1"},
        {with({"--keyframe-interval", "0"}), "--keyframe-interval 0 is not a number of seconds"},
        {with({"--keyframe-interval", "-1"}), "--keyframe-interval -1 is not a number of seconds"},
        {with({"--keyframe-interval", "3600.5"}), "--keyframe-interval 3600.5 is not a number of seconds"},
        {with({"--keyframe-interval", "nan"}), "--keyframe-interval nan is not a number of seconds"},
        {with({"--keyframe-interval", "inf"}), "--keyframe-interval inf is not a number of seconds"},
        {with({"--keyframe-interval", "2s"}), "--keyframe-interval 2s is not a number of seconds"},
        {with({"--out", "tcp://localhost:5000"}),
         "--out tcp://localhost:5000 is not stdout or tcp://127.0.0.1:<port>"},
        {with({"--out", "tcp://127.0.0.1:"}),
         "--out tcp://127.0.0.1: is not stdout or tcp://127.0.0.1:<port>"},
        {with({"--out", "tcp://127.0.0.1:0"}),
         "--out tcp://127.0.0.1:0 is not stdout or tcp://127.0.0.1:<port>"},
        {with({"--out", "tcp://127.0.0.1:65536"}),
         "--out tcp://127.0.0.1:65536 is not stdout or tcp://127.0.0.1:<port>"},
        {with({"--out", "STDOUT"}), "--out STDOUT is not stdout or tcp://127.0.0.1:<port>"},
        {with({"1280"}), "unknown argument 1280"},
        {with({"--Fit"}), "unknown argument --Fit"},
        {with({"--fit=1"}), "unknown argument --fit=1"},
        {words({"--display", "7", "--width", "640", "--height", "480", "--fps", "30"}),
         "--bitrate is missing"},
        {words({"--height", "480", "--fps", "30"}), "--display is missing"},
        {words({"--selftest", "--width", "640"}), "--height is missing"},
        // The first failure wins, even over a later repetition.
        {words({"--fps", "0", "--fps", "0"}), "--fps 0 is not a number from 1 to 240"},
        {words({"--nope", "--nope"}), "unknown argument --nope"},
    };
    // Each word is bracketed so blanks inside a word, as in " 7", show in a failure's trace.
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& word : c.arguments) {
            joined += "[" + word + "]";
        }
        EXPECT_EQ(refusal(c.arguments), c.message) << joined;
    }
}

// First only the required options, so every other field must equal its default; then every option
// with its extreme valid value, given in reverse order to show order doesn't matter.
TEST(Arguments, ReadsEveryOptionAndItsDefaults) {
    Arguments expected;
    expected.display = 69;
    expected.width = 1280;
    expected.height = 720;
    expected.fps = 30;
    expected.bitrate = 4'000'000;
    // Compares whole Arguments objects, so any field with an unexpected default fails too.
    EXPECT_EQ(Arguments::parse(with({})), expected);

    expected.display = 7;
    expected.width = 2;
    expected.height = 16384;
    expected.fit = true;
    expected.fps = 240;
    expected.bitrate = 1;
    expected.codec = Codec::hevc;
    expected.cursor = true;
    expected.keyframeInterval = 0.5;
    expected.out = Destination::tcp(65535);
    // A leading '+' is accepted on integers and the port; a leading blank, as in " 7", is refused
    // by the first test.
    EXPECT_EQ(Arguments::parse(words({"--out", "tcp://127.0.0.1:65535", "--keyframe-interval", "0.5",
                                      "--cursor", "1", "--codec", "hevc", "--bitrate", "1", "--fps", "+240",
                                      "--fit", "--height", "16384", "--width", "2", "--display", "+7"})),
              expected);

    struct Interval {
        const char* text;
        double seconds;
    };
    // Only the interval takes decimal and exponent forms: "1e1" is 10 seconds here, while
    // "--bitrate 1e6" is refused. A value of 3600 is accepted and 3600.5 is not.
    for (const auto& [text, seconds] : {Interval{"3600", 3600}, Interval{"1e1", 10}, Interval{"+2.5", 2.5},
                                        Interval{".25", 0.25}, Interval{"1E-3", 0.001}}) {
        EXPECT_EQ(Arguments::parse(with({"--keyframe-interval", text})).keyframeInterval, seconds) << text;
    }
    EXPECT_EQ(Arguments::parse(with({"--out", "stdout"})).out, Destination::standardOutput());
    EXPECT_EQ(Arguments::parse(with({"--out", "tcp://127.0.0.1:+80"})).out, Destination::tcp(80));
    EXPECT_FALSE(Arguments::parse(with({"--cursor", "0"})).cursor);
}

// --selftest alone needs no other option and reads display 0, 1280 × 720 with fit, 30 fps,
// 4,000,000 bits per second and h264.
TEST(Arguments, TheSelfTestFillsInWhatIsMissing) {
    const auto alone = Arguments::parse(words({"--selftest"}));
    EXPECT_TRUE(alone.selfTest);
    EXPECT_EQ(alone.display, 0u) << "the main display";
    EXPECT_EQ(alone.width, 1280);
    EXPECT_EQ(alone.height, 720);
    EXPECT_TRUE(alone.fit);
    EXPECT_EQ(alone.fps, 30);
    EXPECT_EQ(alone.bitrate, 4'000'000);
    EXPECT_EQ(alone.codec, Codec::h264);

    // Given values replace the filled-in ones; once a size is given, fit is false unless --fit is
    // passed.
    const auto given = Arguments::parse(words({"--selftest", "--width", "640", "--height", "480", "--fps",
                                               "10", "--bitrate", "300000", "--display", "9"}));
    EXPECT_EQ(given.width, 640);
    EXPECT_EQ(given.height, 480);
    EXPECT_FALSE(given.fit) << "with a size given, --fit decides";
    EXPECT_EQ(given.fps, 10);
    EXPECT_EQ(given.bitrate, 300'000);
    EXPECT_EQ(given.display, 9u);
}
