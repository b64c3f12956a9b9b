#pragma once

#include "Platform/Dispatch/Clock.hpp"
#include "Platform/Dispatch/Queue.hpp"
#include "ToviCameraHelper/ExtensionManager.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::camera {

// The "status" and "install" commands: one request to the extension manager for the camera extension, and
// one answer word on standard output from its first report or from the time-out.
//
// Everything runs on the main queue: the manager's reports, the time-out and the answer. Only the first
// answer counts; the program ends in it.
class ExtensionInstaller final {
public:
    enum class Command { status, install };

    // The extension bundled with the program: its identifier and the versions of its information file.
    struct Bundled {
        std::string identifier;
        std::optional<std::string> version;
        std::optional<std::string> shortVersion;
    };

    using Answer = std::function<void(std::string_view word, int status)>; // writes the word and ends
    using Say = std::function<void(const std::string& line)>;              // one line to standard error
    using CameraShows = std::function<bool()>;

    static constexpr dispatch::Nanoseconds timeOut = std::chrono::seconds(60);

    ExtensionInstaller(Command command, Bundled bundled, systemextensions::ExtensionManager& manager,
                       dispatch::Queue& queue, CameraShows cameraShows, Answer answer, Say say);
    ExtensionInstaller(const ExtensionInstaller&) = delete;
    ExtensionInstaller& operator=(const ExtensionInstaller&) = delete;

    // Submits the request and schedules the time-out; the answer comes on the queue.
    void run();

    // The word for the installed versions: "ready", "restart", "outdated", "approval" or "missing".
    static std::string_view decide(const std::vector<systemextensions::ExtensionProperties>& properties,
                                   const Bundled& bundled, const CameraShows& cameraShows);

    // Whether the device appears within 1.5 s, looking every 0.25 s with `sleep` between looks.
    static bool cameraShows(const std::function<bool()>& deviceFound, const dispatch::Clock& clock,
                            const std::function<void(dispatch::Nanoseconds)>& sleep);

private:
    void answer(std::string_view word, int status);
    void failed(const systemextensions::ExtensionError& error);

    Command command_;
    Bundled bundled_;
    systemextensions::ExtensionManager& manager_;
    dispatch::Queue& queue_;
    CameraShows cameraShows_;
    Answer answer_;
    Say say_;
    bool answered_ = false;
};

} // namespace tovi::camera
