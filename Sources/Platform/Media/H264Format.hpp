#pragma once

#include <cstdint>
#include <vector>

namespace tovi::media {

using Bytes = std::vector<std::uint8_t>;

// Statuses of the codec layer are libavcodec's negative AVERROR numbers, so that every status a message shows
// reads alike, whether our parser or libavcodec gave it.
namespace status {
inline constexpr std::int32_t invalidData = -1094995529;    // AVERROR_INVALIDDATA
inline constexpr std::int32_t notImplemented = -1163346256; // AVERROR_PATCHWELCOME
} // namespace status

// The format of an H.264 stream as its parameter sets describe it: what a decoder session is made for. Made
// only from parameter sets that parse; malformed ones are refused with status::invalidData.
struct H264Format {
    std::vector<Bytes> sequenceParameters; // SPS NAL units, without start codes
    std::vector<Bytes> pictureParameters;  // PPS NAL units
    int profile = 0;                       // profile_idc of the first SPS
    int chromaFormat = 1;                  // chroma_format_idc: 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
    int lumaBitDepth = 8;
    int chromaBitDepth = 8;
    int codedWidth = 0; // whole macroblocks
    int codedHeight = 0;
    int width = 0; // the picture shown, after cropping
    int height = 0;

    // Parses the parameter sets (every SPS and PPS is checked; the first SPS gives the picture). Answers 0
    // and sets `format`, or answers status::invalidData and leaves it alone.
    static std::int32_t make(std::vector<Bytes> sequenceParameters, std::vector<Bytes> pictureParameters,
                             H264Format& format);

    // Whether a session made for `other` can go on with these parameter sets given in band: the same coded
    // size, chroma format, bit depths and profile.
    bool canShareSessionWith(const H264Format& other) const;
};

} // namespace tovi::media
