/*
 * Turns a count of streaming apps and a size into the camera's published use text.
 */
#include "ToviCameraCore/CameraFormat.hpp"

namespace tovi::camera::cameraUse {

std::string value(std::int64_t clients, CameraSize size) {
    // Zero and negative counts both read as idle; 2 clients at 1280 × 720 give "in-use 1280 720".
    if (clients < 1) {
        return "idle";
    }
    return "in-use " + std::to_string(size.width) + " " + std::to_string(size.height);
}

} // namespace tovi::camera::cameraUse
