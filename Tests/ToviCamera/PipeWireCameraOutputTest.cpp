// The camera's source node on the PipeWire of scripts/services (start --pipewire), read by a PipeWire input
// stream as an app reads it. The node has a name of its own, so that it meets no other test's camera.
#include "Platform/Camera/PipeWireCameraOutput.hpp"

#include "Platform/Camera/PipeWireLoop.hpp"
#include "Platform/Media/PictureOperations.hpp"
#include "ToviCameraHelper/PipeWireSourceReader.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <ostream>
#include <thread>

namespace tovi::camera {
void PrintTo(CameraOutput::Delivery delivery, std::ostream* out) {
    constexpr const char* names[] = {"sent", "busy", "dropped"};
    *out << names[int(delivery)];
}
} // namespace tovi::camera

using namespace tovi::camera;
using tovi::cameraclient::PipeWireSourceReader;
using tovi::cameraclient::SeenPicture;

namespace {

constexpr std::int32_t width = 320;
constexpr std::int32_t height = 240;

bool pipewireRuns() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return runtime && std::filesystem::exists(std::filesystem::path(runtime) / "pipewire-0");
}

// A picture of one colour (0xRRGGBB).
std::function<bool(const tovi::media::PixelTarget&)> solid(std::uint32_t colour) {
    return [colour](const tovi::media::PixelTarget& target) {
        return tovi::media::fill(target, std::uint8_t(colour), std::uint8_t(colour >> 8),
                                 std::uint8_t(colour >> 16), 0xFF);
    };
}

// The output on a loop of its own thread; the test hands it work and waits for the answer.
struct OutputTest : ::testing::Test {
    PipeWireLoop loop{"now.zentorvik.camera.test"};
    std::optional<PipeWireCameraOutput> output;
    std::atomic<bool> published{false};
    std::thread thread;

    void SetUp() override {
        if (!pipewireRuns()) {
            if (std::getenv("TOVI_REQUIRE_PIPEWIRE")) {
                FAIL() << "no PipeWire in XDG_RUNTIME_DIR; scripts/services start --pipewire";
            }
            GTEST_SKIP() << "no PipeWire here (scripts/services start --pipewire)";
        }
        PipeWireCameraOutput::Settings settings;
        settings.nodeName = "tovi-camera-output-test";
        settings.description = "Tovi Camera Output Test";
        settings.sizes = {{width, height}};
        settings.framesPerSecond = 30;
        settings.useProperty = "tovi.camera.use";
        settings.initialUse = "idle";
        settings.manufacturer = "Tovi";
        settings.model = "Tovi Camera";
        output.emplace(loop, settings, nullptr);
        output->onPublished([this] { published = true; });
        output->open({}); // before the loop runs, on this thread, as the extension does
        thread = std::thread([this] { loop.run(); });
    }
    void TearDown() override {
        if (thread.joinable()) {
            loop.async([this] {
                output.reset();
                loop.quit();
            });
            thread.join();
        }
    }

    // Runs `work` on the loop and answers what it answered.
    template <class Work>
    auto onLoop(Work work) {
        auto task = std::make_shared<std::packaged_task<decltype(work())()>>(std::move(work));
        auto answer = task->get_future();
        loop.async([task] { (*task)(); });
        return answer.get();
    }

    // Waits, at most a minute, until `done` holds; the limit only keeps a broken PipeWire from hanging the
    // test.
    template <class Done>
    static bool waitUntil(Done done) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        for (;;) {
            if (done()) {
                return true;
            }
            if (std::chrono::steady_clock::now() > giveUp) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
};

} // namespace

TEST_F(OutputTest, APictureThatCantBeDrawnIsDroppedAndTheNextOneGoesOut) {
    ASSERT_TRUE(waitUntil([this] { return published.load(); }));
    const std::uint64_t serial = onLoop([this] { return output->serial(); });
    PipeWireSourceReader app(serial);
    std::vector<SeenPicture> seen;
    const auto sees = [&](std::uint32_t colour) {
        for (const SeenPicture& picture : app.takeWaiting()) {
            seen.push_back(picture);
        }
        return !seen.empty() && seen.back().centre == colour;
    };

    // The first picture, offered until the app has linked and negotiated, then shown.
    const auto send = [this](std::uint32_t colour) {
        return onLoop([&] { return output->send(width, height, solid(colour)); });
    };
    ASSERT_TRUE(waitUntil([&] { return send(0x2080C0) == CameraOutput::Delivery::sent; }));
    ASSERT_TRUE(waitUntil([&] { return sees(0x2080C0); }));

    // A picture that can't be drawn goes nowhere; the next one goes out at once, and the app gets it.
    EXPECT_EQ(onLoop([this] { return output->send(width, height, [](const auto&) { return false; }); }),
              CameraOutput::Delivery::dropped);
    EXPECT_EQ(send(0xC08020), CameraOutput::Delivery::sent);
    EXPECT_TRUE(waitUntil([&] { return sees(0xC08020); }));
    for (const SeenPicture& picture : seen) {
        EXPECT_TRUE(picture.centre) << "an empty picture reached the app";
        EXPECT_EQ(std::tie(picture.width, picture.height), std::tie(width, height));
    }
}
