#include "Platform/Media/PictureScaler.hpp"

#include <libyuv/scale_argb.h>
#include <stdexcept>

namespace tovi::media {

namespace {

// BT.709 in video range as 8-bit fixed point (ITU-R BT.709-6 with 219 and 224 steps): luma weights times 256,
// chroma weights times 256 for a sum of four pixels, so their results are shifted by 8 and 10 bits. Each row
// of chroma weights adds up to 0, so grey stays exactly at 128.
constexpr int yR = 47, yG = 157, yB = 16;
constexpr int cbR = -26, cbG = -86, cbB = 112;
constexpr int crR = 112, crG = -102, crB = -10;

inline std::uint8_t luma(const std::uint8_t* pixel) {
    return static_cast<std::uint8_t>((yR * pixel[2] + yG * pixel[1] + yB * pixel[0] + (16 << 8) + 128) >> 8);
}

} // namespace

void convertBt709(const std::uint8_t* bgrx, int stride, I420Picture& into) {
    const int width = into.width();
    const int height = into.height();
    const int chromaWidth = into.planeWidth(1);
    for (int row = 0; row < height; row += 2) {
        const std::uint8_t* top = bgrx + static_cast<std::ptrdiff_t>(row) * stride;
        const std::uint8_t* bottom = row + 1 < height ? top + stride : top;
        std::uint8_t* lumaTop = into.plane(0) + static_cast<std::ptrdiff_t>(row) * into.stride(0);
        std::uint8_t* lumaBottom = lumaTop + into.stride(0);
        // Plain loops over whole pixels, which the compiler turns into vector code.
        for (int x = 0; x < width; ++x) {
            lumaTop[x] = luma(top + 4 * x);
        }
        if (row + 1 < height) {
            for (int x = 0; x < width; ++x) {
                lumaBottom[x] = luma(bottom + 4 * x);
            }
        }
        std::uint8_t* cb = into.plane(1) + static_cast<std::ptrdiff_t>(row / 2) * into.stride(1);
        std::uint8_t* cr = into.plane(2) + static_cast<std::ptrdiff_t>(row / 2) * into.stride(2);
        const int pairs = width / 2;
        for (int x = 0; x < pairs; ++x) {
            const std::uint8_t* a = top + 8 * x;
            const std::uint8_t* b = bottom + 8 * x;
            const int blue = a[0] + a[4] + b[0] + b[4];
            const int green = a[1] + a[5] + b[1] + b[5];
            const int red = a[2] + a[6] + b[2] + b[6];
            cb[x] =
                static_cast<std::uint8_t>((cbR * red + cbG * green + cbB * blue + (128 << 10) + 512) >> 10);
            cr[x] =
                static_cast<std::uint8_t>((crR * red + crG * green + crB * blue + (128 << 10) + 512) >> 10);
        }
        if (pairs < chromaWidth) {
            const std::uint8_t* a = top + 4 * (width - 1);
            const std::uint8_t* b = bottom + 4 * (width - 1);
            const int blue = 2 * (a[0] + b[0]);
            const int green = 2 * (a[1] + b[1]);
            const int red = 2 * (a[2] + b[2]);
            cb[pairs] =
                static_cast<std::uint8_t>((cbR * red + cbG * green + cbB * blue + (128 << 10) + 512) >> 10);
            cr[pairs] =
                static_cast<std::uint8_t>((crR * red + crG * green + crB * blue + (128 << 10) + 512) >> 10);
        }
    }
}

void PictureScaler::scale(const std::uint8_t* bgrx, int stride, int width, int height, I420Picture& into) {
    if (width == into.width() && height == into.height()) {
        convertBt709(bgrx, stride, into);
        return;
    }
    // libyuv's "ARGB" is blue, green, red, alpha in memory: our layout. The box filter, where libyuv has one
    // for the ratio, averages every source pixel; otherwise it blends the nearest four.
    const int scaledStride = into.width() * 4;
    scaled_.resize(static_cast<std::size_t>(scaledStride) * static_cast<std::size_t>(into.height()));
    if (libyuv::ARGBScale(bgrx, stride, width, height, scaled_.data(), scaledStride, into.width(),
                          into.height(), libyuv::kFilterBox) != 0) {
        throw std::runtime_error("no scaler for these sizes");
    }
    convertBt709(scaled_.data(), scaledStride, into);
}

} // namespace tovi::media
