/*
 * Converts planar YUV pictures to 32BGRA through libyuv, picking its constants from the stream's
 * matrix and range. convertToBgra splits the rows into bands, and each band goes to convertRows.
 * convertRows moves each plane pointer to the band's first row, dividing chroma rows by rowStep,
 * and converts a view that is only that band's rows. Bands start on multiples of rowStep, so no
 * chroma row is split between two bands.
 */
#include "Platform/Media/PixelConversion.hpp"

#include <libyuv/convert_argb.h>

namespace tovi::media {

namespace {

// bt601, and any value the switch does not name, falls through to the BT.601 tables; fullRange
// picks the full-range table of each matrix.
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

// For the 10-bit layouts: plane bytes read as 16-bit samples, with their byte strides halved by
// the callers.
const std::uint16_t* samples(const std::uint8_t* plane) {
    return reinterpret_cast<const std::uint16_t*>(plane);
}

bool sameSize(const YuvPicture& source, const PixelTarget& target) {
    return source.width >= 1 && source.height >= 1 && source.width == target.width &&
           source.height == target.height;
}

bool convert(const YuvPicture& source, std::uint8_t* into, int rowBytes) {
    // libyuv's "ARGB" is B, G, R, A in memory: our 32BGRA.
    const auto* constants = constantsFor(source.matrix, source.fullRange);
    const auto& p = source.planes;
    const auto& s = source.rowBytes;
    // Starts at -1, so a layout with no case answers false.
    int result = -1;
    switch (source.layout) {
    case YuvLayout::i420:
        result = libyuv::I420ToARGBMatrix(p[0], s[0], p[1], s[1], p[2], s[2], into, rowBytes, constants,
                                          source.width, source.height);
        break;
    case YuvLayout::i422:
        result = libyuv::I422ToARGBMatrix(p[0], s[0], p[1], s[1], p[2], s[2], into, rowBytes, constants,
                                          source.width, source.height);
        break;
    case YuvLayout::i444:
        result = libyuv::I444ToARGBMatrix(p[0], s[0], p[1], s[1], p[2], s[2], into, rowBytes, constants,
                                          source.width, source.height);
        break;
    case YuvLayout::i420p10:
        // 16-bit planes: libyuv counts their strides in samples.
        result = libyuv::I010ToARGBMatrix(samples(p[0]), s[0] / 2, samples(p[1]), s[1] / 2, samples(p[2]),
                                          s[2] / 2, into, rowBytes, constants, source.width, source.height);
        break;
    case YuvLayout::i444p10:
        result = libyuv::I410ToARGBMatrix(samples(p[0]), s[0] / 2, samples(p[1]), s[1] / 2, samples(p[2]),
                                          s[2] / 2, into, rowBytes, constants, source.width, source.height);
        break;
    }
    return result == 0;
}

} // namespace

int rowStep(YuvLayout layout) {
    // Only the two 4:2:0 layouts share a chroma row between two picture rows.
    return layout == YuvLayout::i420 || layout == YuvLayout::i420p10 ? 2 : 1;
}

bool convertRows(const YuvPicture& source, const PixelTarget& target, int first, int end) {
    const int step = rowStep(source.layout);
    // For i420, first = 3 is refused because chroma row 1 serves rows 2 and 3; end = first is
    // refused as an empty band.
    if (!sameSize(source, target) || first < 0 || first % step != 0 || end > source.height || first >= end) {
        return false;
    }
    YuvPicture rows = source;
    rows.height = end - first;
    for (std::size_t i = 0; i < rows.planes.size(); ++i) {
        // For i420 with first = 4, luma moves 4 rows and each chroma plane moves 2.
        const int row = i == 0 ? first : first / step;
        rows.planes[i] += std::ptrdiff_t{row} * source.rowBytes[i];
    }
    return convert(rows, target.pixels + std::ptrdiff_t{first} * target.rowBytes,
                   static_cast<int>(target.rowBytes));
}

bool convertToBgra(const YuvPicture& source, const PixelTarget& target, PictureBands& bands) {
    if (!sameSize(source, target)) {
        return false;
    }
    // The pixel count is formed in long long so that width times height cannot overflow int.
    return bands.rows(source.height, static_cast<long long>(source.width) * source.height,
                      rowStep(source.layout),
                      [&](int first, int end) { return convertRows(source, target, first, end); });
}

} // namespace tovi::media
