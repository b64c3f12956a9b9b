#pragma once

#include "ToviCameraHelper/BrokerCameraSystem.hpp"

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tovi::camera {

// A command line the program cannot run; what() is the usage line to write to standard error.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The one command of a run of "Tovi Camera": the command word and its arguments.
struct CameraCommand {
    enum class Kind { status, install, feed, feedH264, watch, probe };

    static constexpr std::string_view usage = "usage: status | install | feed <width> <height> | feed-h264 "
                                              "<width> <height> <rotation> | watch | probe";
    static constexpr std::string_view feedUsage = "usage: feed <width> <height>";
    static constexpr std::string_view feedH264Usage =
        "usage: feed-h264 <width> <height> <rotation: 0, 90, 180 or 270>";
    // Larger pictures fit no picture file; pictures of more pixels fit no frame pool the extension takes.
    static constexpr int maxSide = 16'384;
    static constexpr std::int64_t maxPixels = cameraclient::BrokerCameraSystem::maxPixels;
    // Said after the usage line of a feed whose size is too large.
    static const std::string& sizeLimit();

    Kind kind = Kind::status;
    int width = 0;        // feed, feed-h264
    int height = 0;       // feed, feed-h264
    int quarterTurns = 0; // feed-h264: clockwise, 0 to 3

    bool operator==(const CameraCommand&) const = default;

    // The command in the arguments after the program path. Throws UsageError. The command word is compared
    // exactly; words after "status", "install", "watch" and "probe" are ignored; "feed" takes the integer
    // words among its arguments and skips the others.
    static CameraCommand parse(std::span<const std::string> arguments);
};

} // namespace tovi::camera
