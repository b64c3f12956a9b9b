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

bool fillBlack(std::uint8_t* into, std::ptrdiff_t rowBytes, int x, int y, int width, int height) {
    if (width <= 0 || height <= 0) {
        return true;
    }
    return media::fill({into + y * rowBytes + x * 4, width, height, rowBytes}, 0, 0, 0, 255);
}

} // namespace

PictureFitter::PictureFitter() : scaled_(std::make_unique<Scratch>()) {}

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
    if (source.pixels == nullptr || source.width < 1 || source.height < 1 || into == nullptr || width < 1 ||
        height < 1 || rowBytes < std::ptrdiff_t{width} * 4) {
        return false;
    }
    const int turns = ((quarterTurns % 4) + 4) % 4;
    const Placement placed = placement(source.width, source.height, turns, width, height);
    // Only the bars around the picture are filled; the picture's own area is written once, below.
    if (!placed.fills(width, height)) {
        const int below = placed.y + placed.height;
        const int right = placed.x + placed.width;
        if (!fillBlack(into, rowBytes, 0, 0, width, placed.y) ||
            !fillBlack(into, rowBytes, 0, below, width, height - below) ||
            !fillBlack(into, rowBytes, 0, placed.y, placed.x, placed.height) ||
            !fillBlack(into, rowBytes, right, placed.y, width - right, placed.height)) {
            return false;
        }
    }
    const media::PixelTarget target{into + placed.y * rowBytes + placed.x * 4, placed.width, placed.height,
                                    rowBytes};
    const bool odd = turns % 2 != 0;
    const int unturnedWidth = odd ? placed.height : placed.width;
    const int unturnedHeight = odd ? placed.width : placed.height;
    const bool sameSize = unturnedWidth == source.width && unturnedHeight == source.height;
    // Turning keeps every byte, so an opaque source needs no alpha pass then; scaling may round alpha down.
    if (turns == 0) {
        if (sameSize) {
            return media::copyOpaque(source, target);
        }
        return media::scale(source, target) && media::makeOpaque(target);
    }
    if (sameSize) {
        return media::rotate(source, target, turns) && (source.opaque || media::makeOpaque(target));
    }
    const std::ptrdiff_t scaledRowBytes = std::ptrdiff_t{unturnedWidth} * 4;
    std::uint8_t* memory = scaled_->take(static_cast<std::size_t>(scaledRowBytes) * unturnedHeight);
    if (memory == nullptr) {
        return false;
    }
    const media::PixelTarget scaled{memory, unturnedWidth, unturnedHeight, scaledRowBytes};
    return media::scale(source, scaled) && media::rotate(scaled.readable(), target, turns) &&
           media::makeOpaque(target);
}

} // namespace tovi::video
