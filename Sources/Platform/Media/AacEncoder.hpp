#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <stdexcept>

namespace tovi::media {

struct AacSettings {
    int sampleRate; // Hz
    int channels;
    int bitRate; // bit/s
};

// The encoder could not be made with the settings asked for; the message is finished English.
class AacError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Turns PCM into raw AAC-LC packets (no transport header), one packet per 1,024 sample frames.
class AacEncoder {
public:
    using Packet = std::function<void(std::span<const std::byte> packet)>;

    virtual ~AacEncoder() = default;

    // Takes interleaved 32-bit float samples, any number of whole sample frames, and hands every packet it
    // can make from what it has been given so far to `packet`, in order. Samples not yet in a packet stay for
    // the next call. A packet the codec refuses to make is skipped.
    virtual void encode(std::span<const float> samples, const Packet& packet) = 0;
};

} // namespace tovi::media
