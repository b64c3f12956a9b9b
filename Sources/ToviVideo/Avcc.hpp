#pragma once

#include "Platform/Media/H264Format.hpp"
#include "ToviVideo/Bytes.hpp"

#include <memory>
#include <span>
#include <vector>

namespace tovi::video {

// The AVCC form a decoder session takes: each NAL unit after a 4-byte big-endian length, the parameter sets
// kept apart in a format.
struct Avcc {
    static constexpr int lengthBytes = 4;
    // More NAL units than this in one access unit is no picture anyone sends, and splitting them all would
    // cost memory in proportion (and libavcodec more again).
    static constexpr std::size_t maxUnits = 8192;

    // One access unit split for the decoder.
    struct Frame {
        std::vector<Bytes> sequenceParameters; // every SPS of the access unit, without start code
        std::vector<Bytes> pictureParameters;  // every PPS
        Bytes sample;                          // the slices, length-prefixed
        bool isKey = false;                    // an IDR slice is among them
        bool tooManyUnits = false;             // more than maxUnits: refused whole, nothing else is set

        bool hasPicture() const { return !sample.empty(); }
    };

    // Splits one Annex B access unit; other NAL units (SEI, delimiters, ...) are dropped. An access unit of
    // more than maxUnits NAL units is not split further.
    static Frame frame(std::span<const std::uint8_t> accessUnit);

    // The format that the parameter sets describe. Throws VideoError when they are refused.
    static std::shared_ptr<const media::H264Format> formatDescription(std::vector<Bytes> sequenceParameters,
                                                                      std::vector<Bytes> pictureParameters);
};

} // namespace tovi::video
