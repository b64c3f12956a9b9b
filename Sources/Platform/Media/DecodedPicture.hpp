#pragma once

#include "Platform/Media/PictureBands.hpp"
#include "Platform/Media/PixelBuffer.hpp"
#include "Platform/Media/PixelConversion.hpp"

#include <optional>

namespace tovi::media {

// A picture as a decoder hands it over, valid during that call only: 32BGRA already, or YUV planes together
// with memory of the picture's size for their 32BGRA form. YUV is turned into 32BGRA where and when it is
// read, so that a picture can be converted, scaled and written in one pass (see scaleOpaque), or converted
// straight into its destination.
class DecodedPicture {
public:
    explicit DecodedPicture(const PixelBuffer& bgra)
        : bgra_(bgra), width_(bgra.width), height_(bgra.height) {}
    DecodedPicture(const YuvPicture& yuv, const PixelTarget& memory)
        : yuv_(yuv), memory_(memory), width_(yuv.width), height_(yuv.height) {}

    int width() const { return width_; }
    int height() const { return height_; }

    // The planes of a YUV picture; null for a 32BGRA one.
    const YuvPicture* yuv() const { return yuv_ ? &*yuv_ : nullptr; }

    // A YUV picture's memory for its 32BGRA form.
    const PixelTarget& memory() const { return memory_; }

    // The whole picture as 32BGRA; a YUV picture is converted into its memory first (nothing when that
    // fails).
    std::optional<PixelBuffer> bgra(PictureBands& bands = PictureBands::shared()) const;

private:
    PixelBuffer bgra_;
    std::optional<YuvPicture> yuv_;
    PixelTarget memory_;
    int width_;
    int height_;
};

} // namespace tovi::media
