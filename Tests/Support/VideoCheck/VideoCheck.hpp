#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovi::testing {

// A picture decoded back by libavcodec, planes without padding.
struct DecodedPicture {
    int width = 0;
    int height = 0;
    bool key = false;
    std::int64_t time = 0;
    int matrix = 0; // AVColorSpace: 1 is BT.709, 5 and 6 are BT.601
    int range = 0;  // AVColorRange: 1 is video range
    std::vector<std::uint8_t> planes[3];

    std::uint8_t y(int x, int row) const { return planes[0][static_cast<std::size_t>(row) * width + x]; }
    std::uint8_t cb(int x, int row) const {
        return planes[1][static_cast<std::size_t>(row / 2) * ((width + 1) / 2) + x / 2];
    }
    std::uint8_t cr(int x, int row) const {
        return planes[2][static_cast<std::size_t>(row / 2) * ((width + 1) / 2) + x / 2];
    }
};

// libavcodec's h264 or hevc decoder set up with an avcC or hvcC record, fed frames whose NAL units are led by
// 4-byte lengths. Any error of the decoder counts: a test that checks a stream expects none.
class VideoCheck final {
public:
    VideoCheck(const std::string& codec, const std::vector<std::uint8_t>& configuration);
    ~VideoCheck();
    VideoCheck(const VideoCheck&) = delete;
    VideoCheck& operator=(const VideoCheck&) = delete;

    std::vector<DecodedPicture> decode(const std::vector<std::uint8_t>& frame, std::int64_t time = 0);
    std::vector<DecodedPicture> finish();

    int errors() const { return errors_; }

private:
    std::vector<DecodedPicture> receive();

    struct Context;
    std::unique_ptr<Context> context_;
    int errors_ = 0;
};

// Turns length-led NAL units into an Annex B byte stream (start code 00 00 00 01 before each unit).
std::vector<std::uint8_t> annexB(const std::vector<std::uint8_t>& lengthLed);

// Runs ffprobe on a file and answers its output (stdout), or throws with its error output.
std::string ffprobe(const std::vector<std::string>& arguments);

} // namespace tovi::testing
