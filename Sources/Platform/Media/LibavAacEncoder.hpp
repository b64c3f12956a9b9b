#pragma once

#include "Platform/Media/AacEncoder.hpp"

#include <cstdint>
#include <memory>

namespace tovi::media {

// libavcodec's native "aac" encoder, AAC-LC, single-threaded.
class LibavAacEncoder final : public AacEncoder {
public:
    // Throws AacError when libavcodec refuses the settings.
    explicit LibavAacEncoder(AacSettings settings);
    ~LibavAacEncoder() override;
    LibavAacEncoder(const LibavAacEncoder&) = delete;
    LibavAacEncoder& operator=(const LibavAacEncoder&) = delete;

    void encode(std::span<const float> samples, const Packet& packet) override;

private:
    struct Codec;
    std::unique_ptr<Codec> codec_;
};

} // namespace tovi::media
