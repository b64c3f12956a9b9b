#pragma once

#include "Platform/Dispatch/Clock.hpp"
#include "ToviCameraHelper/CameraPermission.hpp"
#include "ToviCameraHelper/CameraSystem.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tovi::camera {

// The probe command: opens the camera's source stream as an app does, feeds a solid picture of a known
// colour into the sink and waits up to `seconds` for that colour to come out. One answer line, and the exit
// status. Runs on one thread.
class CameraProbe final {
public:
    using Print = std::function<void(const std::string& line)>; // one line to standard output
    using Say = std::function<void(const std::string& line)>;   // one line to standard error
    using Sleep = std::function<void(dispatch::Nanoseconds)>;

    static constexpr int width = 1280;
    static constexpr int height = 720;
    static constexpr std::int64_t tolerance = 6;

    CameraProbe(double seconds, cameraclient::CameraSystem& system, cameraclient::CameraPermission permission,
                const dispatch::Clock& clock, Sleep sleep, Print print, Say say);

    int run();

    // One picture of the fed colour, opaque, rows packed.
    static std::vector<std::uint8_t> solidFrame();

private:
    double seconds_;
    cameraclient::CameraSystem& system_;
    cameraclient::CameraPermission permission_;
    const dispatch::Clock& clock_;
    Sleep sleep_;
    Print print_;
    Say say_;
};

} // namespace tovi::camera
