#pragma once

#include "Platform/Media/PictureBands.hpp"
#include "Platform/Media/PixelBuffer.hpp"

#include <array>
#include <cstdint>

namespace tovi::media {

// How a decoded picture's planes are laid out.
enum class YuvLayout {
    i420,    // 8 bits, chroma halved both ways
    i422,    // 8 bits, chroma halved across
    i444,    // 8 bits, full chroma
    i420p10, // 10 bits in 16-bit little-endian samples, chroma halved both ways
    i444p10  // 10 bits in 16-bit little-endian samples, full chroma
};

// The colour matrix a stream names; streams that name none are taken as BT.601.
enum class ColourMatrix { bt601, bt709, bt2020 };

// A planar YUV picture as a decoder hands it over.
struct YuvPicture {
    YuvLayout layout = YuvLayout::i420;
    ColourMatrix matrix = ColourMatrix::bt601;
    bool fullRange = false;
    int width = 0;
    int height = 0;
    std::array<const std::uint8_t*, 3> planes{}; // Y, U (Cb), V (Cr)
    std::array<int, 3> rowBytes{};
};

// Converts `source` to 32BGRA with alpha 255 into `target`, which has the same size, in bands side by side.
// False when the sizes differ or are not positive.
bool convertToBgra(const YuvPicture& source, const PixelTarget& target,
                   PictureBands& bands = PictureBands::shared());

// Converts rows `first` to `end` - 1 of `source` into the same rows of `target`, which has the same size; the
// result is that of converting the whole picture. `first` is a multiple of rowStep(source.layout).
bool convertRows(const YuvPicture& source, const PixelTarget& target, int first, int end);

// Where a band of rows may start: 2 where two rows share a row of chroma, else 1.
int rowStep(YuvLayout layout);

} // namespace tovi::media
