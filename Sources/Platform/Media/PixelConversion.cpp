#include "Platform/Media/PixelConversion.hpp"

#include <libyuv/convert_argb.h>

namespace tovi::media {

namespace {

const libyuv::YuvConstants* constantsFor(ColourMatrix matrix, bool fullRange) {
    switch (matrix) {
    case ColourMatrix::bt709:
        return fullRange ? &libyuv::kYuvF709Constants : &libyuv::kYuvH709Constants;
    case ColourMatrix::bt2020:
        return fullRange ? &libyuv::kYuvV2020Constants : &libyuv::kYuv2020Constants;
    case ColourMatrix::bt601:
        break;
    }
    return fullRange ? &libyuv::kYuvJPEGConstants : &libyuv::kYuvI601Constants;
}

const std::uint16_t* samples(const std::uint8_t* plane) {
    return reinterpret_cast<const std::uint16_t*>(plane);
}

} // namespace

bool convertToBgra(const YuvPicture& source, const PixelTarget& target) {
    if (source.width < 1 || source.height < 1 || source.width != target.width ||
        source.height != target.height) {
        return false;
    }
    // libyuv's "ARGB" is B, G, R, A in memory: our 32BGRA.
    const auto* constants = constantsFor(source.matrix, source.fullRange);
    const auto& p = source.planes;
    const auto& s = source.rowBytes;
    const int rowBytes = static_cast<int>(target.rowBytes);
    int result = -1;
    switch (source.layout) {
    case YuvLayout::i420:
        result = libyuv::I420ToARGBMatrix(p[0], s[0], p[1], s[1], p[2], s[2], target.pixels, rowBytes,
                                          constants, source.width, source.height);
        break;
    case YuvLayout::i422:
        result = libyuv::I422ToARGBMatrix(p[0], s[0], p[1], s[1], p[2], s[2], target.pixels, rowBytes,
                                          constants, source.width, source.height);
        break;
    case YuvLayout::i444:
        result = libyuv::I444ToARGBMatrix(p[0], s[0], p[1], s[1], p[2], s[2], target.pixels, rowBytes,
                                          constants, source.width, source.height);
        break;
    case YuvLayout::i420p10:
        // 16-bit planes: libyuv counts their strides in samples.
        result = libyuv::I010ToARGBMatrix(samples(p[0]), s[0] / 2, samples(p[1]), s[1] / 2, samples(p[2]),
                                          s[2] / 2, target.pixels, rowBytes, constants, source.width,
                                          source.height);
        break;
    }
    return result == 0;
}

} // namespace tovi::media
