// The whole program with the real camera extension under PipeWire, WirePlumber and the private session bus of
// scripts/services (start --pipewire), with gst-launch-1.0 pipewiresrc as the app. One test, in order: the
// camera is one per user, so the steps share it; ctest runs it alone among the camera's tests.
#include "PixelWords.hpp"
#include "Subprocess.hpp"
#include "TemporaryDirectory.hpp"
#include "TestStreams.hpp"
#include "ToviCameraCore/BrokerListener.hpp"
#include "ToviCameraCore/BrokerProtocol.hpp"
#include "ToviCameraCore/BrokerSocket.hpp"
#include "ToviVideo/HelperRecord.hpp"
#include "ToviVideo/PictureSlots.hpp"
#include "ToviVideo/PreviewFile.hpp"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <iostream>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sstream>
#include <thread>

using testing::HasSubstr;
using tovi::testing::Subprocess;
using tovi::testing::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

const std::string identifier = "now.zentorvik.camera.extension";

fs::path variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

Subprocess::Options quiet(std::vector<std::string> arguments) {
    Subprocess::Options options;
    options.arguments = std::move(arguments);
    options.pipeStandardInput = false;
    return options;
}

Subprocess::Result camera(std::vector<std::string> arguments, const std::string& input = {},
                          const fs::path& program = tovi::testing::programPath("Tovi Camera")) {
    Subprocess::Options options;
    options.arguments = std::move(arguments);
    return Subprocess::run(program, options, input);
}

// The process that owns the extension's bus name, if any.
std::optional<int> extensionProcess() {
    const auto result = Subprocess::run(
        "/usr/bin/dbus-send",
        quiet({"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
               "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:" + identifier}));
    const auto at = result.output.find("uint32 ");
    if (result.status != 0 || at == std::string::npos) {
        return std::nullopt;
    }
    return std::stoi(result.output.substr(at + 7));
}

int cameraNodes() {
    const auto dump = Subprocess::run("/usr/bin/pw-dump", quiet({}));
    const auto objects = nlohmann::json::parse(dump.output, nullptr, false);
    int count = 0;
    if (objects.is_array()) {
        for (const auto& object : objects) {
            const auto props = object.value("/info/props"_json_pointer, nlohmann::json::object());
            count += props.value("node.name", "") == "tovi-camera" ? 1 : 0;
        }
    }
    return count;
}

// An app reading the camera at 1280 × 720 into `sink`, `buffers` pictures (0: until stopped).
std::unique_ptr<Subprocess> app(int buffers, const std::string& sink) {
    std::vector<std::string> arguments = {"-q", "pipewiresrc", "target-object=tovi-camera"};
    if (buffers > 0) {
        arguments.push_back("num-buffers=" + std::to_string(buffers));
    }
    for (const char* part : {"!", "video/x-raw,width=1280,height=720", "!"}) {
        arguments.push_back(part);
    }
    std::istringstream words(sink);
    for (std::string word; words >> word;) {
        arguments.push_back(word);
    }
    return std::make_unique<Subprocess>("/usr/bin/gst-launch-1.0", quiet(arguments));
}

// The centre pixel (0xRRGGBB) of the newest whole 1280 × 720 picture that the app wrote into `folder`. The
// app deletes its oldest picture as it writes a new one, so one that goes between listing and reading is
// passed over for the next newest.
std::optional<std::uint32_t> newestCentre(const fs::path& folder) {
    constexpr std::uintmax_t picture = 1280 * 720 * 4;
    std::vector<fs::path> whole;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        if (entry.file_size(error) == picture) {
            whole.push_back(entry.path());
        }
    }
    std::sort(whole.begin(), whole.end(), std::greater<>());
    for (const auto& path : whole) {
        std::ifstream in(path, std::ios::binary);
        in.seekg((360 * 1280 + 640) * 4);
        unsigned char pixel[3] = {};
        if (in.read(reinterpret_cast<char*>(pixel), 3)) {
            return std::uint32_t(pixel[0]) | std::uint32_t(pixel[1]) << 8 | std::uint32_t(pixel[2]) << 16;
        }
    }
    return std::nullopt;
}

bool near(std::optional<std::uint32_t> colour, std::uint32_t expected) {
    return colour && tovi::testing::wordsNear(*colour, expected, 6, 3);
}

// Calls `feedOnce` until the app that writes into `pictures` shows `colour`, or ends. The answer is what was
// seen then: a later look may find the app rewriting a picture.
bool fedUntilShown(tovi::testing::Subprocess& reading, const fs::path& pictures, std::uint32_t colour,
                   const std::function<void()>& feedOnce) {
    while (!reading.hasEnded()) {
        if (near(newestCentre(pictures), colour)) {
            return true;
        }
        feedOnce();
    }
    return near(newestCentre(pictures), colour);
}

// Raw pictures of one colour, fed until the app has its pictures.
std::string solid(int width, int height, std::uint32_t colour) {
    std::string bytes(static_cast<std::size_t>(width) * height * 4, '\0');
    for (std::size_t at = 0; at < bytes.size(); at += 4) {
        bytes[at] = char(colour & 0xFF);
        bytes[at + 1] = char(colour >> 8 & 0xFF);
        bytes[at + 2] = char(colour >> 16 & 0xFF);
        bytes[at + 3] = char(0xFF);
    }
    return bytes;
}

class CameraEndToEnd : public ::testing::Test {
protected:
    TemporaryDirectory directory;

    void SetUp() override {
        if (!fs::exists(variable("XDG_RUNTIME_DIR") / "pipewire-0") || variable("XDG_DATA_HOME").empty()) {
            if (std::getenv("TOVI_REQUIRE_PIPEWIRE")) {
                FAIL() << "no PipeWire in XDG_RUNTIME_DIR; scripts/services start --pipewire";
            }
            GTEST_SKIP() << "no PipeWire here (scripts/services start --pipewire)";
        }
        ASSERT_TRUE(fs::exists(fs::path(TOVI_BIN_DIR) / "SystemExtensions" / identifier / "Info.json"));
    }

    void TearDown() override {
        if (const auto pid = extensionProcess()) {
            ::kill(*pid, SIGTERM);
            for (int tries = 0; tries < 200 && extensionProcess(); ++tries) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        fs::remove(variable("XDG_DATA_HOME") / "dbus-1/services" / (identifier + ".service"));
        fs::remove_all(variable("XDG_DATA_HOME") / "tovi-camera");
    }
};

} // namespace

TEST_F(CameraEndToEnd, InstallsFeedsProbesAndWatchesTheCamera) {
    // Install: ready, and a second install leaves the one extension and its one camera.
    const auto first = camera({"install"});
    ASSERT_EQ(first.output, "ready\n") << first.error;
    ASSERT_EQ(first.status, 0);
    const auto daemon = extensionProcess();
    ASSERT_TRUE(daemon);
    const auto second = camera({"install"});
    EXPECT_EQ(second.output, "ready\n") << second.error;
    EXPECT_EQ(extensionProcess(), daemon);
    EXPECT_EQ(cameraNodes(), 1);
    EXPECT_EQ(camera({"status"}).output, "ready\n");

    // Watch follows an app that opens the camera and goes.
    Subprocess::Options watchOptions;
    watchOptions.arguments = {"watch"};
    Subprocess watch(tovi::testing::programPath("Tovi Camera"), watchOptions);
    EXPECT_EQ(watch.readOutputLine(), "idle");
    // The app may pass through the camera's first format on its way to the one it asked for.
    const auto watchReaches = [&watch](const std::string& text) {
        for (int lines = 0; lines < 5; ++lines) {
            const auto line = watch.readOutputLine();
            if (!line || *line == text) {
                return line.has_value();
            }
        }
        return false;
    };
    {
        auto reading = app(0, "fakesink");
        EXPECT_TRUE(watchReaches("in-use 1280 720"));
        reading->signal(SIGTERM);
        reading->wait();
    }
    EXPECT_TRUE(watchReaches("idle"));
    watch.closeStandardInput();
    EXPECT_EQ(watch.wait(), 0);

    // Raw pictures reach an app.
    {
        const fs::path pictures = directory / "raw";
        fs::create_directories(pictures);
        auto reading = app(0, "multifilesink max-files=3 location=" + (pictures / "%06d.bgra").string());
        Subprocess::Options options;
        options.arguments = {"feed", "640", "360"};
        Subprocess feed(tovi::testing::programPath("Tovi Camera"), options);
        const std::string picture = solid(640, 360, 0x2080C0);
        EXPECT_TRUE(fedUntilShown(*reading, pictures, 0x2080C0, [&] { feed.write(picture); }));
        reading->signal(SIGTERM);
        reading->wait();
        feed.closeStandardInput();
        EXPECT_EQ(feed.wait(), 0);
        EXPECT_THAT(feed.readAllError(),
                    HasSubstr("Tovi Camera feed: started the camera's input at 640 \u00D7 360"));
    }

    // Decoded H.264, turned, reaches an app, and the preview is announced.
    {
        const fs::path pictures = directory / "h264";
        fs::create_directories(pictures);
        auto reading = app(0, "multifilesink max-files=3 location=" + (pictures / "%06d.bgra").string());
        tovi::testing::ClipRequest clip;
        clip.source = "color=c=0x33618C";
        clip.width = 360;
        clip.height = 640;
        clip.frames = 30;
        const auto units = tovi::testing::encodeClip(clip);
        const fs::path preview = directory / "preview";
        std::ofstream(preview).close();
        fs::resize_file(preview, static_cast<std::uintmax_t>(tovi::video::PictureSlots::fileBytes(320, 180)));
        Subprocess::Options options;
        options.arguments = {"feed-h264", "1280", "720", "90"};
        Subprocess feed(tovi::testing::programPath("Tovi Camera"), options);
        const auto on = tovi::testing::record(tovi::video::HelperRecord::previewOn,
                                              tovi::video::PreviewFile{preview, {320, 180}}.payload());
        feed.write(std::string(on.begin(), on.end()));
        EXPECT_EQ(feed.readOutputLine(), "READY");
        bool previewed = false;
        EXPECT_TRUE(fedUntilShown(*reading, pictures, 0x33618C, [&] {
            for (const auto& unit : units) {
                const auto records = tovi::testing::videoRecords({unit});
                feed.write(std::string(records.begin(), records.end()));
                auto line = feed.readOutputLine();
                while (line && *line != "D") {
                    previewed = previewed || line->starts_with("F ");
                    line = feed.readOutputLine();
                }
            }
        }));
        reading->signal(SIGTERM);
        reading->wait();
        feed.closeStandardInput();
        previewed = previewed || feed.readAllOutput().find("\nF ") != std::string::npos;
        EXPECT_EQ(feed.wait(), 0);
        EXPECT_TRUE(previewed);
    }

    // The probe sees its colour come out at the size the camera serves.
    const auto probe = camera({"probe"});
    EXPECT_EQ(probe.status, 0) << probe.error;
    EXPECT_THAT(probe.output, testing::AnyOf("probe ok 1920 1080\n", "probe ok 1280 720\n"));

    // Another program elsewhere is no feeder the camera admits: a copy of the helper with a byte more at its
    // end (a byte-identical copy passes the extension's check of the file's digest).
    const fs::path copy = directory / "elsewhere" / "Tovi Camera";
    fs::create_directories(copy.parent_path());
    fs::copy_file(tovi::testing::programPath("Tovi Camera"), copy);
    std::ofstream(copy, std::ios::app | std::ios::binary) << '\n';
    const auto refused = camera({"feed", "64", "64"}, std::string(64 * 64 * 4, '\0'), copy);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.error, "Tovi Camera feed: can't start the camera's input (-1)\n");
    const auto refusedProbe = camera({"probe"}, {}, copy);
    EXPECT_EQ(refusedProbe.output, "probe failed: can't feed the camera\n");
    EXPECT_EQ(refusedProbe.status, 2);
}

// Other clients of the same user hold every place of the extension's socket, each after one request: the feed
// still gets in, and an app gets its pictures.
TEST_F(CameraEndToEnd, TheFeedGetsInWhileOtherClientsHoldEveryPlace) {
    const auto installed = camera({"install"});
    ASSERT_EQ(installed.output, "ready\n") << installed.error;
    namespace broker = tovi::camera::broker;
    std::vector<tovi::process::UniqueFd> holders;
    for (int holder = 0; holder < 40; ++holder) {
        holders.push_back(broker::connectToBroker(variable("XDG_RUNTIME_DIR")));
        ASSERT_EQ(broker::sendPacket(holders.back().get(), broker::encode(broker::Describe{})), 0);
    }
    // Each has its answer, or its connection gave its place to a later one; the limit only keeps a broken
    // extension from hanging the test.
    const auto answered = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (std::size_t holder = 0; holder < holders.size(); ++holder) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            answered - std::chrono::steady_clock::now());
        pollfd readable{holders[holder].get(), POLLIN, 0};
        EXPECT_EQ(::poll(&readable, 1, int(std::max<std::int64_t>(left.count(), 0))), 1)
            << "holder " << holder;
    }

    const fs::path pictures = directory / "held";
    fs::create_directories(pictures);
    auto reading = app(0, "multifilesink max-files=3 location=" + (pictures / "%06d.bgra").string());
    const auto started = std::chrono::steady_clock::now();
    Subprocess::Options options;
    options.arguments = {"feed", "640", "360"};
    Subprocess feed(tovi::testing::programPath("Tovi Camera"), options);
    const std::string picture = solid(640, 360, 0x2080C0);
    // Fed until the app shows the picture; the limit only keeps a broken extension from hanging the test.
    bool seen = false;
    try {
        while (!(seen = near(newestCentre(pictures), 0x2080C0)) &&
               std::chrono::steady_clock::now() - started < std::chrono::minutes(2)) {
            feed.write(picture);
        }
    } catch (const std::runtime_error&) {
        // The feed ended; its standard error says why.
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(seen) << feed.readAllError();
    RecordProperty("fed_picture_shown_after_ms", int(took.count()));
    std::cout << "The app showed the fed picture " << took.count() << " ms after the feed started\n";
    reading->signal(SIGTERM);
    reading->wait();
    feed.closeStandardInput();
    EXPECT_EQ(feed.wait(), 0);
}

// The extension restarts under a running feed (an upgrade, or a crash and its service starting it again): the
// feed lets the old connection go, looks for the camera again and feeds the new one without being restarted.
TEST_F(CameraEndToEnd, TheFeedGoesOnAcrossARestartOfTheExtension) {
    const auto installed = camera({"install"});
    ASSERT_EQ(installed.output, "ready\n") << installed.error;
    const auto first = extensionProcess();
    ASSERT_TRUE(first);
    Subprocess::Options options;
    options.arguments = {"feed", "640", "360"};
    Subprocess feed(tovi::testing::programPath("Tovi Camera"), options);
    // Feeds one colour until an app shows it, or has read 300 pictures without it (a fed picture reaches the
    // app a few pictures after a look finds the camera; looks are 2 s, 60 pictures, apart).
    const auto shown = [&](std::uint32_t colour, const std::string& name) {
        const fs::path pictures = directory / name;
        fs::create_directories(pictures);
        auto reading = app(300, "multifilesink max-files=3 location=" + (pictures / "%06d.bgra").string());
        const std::string picture = solid(640, 360, colour);
        const bool seen = fedUntilShown(*reading, pictures, colour, [&] { feed.write(picture); });
        reading->signal(SIGTERM);
        reading->wait();
        return seen;
    };
    EXPECT_TRUE(shown(0x2080C0, "before"));

    ::kill(*first, SIGTERM);
    for (int tries = 0; tries < 200 && extensionProcess(); ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(extensionProcess());
    const auto started = Subprocess::run(
        "/usr/bin/dbus-send",
        quiet({"--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
               "org.freedesktop.DBus.StartServiceByName", "string:" + identifier, "uint32:0"}));
    ASSERT_EQ(started.status, 0) << started.error;
    for (int tries = 0; tries < 200 && cameraNodes() != 1; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(extensionProcess(), first);

    EXPECT_TRUE(shown(0xC08020, "after"));
    feed.closeStandardInput();
    EXPECT_EQ(feed.wait(), 0);
    const std::string error = feed.readAllError();
    const std::string startedLine = "Tovi Camera feed: started the camera's input at 640 \u00D7 360\n";
    const auto at = error.find(startedLine);
    ASSERT_NE(at, std::string::npos) << error;
    EXPECT_NE(error.find(startedLine, at + 1), std::string::npos) << error;
}
