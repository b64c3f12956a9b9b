#pragma once

#include "Platform/Media/AacEncoder.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace tovi::audio {

// Turns PCM into ADTS frames: every AAC packet the converter makes leaves at once, behind its own header, as
// one frame handed to `write`.
class Encoder final {
public:
    using Write = std::function<void(std::span<const std::byte> frame)>;

    Encoder(std::unique_ptr<media::AacEncoder> converter, int sampleRate, int channels, Write write);

    // Interleaved samples, whole sample frames. Samples that do not yet make a packet stay with the converter
    // for the next call.
    void encode(std::span<const float> samples);

private:
    std::unique_ptr<media::AacEncoder> converter_;
    int sampleRate_;
    int channels_;
    Write write_;
    std::vector<std::byte> frame_;
};

} // namespace tovi::audio
