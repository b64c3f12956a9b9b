#pragma once

#include "Platform/Media/PixelBuffer.hpp"

namespace tovi::media {

// Operations on 32BGRA pictures, each over whole pictures of the sizes given. Each answers false, having
// written nothing, when a size is not positive or the two sizes don't match what the operation needs.

// Sets every pixel of `target` to blue, green, red, alpha.
bool fill(const PixelTarget& target, std::uint8_t blue, std::uint8_t green, std::uint8_t red,
          std::uint8_t alpha);

// Copies a picture of the same size with every alpha byte set to 255, in one pass. Source and target may be
// the same memory.
bool copyOpaque(const PixelBuffer& source, const PixelTarget& target);

// Scales `source` to the size of `target` with a box filter (averaging; bilinear where libyuv has no box
// kernel for the ratio).
bool scale(const PixelBuffer& source, const PixelTarget& target);

// Turns `source` clockwise by `quarterTurns` (0 to 3) into `target`, whose size is the turned size.
bool rotate(const PixelBuffer& source, const PixelTarget& target, int quarterTurns);

// Sets every alpha byte of `target` to 255.
bool makeOpaque(const PixelTarget& target);

} // namespace tovi::media
