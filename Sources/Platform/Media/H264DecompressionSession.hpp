#pragma once

#include "Platform/Media/DecodedPicture.hpp"
#include "Platform/Media/H264Format.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace tovi::media {

// One H.264 decoder instance: takes AVCC samples (each NAL unit after a 4-byte big-endian length) and gives
// pictures, read as 32BGRA, synchronously and in decode order.
class H264DecompressionSession {
public:
    using PictureHandler = std::function<void(const DecodedPicture& picture)>;

    virtual ~H264DecompressionSession() = default;

    // Whether samples of `format` can go on through this session, its parameter sets given in band.
    virtual bool canAccept(const H264Format& format) const = 0;

    // Decodes one sample of `format` (whose parameter sets go in band first when they are not those the
    // session saw last) stamped with `time`. Every picture decoded without error is handed to `onPicture`
    // before this returns; the picture is valid only during that call. Answers 0, or the status of the
    // refusal (a sample the decoder rejects, or a picture with decoding errors). A sample that gives no
    // picture is no refusal.
    virtual std::int32_t decode(const std::shared_ptr<const H264Format>& format,
                                std::span<const std::uint8_t> sample, std::int64_t time,
                                const PictureHandler& onPicture) = 0;

    // How the decoder names itself in notes, such as "libavcodec in software".
    virtual std::string decoderName() const = 0;
};

// Makes decoder sessions; the one place where the decoder backend is chosen.
class H264Decompression {
public:
    virtual ~H264Decompression() = default;

    // The decoder's name in messages, such as "libavcodec".
    virtual std::string name() const = 0;

    // A session for `format`, or nothing with `status` set to why not.
    virtual std::unique_ptr<H264DecompressionSession>
    makeSession(const std::shared_ptr<const H264Format>& format, std::int32_t& status) = 0;
};

} // namespace tovi::media
