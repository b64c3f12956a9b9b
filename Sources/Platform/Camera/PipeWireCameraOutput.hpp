#pragma once

#include "Platform/Camera/CameraOutput.hpp"
#include "Platform/Camera/PipeWireLoop.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovi::camera {

// The camera's source as a PipeWire output stream: a node of media.class "Video/Source", media.role "Camera",
// named "tovi-camera", described "Tovi Camera", offering each of `sizes` (in that order, the format index) at
// `framesPerSecond` in BGRx and BGRA. The camera's maker and model are the node's "device.vendor.name" and
// "device.product.name", and "node.virtual" says that no hardware is behind it. It drives its own graph:
// every picture handed to send() is queued and the graph triggered. Apps are counted by the links whose
// output node is this one; the negotiated size is the format event. The use text is the node property
// `useProperty`.
//
// Everything runs on the loop's thread. Throws std::runtime_error when PipeWire cannot be reached; later
// failures of the connection call `failed` with a reason.
class PipeWireCameraOutput final : public CameraOutput {
public:
    struct Size {
        std::int32_t width;
        std::int32_t height;
    };
    struct Settings {
        std::string nodeName;
        std::string description;
        std::vector<Size> sizes;
        std::int32_t framesPerSecond;
        std::string useProperty;
        std::string initialUse;
        std::string manufacturer;
        std::string model;
    };

    PipeWireCameraOutput(PipeWireLoop& loop, Settings settings,
                         std::function<void(const std::string&)> failed);
    ~PipeWireCameraOutput() override;
    PipeWireCameraOutput(const PipeWireCameraOutput&) = delete;
    PipeWireCameraOutput& operator=(const PipeWireCameraOutput&) = delete;

    void open(Events events) override;
    bool send(std::int32_t width, std::int32_t height,
              const std::function<bool(const media::PixelTarget&)>& draw) override;
    void publishUse(const std::string& text) override;

    // The node's `object.serial` once the node is published; 0 before.
    std::uint64_t serial() const;
    // Called once, when the node is published.
    void onPublished(std::function<void()> published);

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

} // namespace tovi::camera
