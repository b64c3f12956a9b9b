/*
 * Blends a premultiplied cursor over a BGRX buffer with the rule out = src + dst × (255 − alpha) /
 * 255, rounded, channel by channel.
 */
#include "Platform/Screen/CursorOverlay.hpp"

#include <algorithm>
#include <cstddef>

namespace tovi::screen {

void drawCursor(std::uint8_t* pixels, int stride, int width, int height, const std::uint32_t* cursor,
                int cursorWidth, int cursorHeight, int left, int top) {
    // The loop starts skip cursor rows and columns that lie above or left of the buffer. The loop
    // bounds stop at its bottom and right edges.
    for (int row = std::max(0, -top); row < cursorHeight && top + row < height; ++row) {
        std::uint8_t* line = pixels + static_cast<std::ptrdiff_t>(top + row) * stride;
        for (int column = std::max(0, -left); column < cursorWidth && left + column < width; ++column) {
            const std::uint32_t argb = cursor[static_cast<std::size_t>(row) * cursorWidth + column];
            const std::uint32_t alpha = argb >> 24;
            if (alpha == 0) {
                continue;
            }
            std::uint8_t* pixel = line + static_cast<std::ptrdiff_t>(left + column) * 4;
            for (int channel = 0; channel < 3; ++channel) {
                // Channel 0 reads ARGB bits 0–7 (blue), which matches BGRX byte 0. With alpha 128,
                // src 100 and dst 200: 100 + (200×127 + 127)/255 = 100 + 100 = 200. min keeps
                // out-of-range input at 255.
                const std::uint32_t source = (argb >> (8 * channel)) & 0xFF;
                pixel[channel] = static_cast<std::uint8_t>(
                    std::min<std::uint32_t>(255, source + (pixel[channel] * (255 - alpha) + 127) / 255));
            }
        }
    }
}

} // namespace tovi::screen
