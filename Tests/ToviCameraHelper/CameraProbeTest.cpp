/*
 * Tests the camera probe, which feeds a known colour into the camera's input and watches what the
 * camera shows. `Probe` builds it over a fake camera system and a manual clock, and its sleep
 * callback advances that clock and can add pictures the way the extension would. Each test checks
 * the status, the printed result line, the notes and the order of start and stop calls on the fake
 * system.
 */
#include "ToviCameraHelper/CameraProbe.hpp"

#include "FakeCameraSystem.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::ElementsAre;
using tovi::camera::CameraProbe;
using tovi::cameraclient::CameraPermission;
using tovi::testing::FakeCameraSystem;

namespace {

// Runs a probe with a 5 s limit. Printed result lines and notes go into separate lists, and each
// sleep is counted.
struct Probe {
    FakeCameraSystem system;
    tovi::dispatch::ManualClock clock;
    std::vector<std::string> printed;
    std::vector<std::string> said;
    int sleeps = 0;

    // Builds a new probe at each call, so a test sets `system` and `onSleep` before running.
    int run(CameraPermission permission = CameraPermission::authorized) {
        CameraProbe probe(
            5, system, permission, clock,
            [this](tovi::dispatch::Nanoseconds step) {
                ++sleeps;
                clock.advance(step);
                // What the camera sends meanwhile, as the extension would.
                if (onSleep) {
                    onSleep();
                }
            },
            [this](const std::string& line) { printed.push_back(line); },
            [this](const std::string& line) { said.push_back(line); });
        return probe.run();
    }

    // Empty by default, so sleeping adds no pictures and the probe sees only what a test put in
    // `seen` beforehand.
    std::function<void()> onSleep;
};

} // namespace

// The idle picture is passed over, and the next picture, close to the fed colour, counts as seen.
// The printed size is the one the camera served, 1920 × 1080, not the 1280 × 720 that was fed.
TEST(CameraProbe, SeesTheFedColourComeOutOfTheCamera) {
    Probe probe;
    probe.system.addCamera();
    // The extension's idle picture first, then the fed picture scaled to the served size.
    probe.system.seen.push_back({true, 1920, 1080, 0x101418});
    probe.onSleep = [&] {
        probe.system.sink->take();
        probe.system.seen.push_back({true, 1920, 1080, 0x35608A});
    };
    EXPECT_EQ(probe.run(), 0);
    EXPECT_THAT(probe.printed, ElementsAre("probe ok 1920 1080"));
    EXPECT_THAT(probe.said, ElementsAre("Tovi Camera feed: started the camera's input at 1280 \u00D7 720"));
    // Both starts are undone in reverse order.
    EXPECT_THAT(probe.system.calls, ElementsAre("start 2", "start 3", "stop 3", "stop 2"));
    // Fed at each pass, the second time after the extension took the first.
    EXPECT_EQ(probe.system.fed, (std::vector<std::uint32_t>{0x33618C, 0x33618C}));
}

// Permission refusals skip with status 3, a missing camera or stream fails with 1, and failures
// after the camera is found give 2. Each case lists exactly the start and stop calls made before
// the failure.
TEST(CameraProbe, AnswersEveryFailureWithItsLineAndStatus) {
    struct Case {
        const char* what;
        std::function<void(Probe&)> arrange;
        CameraPermission permission;
        std::string line;
        int status;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"never asked",
         [](Probe&) {},
         CameraPermission::notDetermined,
         "probe skipped: this process may not read cameras (Camera permission not asked)",
         3,
         {}},
        {"denied",
         [](Probe&) {},
         CameraPermission::denied,
         "probe skipped: this process may not read cameras (Camera permission denied)",
         3,
         {}},
        {"restricted",
         [](Probe&) {},
         CameraPermission::restricted,
         "probe skipped: this process may not read cameras (Camera permission restricted)",
         3,
         {}},
        {"unknown",
         [](Probe&) {},
         CameraPermission::unknown,
         "probe skipped: this process may not read cameras (Camera permission unknown)",
         3,
         {}},
        {"no camera",
         [](Probe&) {},
         CameraPermission::authorized,
         "probe failed: Tovi Camera isn't installed or allowed",
         1,
         {}},
        {"no sink",
         [](Probe& probe) {
             probe.system.addCamera();
             // Removes the camera's last stream in direction 1, so the input the probe needs is
             // missing.
             probe.system.deviceStreams[1].pop_back();
         },
         CameraPermission::authorized,
         "probe failed: Tovi Camera has no source or input stream (2 Tovi Camera direction 1)",
         1,
         {}},
        {"unreadable",
         [](Probe& probe) {
             probe.system.addCamera();
             probe.system.readStatus = -2;
         },
         CameraPermission::authorized,
         "probe failed: can't read the camera (-2)",
         2,
         {}},
        {"source won't start",
         [](Probe& probe) {
             probe.system.addCamera();
             probe.system.sourceStartStatus = -19;
         },
         CameraPermission::authorized,
         "probe failed: can't start the camera (-19)",
         2,
         {"start 2"}},
        {"feeder refused",
         [](Probe& probe) {
             probe.system.addCamera();
             probe.system.startStatus = -1;
         },
         CameraPermission::authorized,
         "probe failed: can't feed the camera",
         2,
         {"start 2", "start 3", "stop 2"}},
        {"nothing comes",
         [](Probe& probe) { probe.system.addCamera(); },
         CameraPermission::authorized,
         "probe failed: no frames",
         2,
         {"start 2", "start 3", "stop 3", "stop 2"}},
        {"only the idle picture",
         [](Probe& probe) {
             probe.system.addCamera();
             // Only the colour the test treats as the extension's idle picture ever shows, so the
             // probe fails after its wait.
             probe.onSleep = [&probe] { probe.system.seen.push_back({true, 1280, 720, 0x101418}); };
         },
         CameraPermission::authorized,
         "probe failed: idle picture",
         2,
         {"start 2", "start 3", "stop 3", "stop 2"}},
        {"another colour, and pictures without pixels",
         [](Probe& probe) {
             probe.system.addCamera();
             probe.onSleep = [&probe] {
                 // The failure names this first other colour. The later entries, one flagged false
                 // and one without pixels, don't replace it.
                 probe.system.seen.push_back({true, 1280, 720, 0x1203AB});
                 probe.system.seen.push_back({false, 1280, 720, 0x33618C});
                 probe.system.seen.push_back({true, 1280, 720, std::nullopt});
             };
         },
         CameraPermission::authorized,
         "probe failed: another picture #1203AB",
         2,
         {"start 2", "start 3", "stop 3", "stop 2"}},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        Probe probe;
        entry.arrange(probe);
        EXPECT_EQ(probe.run(entry.permission), entry.status);
        EXPECT_THAT(probe.printed, ElementsAre(entry.line));
        EXPECT_EQ(probe.system.calls, entry.calls);
    }
}

// With `echo` the fed picture shows at once. A silent camera makes the probe sleep in 1/30 s steps
// until 5 s have passed.
TEST(CameraProbe, FeedsBeforeEachLookAndWaitsFiveSecondsInStepsOfAThirtieth) {
    // A camera that shows the fed picture as soon as it goes in: seen in the first pass, no wait.
    Probe probe;
    probe.system.addCamera();
    probe.system.echo = true;
    EXPECT_EQ(probe.run(), 0);
    EXPECT_THAT(probe.printed, ElementsAre("probe ok 1280 720"));
    EXPECT_EQ(probe.sleeps, 0);

    Probe silent;
    silent.system.addCamera();
    EXPECT_EQ(silent.run(), 2);
    // 150 steps of 33,333,333 ns end just short of 5 s, so one more pass runs.
    EXPECT_EQ(silent.sleeps, 151);
    EXPECT_GE(silent.clock.now(), 5'000'000'000);
}
