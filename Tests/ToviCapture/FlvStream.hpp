#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovi::testing {

// One FLV tag as read back from a stream.
struct FlvTag {
    std::uint8_t type = 0;   // 9 for video
    std::uint8_t first = 0;  // frame type and codec, or the extended header
    std::uint8_t packet = 0; // AVC packet type, or the extended header's packet type
    std::uint32_t milliseconds = 0;
    std::vector<std::uint8_t> payload; // after the 5-byte prefix

    bool sequenceHeader() const { return packet == 0; }
    bool key() const { return (first & 0x70) == 0x10; }
};

// Reads an FLV stream as its bytes arrive: the file header, then whole tags, each checked against its
// trailing size.
class FlvStream {
public:
    void add(const std::string& bytes);

    bool headerSeen() const { return headerSeen_; }
    bool headerValid() const { return headerValid_; }
    bool broken() const { return broken_; } // a tag whose sizes disagree
    const std::vector<FlvTag>& tags() const { return tags_; }
    // The file header and the whole tags so far, as they came.
    const std::string& whole() const { return whole_; }
    std::size_t frames() const;
    std::size_t keyFrames() const;
    std::size_t sequenceHeaders() const;

private:
    std::string pending_;
    std::string whole_;
    bool headerSeen_ = false;
    bool headerValid_ = false;
    bool broken_ = false;
    std::vector<FlvTag> tags_;
};

// Decodes every frame of the stream with libavcodec from its sequence headers; answers the frames decoded and
// counts the decoder's errors into `errors`.
std::size_t decodeStream(const FlvStream& stream, const std::string& codec, int& errors);

// The HEVC stream in Annex B form (parameter sets from the hvcC record, then the frames), for ffprobe.
std::vector<std::uint8_t> hevcAnnexB(const FlvStream& stream);

} // namespace tovi::testing
