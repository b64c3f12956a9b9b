#pragma once

#include "ToviCameraHelper/CameraSystem.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace tovi::cameraclient {

// Reads a video source node as an app does: a PipeWire input stream linked to the node with the given
// `object.serial`, taking BGRx or BGRA at any size the node offers. For every buffer it keeps the size and
// the centre pixel, read only where the buffer's chunk really holds it; at most a few pictures wait.
// PipeWire runs on a thread of its own; takeWaiting() may be called from any one other thread.
class PipeWireSourceReader final : public SourceReader {
public:
    static constexpr std::size_t maxWaiting = 8;

    // Throws std::runtime_error when PipeWire cannot be reached or the stream cannot be made.
    explicit PipeWireSourceReader(std::uint64_t serial);
    ~PipeWireSourceReader() override;
    PipeWireSourceReader(const PipeWireSourceReader&) = delete;
    PipeWireSourceReader& operator=(const PipeWireSourceReader&) = delete;

    std::vector<SeenPicture> takeWaiting() override;

    // The centre pixel (0xRRGGBB) of a BGRx/BGRA picture in `bytes`, or absent when the rows that hold it
    // are not all inside.
    static std::optional<std::uint32_t> centre(std::span<const std::uint8_t> bytes, int width, int height,
                                               std::int64_t stride);

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
};

} // namespace tovi::cameraclient
