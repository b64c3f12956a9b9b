#pragma once

#include "Platform/Media/I420Picture.hpp"
#include "ToviCapture/Arguments.hpp"
#include "ToviCapture/Flv.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace tovi::capture {

struct EncoderSettings {
    int width = 0;
    int height = 0;
    Codec codec = Codec::h264;
    int fps = 30;
    std::int64_t bitrate = 0;
    double keyframeInterval = 10; // seconds
};

// No encoder for the settings; the message is finished ("no h264 encoder for 1280x720 (-1)").
class EncoderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    std::string message() const { return what(); }
};

// One whole FLV tag, on the encoder's output thread.
using EncoderOutput = std::function<void(Bytes tag)>;
// One failure's message, on any thread.
using EncoderFailure = std::function<void(std::string message)>;

// What the capture engine needs of an encoder: pictures in, FLV tags out through the callbacks it was made
// with.
class FrameEncoder {
public:
    virtual ~FrameEncoder() = default;

    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual bool lowLatency() const = 0;

    // Returns at once; the tags follow through the output callback. `milliseconds` is on the stream's time
    // line and increases from call to call.
    virtual void encode(std::shared_ptr<const media::I420Picture> picture, std::int64_t milliseconds,
                        bool key) = 0;

    // Live: no new sequence header, no key frame.
    virtual void setBitrate(std::int64_t bitsPerSecond) = 0;
    virtual void setFrameRate(int fps) = 0;

    // Waits until every picture handed over has come out as tags.
    virtual void completeFrames() = 0;
};

// Makes an encoder; throws EncoderError.
using MakeEncoder =
    std::function<std::unique_ptr<FrameEncoder>(const EncoderSettings&, EncoderOutput, EncoderFailure)>;

} // namespace tovi::capture
