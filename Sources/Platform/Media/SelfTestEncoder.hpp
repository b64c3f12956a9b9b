#pragma once

#include "Platform/Media/H264Format.hpp"
#include "Platform/Media/PixelBuffer.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovi::media {

// One picture as an H.264 encoder hands it out.
struct EncodedSample {
    bool key = false;                 // a sync (IDR) picture
    std::vector<Bytes> parameterSets; // the stream's SPS and PPS, in that order, without start codes
    Bytes data;                       // AVCC: each NAL unit after a 4-byte big-endian length
};

// The H.264 encoder of the decoder's self test: 32BGRA pictures in, AVCC samples out, no frame reordering
// and key frames only where asked for (and at the start).
class SelfTestEncoder {
public:
    virtual ~SelfTestEncoder() = default;

    // Encodes one picture stamped `time` (in the encoder's frame rate), as a key frame when `forceKey`;
    // appends whatever samples come out. Answers 0, or the encoder's status when it refuses the picture.
    virtual std::int32_t encode(const PixelBuffer& picture, std::int64_t time, bool forceKey,
                                std::vector<EncodedSample>& samples) = 0;

    // Appends the samples the encoder still holds. Answers 0, or the encoder's status.
    virtual std::int32_t complete(std::vector<EncodedSample>& samples) = 0;
};

class SelfTestEncoders {
public:
    virtual ~SelfTestEncoders() = default;

    // The encoder's name in messages, such as "libx264".
    virtual std::string name() const = 0;

    // An encoder for pictures of width × height at `framesPerSecond`, or nothing with `status` set.
    virtual std::unique_ptr<SelfTestEncoder> makeEncoder(int width, int height, int framesPerSecond,
                                                         std::int32_t& status) = 0;
};

} // namespace tovi::media
