/*
 * Checks how streamRole::of picks a role from an optional direction and an optional stream name,
 * and how cameraUse::value turns a client count and size into its use text.
 */
#include "ToviCameraCore/CameraStreamRole.hpp"

#include "ToviCameraCore/CameraFormat.hpp"

#include <gtest/gtest.h>

namespace camera = tovi::camera;
using camera::CameraStreamRole;
using Found = camera::streamRole::Found;

TEST(CameraStreamRole, TheNameWinsOverTheDirection) {
    struct Case {
        std::optional<std::uint32_t> direction;
        std::optional<std::string_view> name;
        std::optional<Found> expected;
    };
    // The two known names decide the role; a direction of 1 means source and 0 sink, used only
    // without a known name, and 7 counts as none. The Found flag is true only where a direction of
    // 0 or 1 points the other way from the name.
    const Case cases[] = {
        {1, "Tovi Camera", Found{CameraStreamRole::source, false}},
        {1, "Tovi Camera Input", Found{CameraStreamRole::sink, true}},
        {0, "Tovi Camera", Found{CameraStreamRole::source, true}},
        {0, std::nullopt, Found{CameraStreamRole::sink, false}},
        {1, "Another Camera", Found{CameraStreamRole::source, false}},
        {std::nullopt, "Tovi Camera Input", Found{CameraStreamRole::sink, false}},
        {7, "Tovi Camera Input", Found{CameraStreamRole::sink, false}},
        {7, "Another Camera", std::nullopt},
        {std::nullopt, std::nullopt, std::nullopt},
        // Names are whole texts: a prefix or a longer name is no match.
        {std::nullopt, "Tovi Camera In", std::nullopt},
        {std::nullopt, "Tovi Camera Input ", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(camera::streamRole::of(c.direction, c.name), c.expected)
            << (c.direction ? std::to_string(*c.direction) : "no direction") << ", "
            << (c.name ? std::string(*c.name) : "no name");
    }
}

// Any count below one, negatives included, reads idle.
TEST(CameraUse, IdleBelowOneClientElseTheSize) {
    EXPECT_EQ(camera::cameraUse::value(0, {1920, 1080}), "idle");
    EXPECT_EQ(camera::cameraUse::value(-3, {1920, 1080}), "idle");
    EXPECT_EQ(camera::cameraUse::value(1, {1280, 720}), "in-use 1280 720");
    EXPECT_EQ(camera::cameraUse::value(2, {1920, 1080}), "in-use 1920 1080");
}
