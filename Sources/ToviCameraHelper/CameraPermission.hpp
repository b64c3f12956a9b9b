#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovi::cameraclient {

// Whether this process may read cameras. It is never asked for, only read.
enum class CameraPermission { authorized, notDetermined, restricted, denied, unknown };

// A process outside a sandbox may; inside Flatpak (`flatpakInfo` exists) the permission store's camera entry
// for the application decides, read over the session bus.
CameraPermission cameraPermission(const std::filesystem::path& flatpakInfo = "/.flatpak-info");

// The decision for `application` from the permission store's "devices" table entry "camera" (application →
// permission words), or from its absence.
CameraPermission cameraPermission(const std::optional<std::map<std::string, std::vector<std::string>>>& entry,
                                  const std::string& application);

} // namespace tovi::cameraclient
