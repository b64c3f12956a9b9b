#pragma once

#include "ToviVideo/HelperSize.hpp"

namespace tovi::video {

// The slot size of the mirror decoder: the phone's screen scaled down to fit a box, never enlarged, both
// sides even and at least 2. The main application sizes the picture file by the same rule.
struct DecodeSize {
    static constexpr int maxSide = 2560;

    static HelperSize output(int width, int height, int maxWidth, int maxHeight);
};

} // namespace tovi::video
