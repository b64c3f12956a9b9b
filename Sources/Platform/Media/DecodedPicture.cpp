/*
 * Gives a decoded picture as 32BGRA: a 32BGRA picture as it is, a YUV one converted into its
 * memory each call.
 */
#include "Platform/Media/DecodedPicture.hpp"

namespace tovi::media {

std::optional<PixelBuffer> DecodedPicture::bgra(PictureBands& bands) const {
    if (!yuv_) {
        return bgra_;
    }
    if (memory_.pixels == nullptr || !convertToBgra(*yuv_, memory_, bands)) {
        return std::nullopt;
    }
    return memory_.readable(true); // the conversion writes alpha 255
}

} // namespace tovi::media
