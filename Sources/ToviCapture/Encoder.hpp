#pragma once

#include "Platform/Media/VideoEncoder.hpp"
#include "ToviCapture/FrameEncoder.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace tovi::capture {

// One H.264 or HEVC encoder on a thread of its own, turning pictures into whole FLV tags. Up to three
// pictures wait their turn, so that a thread that wakes late, or one picture that takes long, costs no
// picture (the first ones above all, which come while the codec is still starting); beyond that a newer
// picture replaces the newest waiting one (and keeps its key-frame request), so an encoder that cannot keep
// up never builds a queue. A sequence header goes out before the first frame and again whenever the parameter
// sets change; a key frame is forced once the key-frame interval has passed since the last one, whatever the
// frame count, and after any frame that had to be dropped once encoded.
class Encoder final : public FrameEncoder {
public:
    using OpenCodec = std::function<std::unique_ptr<media::VideoEncoder>(const media::VideoEncoderSettings&)>;

    // Throws EncoderError "no <codec> encoder for <w>x<h> (<status>)".
    Encoder(const EncoderSettings& settings, EncoderOutput output, EncoderFailure failed,
            const OpenCodec& open);
    // Frames still inside are lost.
    ~Encoder() override;

    // Encoders over libx264 and libx265, or over `open`.
    static MakeEncoder maker(OpenCodec open = media::openVideoEncoder);

    // The most pictures that wait for the codec.
    static constexpr std::size_t waitingLimit = 3;

    int width() const override { return width_; }
    int height() const override { return height_; }
    bool lowLatency() const override { return lowLatency_; }

    void encode(std::shared_ptr<const media::I420Picture> picture, std::int64_t milliseconds,
                bool key) override;
    void setBitrate(std::int64_t bitsPerSecond) override;
    void setFrameRate(int fps) override;
    void completeFrames() override;

private:
    struct Job {
        std::shared_ptr<const media::I420Picture> picture;
        std::int64_t milliseconds;
        bool key;
    };

    void run();
    void encodeJob(const Job& job);
    void deliver(const media::EncodedPicture& picture);
    std::optional<Bytes> sequenceHeader(const media::ParameterSets& sets, std::uint32_t milliseconds) const;

    const int width_;
    const int height_;
    const Codec codec_;
    const double keyframeMilliseconds_;
    std::unique_ptr<media::VideoEncoder> session_;
    const bool lowLatency_;
    const EncoderOutput output_;
    const EncoderFailure failed_;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> waiting_; // oldest first
    std::optional<std::int64_t> newBitrate_;
    std::optional<int> newFps_;
    bool flushAsked_ = false;
    std::uint64_t flushes_ = 0;
    bool stopping_ = false;

    // Only on the encoder's thread.
    std::shared_ptr<const media::ParameterSets> described_;
    std::optional<std::int64_t> lastKey_;
    bool keyOwed_ = false;

    std::thread thread_;
};

} // namespace tovi::capture
