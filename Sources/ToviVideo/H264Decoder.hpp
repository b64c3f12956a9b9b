#pragma once

#include "Platform/Media/H264DecompressionSession.hpp"
#include "ToviVideo/Avcc.hpp"
#include "ToviVideo/FrameJoiner.hpp"
#include "ToviVideo/Pace.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace tovi::video {

// Decodes the phone's H.264 stream, fed record by record, into 32BGRA pictures with one decoder session. It
// rejoins pieces, keeps the latest parameter sets, rebuilds the session when the stream changes or a frame is
// refused, holds frames back until a key frame and asks for key frames at most every 250 ms. Every callback
// runs on the thread that calls feed, inside that call.
class H264Decoder final {
public:
    using OnPicture = std::function<void(const media::DecodedPicture& picture)>; // valid during the call only
    using OnNeedKeyFrame = std::function<void()>;
    using OnFailed = std::function<void(const std::string& message)>; // nothing is decoded afterwards
    using Say = std::function<void(const std::string& note)>;
    using Now = std::function<std::uint64_t()>; // monotonic nanoseconds

    // The monotonic clock in nanoseconds, the default `now`.
    static std::uint64_t uptimeNanoseconds();

    H264Decoder(media::H264Decompression& decompression, OnPicture onPicture, OnNeedKeyFrame onNeedKeyFrame,
                OnFailed onFailed, Say say, Now now = uptimeNanoseconds);
    H264Decoder(const H264Decoder&) = delete;
    H264Decoder& operator=(const H264Decoder&) = delete;

    // Takes the payload of one video record.
    void feed(std::span<const std::uint8_t> payload);

private:
    void decode(const Avcc::Frame& frame);
    bool take(const std::vector<Bytes>& sequenceParameters, const std::vector<Bytes>& pictureParameters);
    void refused(std::int32_t status);
    bool makeSession(const std::shared_ptr<const media::H264Format>& format);
    void askForKeyFrame();

    media::H264Decompression& decompression_;
    OnPicture onPicture_;
    OnNeedKeyFrame onNeedKeyFrame_;
    OnFailed onFailed_;
    Say say_;
    Now now_;
    FrameJoiner joiner_;
    std::vector<Bytes> sequenceParameters_;
    std::vector<Bytes> pictureParameters_;
    std::shared_ptr<const media::H264Format> format_;
    std::unique_ptr<media::H264DecompressionSession> session_;
    bool waitingForKey_ = true;
    KeyFrameAsks asks_;
    bool failed_ = false;
    std::int64_t frames_ = 0; // samples made; each one's time is the count before it, in 1/60 s
};

} // namespace tovi::video
