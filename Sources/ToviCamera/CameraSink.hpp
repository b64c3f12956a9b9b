#pragma once

#include "Platform/Media/PixelBuffer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tovi::camera {

using ClientId = std::uint64_t;

// A process that may feed the camera, as the device knows it.
struct SinkClient {
    ClientId id;
    std::int32_t pid;
    std::optional<std::string> signingID;
    bool operator==(const SinkClient&) const = default;
};

// A picture taken from a client's queue. Its pixels stay valid while `hold` lives; dropping the last hold
// gives the picture's memory back to the client.
struct SinkFrame {
    std::uint64_t sequence = 0;
    media::PixelBuffer picture;
    std::uint32_t pixelFormat = 0;
    std::shared_ptr<const void> hold;
};

// The answer to one request: a frame, nothing, or an error.
struct SinkAnswer {
    std::optional<SinkFrame> frame;
    std::optional<std::string> error;
};

// The sink stream "Tovi Camera Input" as the device pulls from it.
class CameraSink {
public:
    virtual ~CameraSink() = default;

    // Takes the frame waiting in the client's queue, or the next one it puts. `completion` runs later on the
    // device's queue, never inside this call; once with an error when the client stops or goes away first.
    virtual void consume(ClientId client, std::function<void(SinkAnswer)> completion) = 0;

    // Tells the client that the camera used its frame `sequence` at `hostTimeNanos`.
    virtual void acknowledge(ClientId client, std::uint64_t sequence, std::uint64_t hostTimeNanos) = 0;
};

} // namespace tovi::camera
