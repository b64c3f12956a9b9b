#pragma once

#include "Platform/Media/I420Picture.hpp"

#include <cstdint>
#include <vector>

namespace tovi::media {

// Stretches a 32-bit picture whose bytes are blue, green, red and one unused byte to the size of an
// I420Picture and converts it to 4:2:0 with the BT.709 matrix, video range. libyuv scales (its own RGB to YUV
// conversion knows only BT.601); the conversion is ours. One scaler serves one thread.
class PictureScaler final {
public:
    void scale(const std::uint8_t* bgrx, int stride, int width, int height, I420Picture& into);

private:
    std::vector<std::uint8_t> scaled_; // the stretched picture, before conversion
};

// BT.709, video range, from BGRX pixels of the picture's size; each chroma sample from the mean of its 2 x 2
// pixels (the last column and row repeat when a side is odd).
void convertBt709(const std::uint8_t* bgrx, int stride, I420Picture& into);

} // namespace tovi::media
