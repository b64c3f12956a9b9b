#pragma once

#include "Platform/Media/PictureBands.hpp"
#include "Platform/Media/PixelBuffer.hpp"
#include "Platform/Media/PixelConversion.hpp"

namespace tovi::media {

// Operations on 32BGRA pictures, each over whole pictures of the sizes given, done in bands side by side
// (`bands`) with the result of doing them in one piece. Each answers false, having written nothing, when a
// size is not positive or the two sizes don't match what the operation needs.

// Sets every pixel of `target` to blue, green, red, alpha.
bool fill(const PixelTarget& target, std::uint8_t blue, std::uint8_t green, std::uint8_t red,
          std::uint8_t alpha, PictureBands& bands = PictureBands::shared());

// Copies a picture of the same size with every alpha byte set to 255, in one pass. Source and target may be
// the same memory.
bool copyOpaque(const PixelBuffer& source, const PixelTarget& target,
                PictureBands& bands = PictureBands::shared());

// The same on the calling thread alone, with stores that pass by the caches: for a large picture that another
// process reads next (a buffer handed to PipeWire), which a cached copy would first read in and then leave in
// caches nobody reads. Where the processor has no such stores, as copyOpaque on the calling thread.
bool copyOpaqueUncached(const PixelBuffer& source, const PixelTarget& target);

// Scales `source` to the size of `target` with a box filter (averaging; bilinear where libyuv has no box
// kernel for the ratio), then sets every alpha byte of `target` to 255 (the filter may round alpha down).
bool scaleOpaque(const PixelBuffer& source, const PixelTarget& target,
                 PictureBands& bands = PictureBands::shared());

// The same for a YUV picture. Shrunk to less than half both ways (libyuv's box filter), with the result of
// converting it whole to 32BGRA and scaling that: each band converts the source rows it reads a few at a time
// and scales them while they are in the cache. Any other size is filtered bilinearly, so the planes are
// scaled first (chroma to the picture's full size, see PlaneScaler) and only the scaled picture is converted:
// less than half the pixels when shrinking by 2/3, and the picture of scaling the conversion but for
// rounding.
bool scaleOpaque(const YuvPicture& source, const PixelTarget& target,
                 PictureBands& bands = PictureBands::shared());

// Turns `source` clockwise by `quarterTurns` (0 to 3) into `target`, whose size is the turned size.
bool rotate(const PixelBuffer& source, const PixelTarget& target, int quarterTurns,
            PictureBands& bands = PictureBands::shared());

// Sets every alpha byte of `target` to 255.
bool makeOpaque(const PixelTarget& target, PictureBands& bands = PictureBands::shared());

} // namespace tovi::media
