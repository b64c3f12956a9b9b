#include "ToviCameraHelper/CameraWatch.hpp"

#include "FakeCameraSystem.hpp"
#include "Platform/Dispatch/ManualExecutor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::ElementsAre;
using tovi::camera::CameraWatch;
using tovi::testing::FakeCameraSystem;

TEST(CameraWatch, PrintsEachNewUseOnceAsItChanges) {
    tovi::dispatch::ManualExecutor executor;
    auto& queue = executor.makeQueue("main");
    FakeCameraSystem system;
    std::vector<std::string> printed;
    CameraWatch watch(system, queue, [&](const std::string& line) { printed.push_back(line); });
    watch.start();
    executor.runReady();
    EXPECT_THAT(printed, ElementsAre("idle"));

    // The camera appears: found at the next second, still idle, so nothing new.
    system.addCamera();
    executor.advance(std::chrono::seconds(1));
    EXPECT_THAT(printed, ElementsAre("idle"));
    EXPECT_EQ(system.listeners.size(), 1u);

    // An app opens it: the listener brings the change at once, between two looks.
    executor.advance(std::chrono::milliseconds(200));
    system.setUse("in-use 1280 720");
    executor.runReady();
    EXPECT_THAT(printed, ElementsAre("idle", "in-use 1280 720"));
    executor.advance(std::chrono::seconds(3));
    EXPECT_THAT(printed, ElementsAre("idle", "in-use 1280 720"));

    // The use cannot be read (the extension restarts): "idle", and the old listener goes.
    system.setUse(std::nullopt);
    executor.runReady();
    EXPECT_THAT(printed, ElementsAre("idle", "in-use 1280 720", "idle"));
    EXPECT_TRUE(system.listeners.empty());

    // Found again: one listener, never two.
    system.uses[FakeCameraSystem::cameraDevice] = "in-use 1920 1080";
    executor.advance(std::chrono::seconds(1));
    executor.advance(std::chrono::seconds(1));
    EXPECT_EQ(system.listeners.size(), 1u);
    EXPECT_THAT(printed, ElementsAre("idle", "in-use 1280 720", "idle", "in-use 1920 1080"));
}
