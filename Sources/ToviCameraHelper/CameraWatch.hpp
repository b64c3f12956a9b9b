#pragma once

#include "Platform/Dispatch/Queue.hpp"
#include "Platform/Dispatch/Timer.hpp"
#include "ToviCameraHelper/CameraSystem.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tovi::camera {

// The watch command's looking: reads the camera's use once a second and whenever it changes, and prints each
// new value as a line ("idle" when the device or its use cannot be read). Runs on one queue (the main
// queue): the timer, the use listener and the prints. The end of standard input is the program's business.
class CameraWatch final {
public:
    using Print = std::function<void(const std::string& line)>;

    CameraWatch(cameraclient::CameraSystem& system, dispatch::Queue& queue, Print print);
    CameraWatch(const CameraWatch&) = delete;
    CameraWatch& operator=(const CameraWatch&) = delete;

    // Looks now and then every second.
    void start();
    void look();

private:
    void report(const std::string& text);

    cameraclient::CameraSystem& system_;
    dispatch::Queue& queue_;
    Print print_;
    std::optional<cameraclient::ObjectId> device_;
    std::unique_ptr<cameraclient::Listening> listening_;
    std::optional<std::string> last_;
    std::unique_ptr<dispatch::Timer> timer_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0); // held weakly by work queued for this object
};

} // namespace tovi::camera
