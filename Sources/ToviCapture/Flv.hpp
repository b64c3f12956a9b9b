#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tovi::capture {

using Bytes = std::vector<std::uint8_t>;

// The bytes of an FLV stream that carries video only: the file header, video tags (the classic AVC tag for
// H.264, the enhanced-RTMP extended header with "hvc1" for HEVC), and the AVC decoder configuration record.
class Flv {
public:
    Flv() = delete;

    // 46 4C 56 01 01 00 00 00 09 00 00 00 00
    static const Bytes& header();

    // The most bytes of prefix and payload that the tag's 24-bit size field can tell.
    static constexpr std::size_t largestData = 0xFFFFFF;

    // One whole tag: header, prefix, payload and the trailing size. The prefix and payload together must not
    // exceed largestData.
    static Bytes videoTag(std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> payload,
                          std::uint32_t milliseconds);

    // ISO/IEC 14496-15 AVCDecoderConfigurationRecord for 4-byte NAL lengths.
    static Bytes avcConfiguration(const std::vector<Bytes>& sps, const std::vector<Bytes>& pps);

    // A time in milliseconds as a tag carries it: limited to 0 and 4,294,967,295.
    static std::uint32_t timestamp(std::int64_t milliseconds);
};

} // namespace tovi::capture
