#pragma once

#include <cstdint>

namespace tovi::media {

// Chooses each frame's quantiser so that a stream keeps a bit rate that may change at any frame, for encoders
// whose own rate control cannot be changed while they run. A frame is taken to shrink by half for every six
// steps of quantiser, with one estimate for key frames and one for the others, each learnt from the frames
// that came out (frames of a screen that hardly changed teach nothing); what the stream spent above or below
// its rate is paid back over the next half second.
class QuantiserControl final {
public:
    static constexpr int lowest = 10;
    static constexpr int highest = 51;

    QuantiserControl(int width, int height, std::int64_t bitrate, int fps);

    void setBitrate(std::int64_t bitsPerSecond) { bitrate_ = bitsPerSecond; }
    void setFrameRate(int fps) { fps_ = fps; }

    // The quantiser for the next frame.
    int quantiser(bool key) const;

    // What the frame encoded with `quantiser` at `milliseconds` cost.
    void encoded(std::int64_t bits, int quantiser, bool key, std::int64_t milliseconds);

private:
    double frameBudget() const;

    std::int64_t bitrate_;
    int fps_;
    double keyScale_;    // bits of a key frame at quantiser 0, by the model
    double otherScale_;  // the same for the other frames
    double balance_ = 0; // bits spent beyond the rate so far
    int lastQuantiser_ = -1;
    std::int64_t lastMilliseconds_ = 0;
    bool started_ = false;
};

} // namespace tovi::media
