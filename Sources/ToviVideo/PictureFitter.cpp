#include "ToviVideo/PictureFitter.hpp"

#include "Platform/Media/PictureOperations.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tovi::video {

// Memory that only grows: a larger request frees the old block and takes exactly the new size, 64-byte
// aligned.
class PictureFitter::Scratch {
public:
    ~Scratch() { std::free(memory_); }

    std::uint8_t* take(std::size_t size) {
        if (size > size_) {
            std::free(memory_);
            memory_ = static_cast<std::uint8_t*>(std::aligned_alloc(64, (size + 63) / 64 * 64));
            size_ = memory_ != nullptr ? size : 0;
        }
        return memory_;
    }

private:
    std::uint8_t* memory_ = nullptr;
    std::size_t size_ = 0;
};

namespace {

// A side of the fitted picture: the scaled side, at least 1 and at most the destination's side, and the whole
// side when it falls less than 3 pixels short of it.
int fittedSide(int full, int side, double scale) {
    auto value = static_cast<std::int64_t>(std::round(side * scale));
    value = std::clamp<std::int64_t>(value, 1, full);
    if (full - value < 3) {
        value = full;
    }
    return static_cast<int>(value);
}

bool fillBlack(std::uint8_t* into, std::ptrdiff_t rowBytes, int x, int y, int width, int height,
               media::PictureBands& bands) {
    if (width <= 0 || height <= 0) {
        return true;
    }
    return media::fill({into + y * rowBytes + x * 4, width, height, rowBytes}, 0, 0, 0, 255, bands);
}

} // namespace

// The part of the destination that the picture goes in, and how it gets there.
struct PictureFitter::Target {
    media::PixelTarget pixels;
    int turns;
    bool sameSize;                     // as the source's, before turning
    int unturnedWidth, unturnedHeight; // the picture's size before it is turned
};

PictureFitter::PictureFitter(media::PictureBands& bands)
    : bands_(bands), scaled_(std::make_unique<Scratch>()) {}

PictureFitter::~PictureFitter() = default;

std::optional<int> PictureFitter::quarterTurns(std::int64_t degrees) {
    std::int64_t reduced = degrees % 360;
    if (reduced < 0) {
        reduced += 360;
    }
    if (reduced % 90 != 0) {
        return std::nullopt;
    }
    return static_cast<int>(reduced / 90);
}

Placement PictureFitter::placement(int sourceWidth, int sourceHeight, int quarterTurns, int width,
                                   int height) {
    const bool odd = quarterTurns % 2 != 0;
    const int turnedWidth = odd ? sourceHeight : sourceWidth;
    const int turnedHeight = odd ? sourceWidth : sourceHeight;
    const double scale =
        std::min(static_cast<double>(width) / turnedWidth, static_cast<double>(height) / turnedHeight);
    Placement placed;
    placed.width = fittedSide(width, turnedWidth, scale);
    placed.height = fittedSide(height, turnedHeight, scale);
    placed.x = (width - placed.width) / 2;
    placed.y = (height - placed.height) / 2;
    return placed;
}

bool PictureFitter::fit(const media::PixelBuffer& source, int quarterTurns, std::uint8_t* into, int width,
                        int height, std::ptrdiff_t rowBytes) {
    if (source.pixels == nullptr) {
        return false;
    }
    const auto target = place(source.width, source.height, quarterTurns, into, width, height, rowBytes);
    return target && draw(source, *target);
}

bool PictureFitter::fit(const media::DecodedPicture& source, int quarterTurns, std::uint8_t* into, int width,
                        int height, std::ptrdiff_t rowBytes) {
    const media::YuvPicture* yuv = source.yuv();
    if (yuv == nullptr) {
        const auto bgra = source.bgra(bands_);
        return bgra && fit(*bgra, quarterTurns, into, width, height, rowBytes);
    }
    const auto target = place(source.width(), source.height(), quarterTurns, into, width, height, rowBytes);
    if (!target) {
        return false;
    }
    // Converted pictures are opaque; the turned ones take the way of any other picture once converted.
    if (target->turns == 0) {
        return target->sameSize ? media::convertToBgra(*yuv, target->pixels, bands_)
                                : media::scaleOpaque(*yuv, target->pixels, bands_);
    }
    const auto bgra = source.bgra(bands_);
    return bgra && draw(*bgra, *target);
}

// Checks the destination, writes the bars around the picture and tells where and how the picture goes;
// nothing when the destination is refused.
std::optional<PictureFitter::Target> PictureFitter::place(int sourceWidth, int sourceHeight, int quarterTurns,
                                                          std::uint8_t* into, int width, int height,
                                                          std::ptrdiff_t rowBytes) {
    if (sourceWidth < 1 || sourceHeight < 1 || into == nullptr || width < 1 || height < 1 ||
        rowBytes < std::ptrdiff_t{width} * 4) {
        return std::nullopt;
    }
    const int turns = ((quarterTurns % 4) + 4) % 4;
    const Placement placed = placement(sourceWidth, sourceHeight, turns, width, height);
    // Only the bars around the picture are filled; the picture's own area is written once, afterwards.
    if (!placed.fills(width, height)) {
        const int below = placed.y + placed.height;
        const int right = placed.x + placed.width;
        if (!fillBlack(into, rowBytes, 0, 0, width, placed.y, bands_) ||
            !fillBlack(into, rowBytes, 0, below, width, height - below, bands_) ||
            !fillBlack(into, rowBytes, 0, placed.y, placed.x, placed.height, bands_) ||
            !fillBlack(into, rowBytes, right, placed.y, width - right, placed.height, bands_)) {
            return std::nullopt;
        }
    }
    const bool odd = turns % 2 != 0;
    Target target{{into + placed.y * rowBytes + placed.x * 4, placed.width, placed.height, rowBytes},
                  turns,
                  false,
                  odd ? placed.height : placed.width,
                  odd ? placed.width : placed.height};
    target.sameSize = target.unturnedWidth == sourceWidth && target.unturnedHeight == sourceHeight;
    return target;
}

bool PictureFitter::draw(const media::PixelBuffer& source, const Target& target) {
    if (target.turns == 0) {
        return target.sameSize ? media::copyOpaque(source, target.pixels, bands_)
                               : media::scaleOpaque(source, target.pixels, bands_);
    }
    // Turning keeps every byte, so an opaque source needs no alpha pass then; scaling may round alpha down.
    if (target.sameSize) {
        return media::rotate(source, target.pixels, target.turns, bands_) &&
               (source.opaque || media::makeOpaque(target.pixels, bands_));
    }
    const std::ptrdiff_t scaledRowBytes = std::ptrdiff_t{target.unturnedWidth} * 4;
    std::uint8_t* memory = scaled_->take(static_cast<std::size_t>(scaledRowBytes) * target.unturnedHeight);
    if (memory == nullptr) {
        return false;
    }
    const media::PixelTarget scaled{memory, target.unturnedWidth, target.unturnedHeight, scaledRowBytes};
    return media::scaleOpaque(source, scaled, bands_) &&
           media::rotate(scaled.readable(true), target.pixels, target.turns, bands_);
}

} // namespace tovi::video
