#include "Platform/Media/PictureScaler.hpp"

#include <stdexcept>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace tovi::media {

PictureScaler::~PictureScaler() {
    sws_freeContext(context_);
}

void PictureScaler::scale(const std::uint8_t* bgrx, int stride, int width, int height, I420Picture& into) {
    // The fast bilinear filter keeps a screen's text legible at the sizes a stream uses, for about half of
    // what the bilinear, area or bicubic filters cost.
    const Sizes sizes{width, height, into.width(), into.height()};
    if (context_ == nullptr || !(sizes == sizes_)) {
        sws_freeContext(context_);
        context_ = sws_getContext(width, height, AV_PIX_FMT_BGR0, into.width(), into.height(),
                                  AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        if (context_ == nullptr) {
            throw std::runtime_error("no scaler for these sizes");
        }
        // The source is RGB (always full range); the destination gets the BT.709 matrix in video range.
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(context_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
        sizes_ = sizes;
    }

    const std::uint8_t* source[4] = {bgrx, nullptr, nullptr, nullptr};
    const int sourceStrides[4] = {stride, 0, 0, 0};
    std::uint8_t* planes[4] = {into.plane(0), into.plane(1), into.plane(2), nullptr};
    const int strides[4] = {into.stride(0), into.stride(1), into.stride(2), 0};
    sws_scale(context_, source, sourceStrides, 0, height, planes, strides);
}

} // namespace tovi::media
