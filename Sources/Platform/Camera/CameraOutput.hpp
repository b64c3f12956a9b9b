#pragma once

#include "Platform/Media/PixelBuffer.hpp"

#include <cstdint>
#include <functional>
#include <string>

namespace tovi::camera {

// The apps' side of the virtual camera: the source stream "Tovi Camera" that every app can open, offering
// the camera's formats. The backend tells its owner, on the owner's queue, when an app starts or stops
// streaming and when the apps' format changes; the owner hands it pictures and the use text.
class CameraOutput {
public:
    struct Events {
        std::function<void()> started;            // an app started streaming
        std::function<void()> stopped;            // an app stopped streaming
        std::function<void(std::int64_t)> format; // the format index the apps chose
    };

    virtual ~CameraOutput() = default;

    // Starts delivering events; called once, on the owner's queue, before anything else.
    virtual void open(Events events) = 0;

    enum class Delivery {
        sent,    // the picture is on its way to the apps
        busy,    // the apps have not taken the picture before it yet: it is dropped, and the apps are asked
                 // again for that one
        dropped, // no app streams at that size, no buffer of it is free, or `draw` wrote nothing
    };

    // Hands one picture to the apps: `draw` writes it into a free buffer of `width` × `height` (never beyond
    // the target it is given) and answers whether it wrote one.
    virtual Delivery send(std::int32_t width, std::int32_t height,
                          const std::function<bool(const media::PixelTarget&)>& draw) = 0;

    // Publishes the camera's use text where apps and tools can read it.
    virtual void publishUse(const std::string& text) = 0;
};

} // namespace tovi::camera
