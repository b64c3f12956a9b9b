#pragma once

#include "Platform/Media/H264DecompressionSession.hpp"
#include "ToviVideo/H264Decoder.hpp"
#include "ToviVideo/HelperRecord.hpp"
#include "ToviVideo/HelperSize.hpp"
#include "ToviVideo/PictureFitter.hpp"
#include "ToviVideo/PictureSlots.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tovi::decode {

// One mirroring run: takes the records of the stream, decodes the video, fits every picture to the output
// size, writes it into the next slot of the picture file and announces it with an "F" line.
class Mirror final {
public:
    using Line = std::function<void(std::string_view line)>;        // one protocol line to standard output
    using Say = std::function<void(const std::string& note)>;       // one note to standard error
    using Failed = std::function<void(const std::string& message)>; // the decoder failed for good

    Mirror(std::unique_ptr<video::PictureSlots> slots, video::HelperSize size, Line line, Say say,
           Failed failed, media::H264Decompression& decompression,
           video::H264Decoder::Now now = video::H264Decoder::uptimeNanoseconds);
    Mirror(const Mirror&) = delete;
    Mirror& operator=(const Mirror&) = delete;

    void take(const video::HelperRecord& record);

private:
    void show(const media::DecodedPicture& picture);

    std::unique_ptr<video::PictureSlots> slots_;
    video::HelperSize size_;
    Line line_;
    Say say_;
    Failed failed_;
    video::PictureFitter fitter_;
    std::unique_ptr<video::H264Decoder> decoder_;
    bool saidUnwritten_ = false;
};

} // namespace tovi::decode
