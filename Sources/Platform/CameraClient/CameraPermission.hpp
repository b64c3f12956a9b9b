#pragma once

namespace tovi::cameraclient {

// Whether this process may read cameras. It is never asked for, only read.
enum class CameraPermission { authorized, notDetermined, restricted, denied, unknown };

// A process outside a sandbox may; inside Flatpak the permission store's camera entry for the application
// decides.
CameraPermission cameraPermission();

} // namespace tovi::cameraclient
