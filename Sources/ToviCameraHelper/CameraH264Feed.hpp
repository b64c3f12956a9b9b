#pragma once

#include "Platform/Media/H264DecompressionSession.hpp"
#include "ToviCameraHelper/CameraFeed.hpp"
#include "ToviCameraHelper/CameraSystem.hpp"
#include "ToviVideo/H264Decoder.hpp"
#include "ToviVideo/HelperRecord.hpp"
#include "ToviVideo/Pace.hpp"
#include "ToviVideo/PictureFitter.hpp"
#include "ToviVideo/PictureSlots.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovi::camera {

// The feed-h264 command: decodes the record stream's H.264, turns each picture by the asked quarter turns
// and fits it into a picture of the camera size, feeds it into the camera's sink and, while the main
// application asks for it, writes a preview of it into a three-slot picture file at most 15 times a second.
// The sink need not be there: the feed decodes anyway and looks for it every 2 s, also after the extension
// behind it has gone. Once the sink has been started, every decoded picture is counted, sent or dropped, so
// the summary lines (the last one at the end) account for each.
//
// One thread does everything: reading, decoding, fitting, feeding, slot writes and line writes, so lines
// come in the order of the input. Ends never happen inside a decoder call or a line write: a failed decoder
// or a closed standard output is noted there and acted on when the call has returned.
class CameraH264Feed final {
public:
    using Line = std::function<bool(std::string_view line)>; // one protocol line; false when output is gone
    using Say = CameraFeed::Say;
    using Now = CameraFeed::Now;

    static constexpr std::uint64_t previewNanos = 66'666'666;

    CameraH264Feed(int width, int height, int quarterTurns, cameraclient::CameraSystem& system,
                   media::H264Decompression& decompression, Line line, Say say, Now now);
    ~CameraH264Feed();
    CameraH264Feed(const CameraH264Feed&) = delete;
    CameraH264Feed& operator=(const CameraH264Feed&) = delete;

    // The whole command over `input`: answers 0 at the end of input, at its stop or when the output is gone,
    // 1 on an out-of-step input or a decoder failure. The sink is stopped, and the last summary said, before
    // it answers.
    int run(FeedInput& input);

    // The steps of run(), for tests that hand records in directly.
    void begin();
    // Takes one record; false once the feed must end (see `status`).
    bool take(const video::HelperRecord& record);
    // Stops the sink if connected, says the last summary and answers the status of the end.
    int finish();

    CameraFeed& feed() { return feed_; }
    bool previewing() const { return preview_ != nullptr; }
    std::int64_t previewSequence() const { return previewSequence_; }

private:
    void took(const media::DecodedPicture& picture);
    void showPreview(std::span<const std::uint8_t> payload);
    void writePreview(const cameraclient::Frame& frame);
    void writeLine(std::string_view line);

    int width_;
    int height_;
    int quarterTurns_;
    CameraFeed feed_;
    Line line_;
    Say say_;
    Now now_;
    media::H264Decompression& decompression_;
    video::PictureFitter fitter_;
    video::PictureFitter previewFitter_;
    video::Pace previewPace_{previewNanos};
    std::unique_ptr<video::PictureSlots> preview_;
    std::int64_t previewSequence_ = 0;
    std::unique_ptr<video::H264Decoder> decoder_;
    std::optional<std::string> failure_; // the decoder's failure, acted on after its call
    bool outputGone_ = false;
    int status_ = 0;
};

} // namespace tovi::camera
