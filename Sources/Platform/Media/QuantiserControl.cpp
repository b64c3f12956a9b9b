#include "Platform/Media/QuantiserControl.hpp"

#include <algorithm>
#include <cmath>

namespace tovi::media {

namespace {

// Frame size by the model: scale × 2^(−quantiser / 6).
double scaleFor(double bits, int quantiser) {
    return bits * std::exp2(quantiser / 6.0);
}

int quantiserFor(double scale, double bits) {
    return static_cast<int>(std::lround(6.0 * std::log2(scale / std::max(bits, 1.0))));
}

} // namespace

QuantiserControl::QuantiserControl(int width, int height, std::int64_t bitrate, int fps)
    : bitrate_(bitrate), fps_(fps) {
    // A first guess for screen content: about one bit per pixel for a key frame at quantiser 30, and an
    // eighth of that for the frames after it. The first frames correct it.
    keyScale_ = scaleFor(static_cast<double>(width) * height, 30);
    otherScale_ = keyScale_ / 8;
}

double QuantiserControl::frameBudget() const {
    const double perFrame = static_cast<double>(bitrate_) / fps_;
    // Pay back what was spent beyond the rate over half a second of frames.
    const double payback = balance_ / std::max(1.0, fps_ / 2.0);
    return std::clamp(perFrame - payback, perFrame / 4, perFrame * 2);
}

int QuantiserControl::quantiser(bool key) const {
    if (key) {
        // A key frame may take a few frames' share; it refreshes the whole picture.
        return std::clamp(quantiserFor(keyScale_, frameBudget() * 4), lowest, highest);
    }
    int chosen = quantiserFor(otherScale_, frameBudget());
    if (lastQuantiser_ >= 0) {
        // Steps are limited so that one odd frame (a still picture, a sudden scroll) does not swing the
        // quality; upward steps may be larger, as overspending is what builds delay.
        chosen = std::clamp(chosen, lastQuantiser_ - 3, lastQuantiser_ + 6);
    }
    return std::clamp(chosen, lowest, highest);
}

void QuantiserControl::encoded(std::int64_t bits, int quantiser, bool key, std::int64_t milliseconds) {
    const double perSecond = static_cast<double>(bitrate_);
    // A frame far below its share shows a screen that hardly changed (a repeat, a blinking caret), not how
    // costly the content is at this quantiser; learning from it would let the quantiser sink until the next
    // real change comes out many times too large.
    const bool idle = !key && static_cast<double>(bits) < frameBudget() / 8;
    double elapsed = 1.0 / fps_;
    if (started_) {
        elapsed = std::clamp(static_cast<double>(milliseconds - lastMilliseconds_) / 1000.0, 0.0, 1.0);
    }
    started_ = true;
    lastMilliseconds_ = milliseconds;
    balance_ =
        std::clamp(balance_ + static_cast<double>(bits) - perSecond * elapsed, -perSecond / 2, perSecond * 2);

    if (idle) {
        return;
    }
    const double scale = scaleFor(static_cast<double>(std::max<std::int64_t>(bits, 1)), quantiser);
    if (key) {
        keyScale_ = 0.3 * keyScale_ + 0.7 * scale;
    } else {
        otherScale_ = 0.5 * otherScale_ + 0.5 * scale;
        lastQuantiser_ = quantiser;
    }
}

} // namespace tovi::media
