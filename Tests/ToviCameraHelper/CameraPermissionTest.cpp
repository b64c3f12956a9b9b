/*
 * Checks how camera permission is decided. Without the sandbox info file, reading cameras is
 * allowed. Inside Flatpak, the permission store's entry for the application id decides.
 */
#include "ToviCameraHelper/CameraPermission.hpp"

#include "TemporaryDirectory.hpp"

#include <gtest/gtest.h>

using tovi::cameraclient::CameraPermission;
using tovi::cameraclient::cameraPermission;

TEST(CameraPermission, OutsideASandboxTheProcessMayReadCameras) {
    tovi::testing::TemporaryDirectory directory;
    // The path names a file that doesn't exist, so the process counts as outside a sandbox.
    EXPECT_EQ(cameraPermission(directory / "no-flatpak-info"), CameraPermission::authorized);
}

TEST(CameraPermission, InsideFlatpakThePermissionStoresEntryDecides) {
    using Entry = std::map<std::string, std::vector<std::string>>;
    // A missing entry, one for another id, "ask" or an empty list all count as not yet asked.
    // "yes" allows, "no" denies, and any other word is unknown.
    const std::pair<std::optional<Entry>, CameraPermission> cases[] = {
        {std::nullopt, CameraPermission::notDetermined},
        {Entry{{"org.other.App", {"yes"}}}, CameraPermission::notDetermined},
        {Entry{{"now.zentorvik.App", {"yes"}}}, CameraPermission::authorized},
        {Entry{{"now.zentorvik.App", {"no"}}}, CameraPermission::denied},
        {Entry{{"now.zentorvik.App", {"ask"}}}, CameraPermission::notDetermined},
        {Entry{{"now.zentorvik.App", {}}}, CameraPermission::notDetermined},
        {Entry{{"now.zentorvik.App", {"sometimes"}}}, CameraPermission::unknown},
    };
    for (const auto& [entry, expected] : cases) {
        EXPECT_EQ(cameraPermission(entry, "now.zentorvik.App"), expected);
    }
}
