#pragma once

#include "Platform/Camera/CameraOutput.hpp"
#include "Platform/Camera/PipeWireLoop.hpp"

#include <chrono>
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
// every picture handed to send() is queued and the graph triggered, unless the graph has not taken the one
// before it yet (apps that fall behind): then that one goes at the graph's next cycle, triggered again, and
// the new one is dropped. Apps are counted by the links whose output node is this one; the negotiated size is
// the format event. The use text is the node property `useProperty`.
//
// One size at a time: a node has one format for all its links, so the size the first app negotiated holds
// until the last app has gone; PipeWire refuses ("not-negotiated") an app that insists on the other size
// meanwhile. Should two apps negotiate different sizes at the same moment, the link whose size is not the
// node's is undone, and no picture goes out while a link's size differs from the node's.
//
// PipeWire going away (a restart, a crash, a failed stream) costs the apps their links, nothing more: the
// node is made again, with the same name, properties and use text, once PipeWire answers again. Attempts to
// reach it wait `reconnectFirst`, then twice as long each time up to `reconnectMost`.
//
// Everything runs on the loop's thread. Throws std::runtime_error only when no PipeWire context can be made.
class PipeWireCameraOutput final : public CameraOutput {
public:
    struct Size {
        std::int32_t width;
        std::int32_t height;
        bool operator==(const Size&) const = default;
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
        std::chrono::milliseconds reconnectFirst{100};
        std::chrono::milliseconds reconnectMost{5'000};
    };

    // `log` gets a line whenever PipeWire goes away or the node is published again.
    PipeWireCameraOutput(PipeWireLoop& loop, Settings settings, std::function<void(const std::string&)> log);
    ~PipeWireCameraOutput() override;
    PipeWireCameraOutput(const PipeWireCameraOutput&) = delete;
    PipeWireCameraOutput& operator=(const PipeWireCameraOutput&) = delete;

    // Connects to PipeWire (at once, or later while it is away) and publishes the node.
    void open(Events events) override;
    Delivery send(std::int32_t width, std::int32_t height,
                  const std::function<bool(const media::PixelTarget&)>& draw) override;
    void publishUse(const std::string& text) override;

    // The node's `object.serial` while it is published; 0 before and while PipeWire is away.
    std::uint64_t serial() const;
    // Called once, when the node is first published.
    void onPublished(std::function<void()> published);

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

} // namespace tovi::camera
