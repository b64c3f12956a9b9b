/*
 * Runs the built program as a child process with its runtime, data and configuration folders under
 * a temporary home, and checks standard output, error and exit status per command. The fixture's
 * options set those three environment variables and create the runtime folder before every launch;
 * run feeds text to standard input and waits, while tests that signal or read line by line start a
 * Subprocess themselves. With no extension listening the commands report it missing; the signal
 * test starts a scripted broker at the extension's socket path to play its part.
 */
#include "ScriptedBroker.hpp"
#include "Subprocess.hpp"
#include "TemporaryDirectory.hpp"
#include "TestStreams.hpp"
#include "ToviVideo/HelperRecord.hpp"
#include "ToviVideo/PictureSlots.hpp"
#include "ToviVideo/PreviewFile.hpp"

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::ElementsAre;
using testing::HasSubstr;
using tovi::testing::linesOf;
using tovi::testing::Subprocess;
using tovi::testing::TemporaryDirectory;

namespace {

// "Tovi Camera" in a user session of its own without a camera extension: its own runtime, data and
// configuration folders (the session bus, when there is one, is the test's).
class CameraProgram : public ::testing::Test {
protected:
    TemporaryDirectory home;

    // Creates only the runtime folder; the data and configuration folders are left for the program
    // to find absent.
    Subprocess::Options options(std::vector<std::string> arguments) {
        std::filesystem::create_directories(home / "runtime");
        Subprocess::Options made;
        made.arguments = std::move(arguments);
        made.environment = {{"XDG_RUNTIME_DIR", home / "runtime"},
                            {"XDG_DATA_HOME", home / "data"},
                            {"XDG_CONFIG_HOME", home / "config"}};
        return made;
    }
    Subprocess::Result run(std::vector<std::string> arguments, const std::string& input = {}) {
        return Subprocess::run(tovi::testing::programPath("Tovi Camera"), options(std::move(arguments)),
                               input);
    }
};

} // namespace

// A usage error prints exactly one line on standard error, nothing on standard output, and exits
// with 2.
TEST_F(CameraProgram, AUsageErrorEndsWithItsLineAndStatusTwo) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{},
         "usage: status | install | feed <width> <height> | feed-h264 <width> <height> <rotation> | watch | "
         "probe"},
        {{"feed", "640", "480", "720"}, "usage: feed <width> <height>"},
        {{"feed-h264", "1280", "720", "45"},
         "usage: feed-h264 <width> <height> <rotation: 0, 90, 180 or 270>"},
        // Three pictures of this size would not fit a frame pool the extension takes: refused at once,
        // instead of a feed that feeds nothing.
        {{"feed-h264", "8192", "8192", "0"},
         "usage: feed-h264 <width> <height> <rotation: 0, 90, 180 or 270> "
         "(at most 16384 on a side and 44739242 pixels in all)"},
    };
    for (const auto& [arguments, line] : cases) {
        const auto result = run(arguments);
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.error, line + "\n");
        EXPECT_EQ(result.output, "");
    }
}

// Only status succeeds without the extension, answering "missing" with 0; feed and probe fail with
// 1.
TEST_F(CameraProgram, WithoutTheExtensionEachCommandSaysSo) {
    const auto status = run({"status"});
    EXPECT_EQ(status.output, "missing\n");
    EXPECT_EQ(status.status, 0);

    const auto feed = run({"feed", "4", "4"}, std::string(64, 'x'));
    EXPECT_EQ(feed.error, "Tovi Camera feed: Tovi Camera isn't installed or allowed\n");
    EXPECT_EQ(feed.status, 1);

    const auto probe = run({"probe"});
    EXPECT_EQ(probe.output, "probe failed: Tovi Camera isn't installed or allowed\n");
    EXPECT_EQ(probe.status, 1);

    // The watch says "idle" and ends with its input.
    Subprocess watch(tovi::testing::programPath("Tovi Camera"), options({"watch"}));
    EXPECT_EQ(watch.readOutputLine(), "idle");
    // Its input is read on the main thread's loop: no other thread goes by the program's name.
    const auto names = watch.threadNames();
    // Exactly one thread carries the program's name, the main one.
    EXPECT_EQ(std::count(names.begin(), names.end(), "Tovi Camera"), 1) << ::testing::PrintToString(names);
    watch.closeStandardInput();
    EXPECT_EQ(watch.wait(), 0);
}

// A copy outside its usual folder finds no bundled extension and answers "failed -2" with status
// 1.
TEST_F(CameraProgram, ACopyOfTheProgramWithoutItsExtensionCannotInstall) {
    const auto copy = home / "elsewhere" / "Tovi Camera";
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(tovi::testing::programPath("Tovi Camera"), copy);
    const auto result = Subprocess::run(copy, options({"install"}));
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.output, "failed -2\n");
    EXPECT_THAT(result.error,
                HasSubstr("Tovi Camera: The extension now.zentorvik.camera.extension isn't bundled at"));
}

// Empty HOME and XDG_DATA_HOME with a relative XDG_CONFIG_HOME leave no usable home, so both
// commands exit 1 with their own failure word.
TEST_F(CameraProgram, WithoutAHomeFolderInstallAndStatusRefuse) {
    for (const auto& [command, answer] :
         {std::pair{"install", "failed 1\n"}, std::pair{"status", "missing\n"}}) {
        auto made = options({command});
        made.environment["HOME"] = "";
        made.environment["XDG_DATA_HOME"] = "";
        made.environment["XDG_CONFIG_HOME"] = "relative";
        const auto result = Subprocess::run(tovi::testing::programPath("Tovi Camera"), made);
        EXPECT_EQ(result.status, 1) << command;
        EXPECT_EQ(result.output, answer) << command;
        EXPECT_THAT(result.error, HasSubstr("Tovi Camera: HOME is not set to an absolute path")) << command;
    }
}

TEST_F(CameraProgram, FeedH264DecodesAndPreviewsWithoutTheCamera) {
    tovi::testing::ClipRequest clip;
    clip.width = 64;
    clip.height = 48;
    clip.frames = 5;
    const auto units = tovi::testing::encodeClip(clip);
    const std::string file = home / "preview";
    std::ofstream(file).close();
    // The preview file must already have the size PictureSlots gives for 32 x 32 before the
    // previewOn record naming it is read.
    std::filesystem::resize_file(file,
                                 static_cast<std::uintmax_t>(tovi::video::PictureSlots::fileBytes(32, 32)));
    // The previewOn record comes before the video records, so preview is on for the first decoded
    // picture.
    tovi::video::Bytes input = tovi::testing::record(tovi::video::HelperRecord::previewOn,
                                                     tovi::video::PreviewFile{file, {32, 32}}.payload());
    const auto video = tovi::testing::videoRecords(units);
    input.insert(input.end(), video.begin(), video.end());
    const auto result = run({"feed-h264", "64", "48", "90"}, std::string(input.begin(), input.end()));
    EXPECT_EQ(result.status, 0);
    const auto lines = linesOf(result.output);
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[0], "READY");
    // One "D" line per decoded frame: five frames give five.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "D"), 5);
    // The first picture is previewed; the others follow faster than 15 a second.
    EXPECT_EQ(lines[2], "F 1 1 32 32");
    EXPECT_THAT(
        result.error,
        HasSubstr(
            "Tovi Camera feed: Tovi Camera's input isn't there yet; decoding, and looking for it every 2 s"));
}

// SIGTERM and SIGINT end a feed as the end of its input does: its sink is stopped before the connection to
// the extension ends, the last summary is said, and the status is 0.
TEST_F(CameraProgram, ASignalStopsTheFeedsSinkAndEndsItWithStatusZero) {
    // The broker listens where the program looks for the extension's socket under the runtime
    // folder.
    std::filesystem::create_directories(home / "runtime" / "tovi-camera");
    tovi::testing::ScriptedBroker extension(home / "runtime" / "tovi-camera" / "camera.sock");
    tovi::testing::ClipRequest clip;
    clip.width = 64;
    clip.height = 48;
    clip.frames = 1;
    const auto records = tovi::testing::videoRecords(tovi::testing::encodeClip(clip));
    struct Case {
        std::vector<std::string> arguments;
        std::string input;
        int signal;
    };
    const Case cases[] = {
        {{"feed", "4", "4"}, std::string(4 * 4 * 4, '\x20'), SIGTERM},
        {{"feed-h264", "64", "48", "0"}, std::string(records.begin(), records.end()), SIGINT},
    };
    // The broker lives across both cases, so its counts are cumulative: one fed picture after the
    // first case and two after the second.
    std::size_t fed = 0;
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.arguments.front());
        Subprocess feed(tovi::testing::programPath("Tovi Camera"), options(entry.arguments));
        feed.write(entry.input);
        ++fed;
        ASSERT_EQ(extension.fedPictures(fed).size(), fed);
        feed.signal(entry.signal);
        EXPECT_EQ(feed.wait(), 0);
        const auto heard = extension.heardUntilEnd(static_cast<int>(fed));
        ASSERT_GE(heard.size(), 2u);
        // The sink must be stopped before the connection ends: "stopSink" then "end" are the last
        // two things heard.
        EXPECT_THAT(std::vector(heard.end() - 2, heard.end()), ElementsAre("stopSink", "end"));
        // The signal may come before the extension's word that it took the picture.
        EXPECT_THAT(
            feed.readAllError(),
            testing::ContainsRegex("Tovi Camera feed: sent 1, taken [01], dropped 0 \\(queue full\\)"));
    }
}
