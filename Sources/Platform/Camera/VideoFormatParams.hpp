#pragma once

#include "Platform/Camera/PipeWireCameraOutput.hpp"

#include <cstdint>
#include <optional>
#include <spa/pod/pod.h>
#include <vector>

namespace tovi::camera {

// The formats of a camera's source stream in PipeWire's words: what the stream offers and what it asks of
// the buffers once a size is negotiated, and the size of a format that a link negotiated.
class VideoFormatParams {
public:
    using Size = PipeWireCameraOutput::Size;

    // The EnumFormat of every size (32-bit BGR at the frame rate), and last, once a size is negotiated, the
    // Buffers param for that size. Pods built before are no longer valid.
    void build(const std::vector<Size>& sizes, std::int32_t framesPerSecond, std::optional<Size> negotiated);

    const spa_pod** data() { return pods_.data(); }
    std::uint32_t count() const { return std::uint32_t(pods_.size()); }
    const spa_pod** last() { return &pods_.back(); }

    // The size of a raw video format, as PipeWire hands it over; none for anything else.
    static std::optional<Size> rawVideoSize(const spa_pod* format);

private:
    std::vector<std::uint8_t> bytes_ = std::vector<std::uint8_t>(4096); // the pods point into it
    std::vector<const spa_pod*> pods_;
};

} // namespace tovi::camera
