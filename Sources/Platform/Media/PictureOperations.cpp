#include "Platform/Media/PictureOperations.hpp"

#include <climits>
#include <cstring>
#include <libyuv/planar_functions.h>
#include <libyuv/rotate_argb.h>
#include <libyuv/scale_argb.h>

namespace tovi::media {

namespace {

constexpr std::uint32_t opaque = 0xFF000000u; // the alpha byte of a little-endian B, G, R, A word
using Words = std::uint32_t __attribute__((vector_size(16)));
constexpr Words opaqueWords = {opaque, opaque, opaque, opaque};

bool usable(int width, int height, std::ptrdiff_t rowBytes) {
    return width > 0 && height > 0 && rowBytes >= std::ptrdiff_t{width} * 4 && rowBytes <= INT_MAX;
}

bool usable(const PixelBuffer& picture) {
    return picture.pixels != nullptr && usable(picture.width, picture.height, picture.rowBytes);
}

bool usable(const PixelTarget& picture) {
    return picture.pixels != nullptr && usable(picture.width, picture.height, picture.rowBytes);
}

int stride(std::ptrdiff_t rowBytes) {
    return static_cast<int>(rowBytes);
}

} // namespace

bool fill(const PixelTarget& target, std::uint8_t blue, std::uint8_t green, std::uint8_t red,
          std::uint8_t alpha) {
    if (!usable(target)) {
        return false;
    }
    const std::uint32_t value = std::uint32_t{blue} | std::uint32_t{green} << 8 | std::uint32_t{red} << 16 |
                                std::uint32_t{alpha} << 24;
    return libyuv::ARGBRect(target.pixels, stride(target.rowBytes), 0, 0, target.width, target.height,
                            value) == 0;
}

bool copyOpaque(const PixelBuffer& source, const PixelTarget& target) {
    if (!usable(source) || !usable(target) || source.width != target.width ||
        source.height != target.height) {
        return false;
    }
    const auto rowBytes = static_cast<std::size_t>(target.width) * 4;
    for (int y = 0; y < target.height; ++y) {
        const std::uint8_t* in = source.pixels + y * source.rowBytes;
        std::uint8_t* out = target.pixels + y * target.rowBytes;
        if (source.opaque) {
            if (in != out) {
                std::memcpy(out, in, rowBytes);
            }
            continue;
        }
        // Four pixels a step in a 16-byte vector (SSE2 and NEON alike); libyuv has no pass that copies and
        // sets alpha at once.
        std::size_t x = 0;
        for (; x + sizeof(Words) <= rowBytes; x += sizeof(Words)) {
            Words words;
            std::memcpy(&words, in + x, sizeof words);
            words |= opaqueWords;
            std::memcpy(out + x, &words, sizeof words);
        }
        for (; x < rowBytes; x += 4) {
            std::uint32_t word;
            std::memcpy(&word, in + x, 4);
            word |= opaque;
            std::memcpy(out + x, &word, 4);
        }
    }
    return true;
}

bool makeOpaque(const PixelTarget& target) {
    return copyOpaque(target.readable(), target);
}

bool scale(const PixelBuffer& source, const PixelTarget& target) {
    if (!usable(source) || !usable(target)) {
        return false;
    }
    return libyuv::ARGBScale(source.pixels, stride(source.rowBytes), source.width, source.height,
                             target.pixels, stride(target.rowBytes), target.width, target.height,
                             libyuv::kFilterBox) == 0;
}

bool rotate(const PixelBuffer& source, const PixelTarget& target, int quarterTurns) {
    if (!usable(source) || !usable(target) || quarterTurns < 0 || quarterTurns > 3) {
        return false;
    }
    const bool odd = quarterTurns % 2 == 1;
    if (target.width != (odd ? source.height : source.width) ||
        target.height != (odd ? source.width : source.height)) {
        return false;
    }
    static constexpr libyuv::RotationMode modes[] = {libyuv::kRotate0, libyuv::kRotate90, libyuv::kRotate180,
                                                     libyuv::kRotate270};
    return libyuv::ARGBRotate(source.pixels, stride(source.rowBytes), target.pixels, stride(target.rowBytes),
                              source.width, source.height, modes[quarterTurns]) == 0;
}

} // namespace tovi::media
