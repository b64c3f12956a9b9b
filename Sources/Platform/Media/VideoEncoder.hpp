#pragma once

#include "Platform/Media/I420Picture.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace tovi::media {

enum class VideoCodec { h264, hevc };

using Bytes = std::vector<std::uint8_t>;

// The parameter sets that describe an encoded stream, each a NAL unit without start code or length. H.264
// streams have no video parameter sets.
struct ParameterSets {
    VideoCodec codec = VideoCodec::h264;
    std::vector<Bytes> vps;
    std::vector<Bytes> sps;
    std::vector<Bytes> pps;

    bool operator==(const ParameterSets&) const = default;
};

// One encoded picture: its NAL units, each led by its length as a 4-byte big-endian number.
struct EncodedPicture {
    Bytes data;
    std::int64_t time = 0; // as given to encode()
    bool key = false;
    std::shared_ptr<const ParameterSets> parameterSets;
};

struct VideoEncoderSettings {
    VideoCodec codec = VideoCodec::h264;
    int width = 0;
    int height = 0;
    int fps = 30;
    std::int64_t bitrate = 0;       // bits per second
    int keyframeIntervalFrames = 1; // the longest run of frames from one key frame to the next
};

// A failure of the codec library, with its status number.
class VideoEncoderError : public std::runtime_error {
public:
    VideoEncoderError(const char* what, int status) : std::runtime_error(what), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// A real-time encoder without frame reordering: each picture comes out of encode() as it goes in, as the
// Main profile of its codec with the BT.709 matrix signalled. Not thread-safe: one thread drives it.
class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;

    // Encodes a picture of the encoder's size; `time` is in milliseconds. Answers the encoded picture, or
    // nothing when the library held it back. Throws VideoEncoderError when the library refuses it.
    virtual std::optional<EncodedPicture> encode(const I420Picture& picture, std::int64_t time, bool key) = 0;

    // The pictures still held inside, for the end of a stream.
    virtual std::vector<EncodedPicture> flush() = 0;

    // Both take effect from the next picture on, without a key frame; the bit rate stays per second when the
    // frame rate changes.
    virtual void setBitrate(std::int64_t bitsPerSecond) = 0;
    virtual void setFrameRate(int fps) = 0;

    // True when the rate control works without look-ahead at a constant rate, for live streams.
    virtual bool lowLatency() const = 0;
};

// Opens a libx264 or libx265 encoder; throws VideoEncoderError (status -1) when the library refuses the
// settings.
std::unique_ptr<VideoEncoder> openVideoEncoder(const VideoEncoderSettings& settings);

} // namespace tovi::media
