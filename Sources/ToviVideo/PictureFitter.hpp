#pragma once

#include "Platform/Media/DecodedPicture.hpp"
#include "Platform/Media/PictureBands.hpp"
#include "Platform/Media/PixelBuffer.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace tovi::video {

// Where a fitted picture lies in its destination.
struct Placement {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    bool fills(int destinationWidth, int destinationHeight) const {
        return x == 0 && y == 0 && width == destinationWidth && height == destinationHeight;
    }
    bool operator==(const Placement&) const = default;
};

// Fits a 32BGRA picture into a destination of a given size: turned clockwise by quarter turns, scaled with
// its aspect kept, centred, opaque black around it, every pixel opaque. Writes straight into the caller's
// memory, the work of each picture shared out in bands (`bands`). One per consumer, used by one thread at a
// time.
class PictureFitter final {
public:
    explicit PictureFitter(media::PictureBands& bands = media::PictureBands::shared());
    ~PictureFitter();
    PictureFitter(const PictureFitter&) = delete;
    PictureFitter& operator=(const PictureFitter&) = delete;

    // Clockwise quarter turns (0 to 3) for an angle in degrees, or absent when it is no multiple of 90.
    static std::optional<int> quarterTurns(std::int64_t degrees);

    static Placement placement(int sourceWidth, int sourceHeight, int quarterTurns, int width, int height);

    // Writes the fitted picture into `width` × `height` pixels at `into`, `rowBytes` apart; nothing beyond
    // them is touched. True when the whole destination was written; after false the destination may be partly
    // written.
    bool fit(const media::PixelBuffer& source, int quarterTurns, std::uint8_t* into, int width, int height,
             std::ptrdiff_t rowBytes);

    // The same for a decoded picture. One that needs no turning is converted straight into the destination,
    // and scaled in the same pass where it must be.
    bool fit(const media::DecodedPicture& source, int quarterTurns, std::uint8_t* into, int width, int height,
             std::ptrdiff_t rowBytes);

private:
    struct Target;
    class Scratch;

    std::optional<Target> place(int sourceWidth, int sourceHeight, int quarterTurns, std::uint8_t* into,
                                int width, int height, std::ptrdiff_t rowBytes);
    bool draw(const media::PixelBuffer& source, const Target& target);

    media::PictureBands& bands_;
    std::unique_ptr<Scratch> scaled_; // the scaled picture before it is turned
};

} // namespace tovi::video
