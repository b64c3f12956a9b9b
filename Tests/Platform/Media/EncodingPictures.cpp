#include "EncodingPictures.hpp"

namespace tovi::testing {

namespace {

std::uint8_t noise(int x, int y) {
    std::uint32_t value =
        static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u;
    value ^= value >> 13;
    value *= 0x5bd1e995u;
    value ^= value >> 15;
    return static_cast<std::uint8_t>(value);
}

} // namespace

void paintMoving(media::I420Picture& picture, int frame) {
    for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane == 0 ? 2 * frame : frame;
        const int height = picture.planeHeight(plane);
        for (int y = 0; y < height; ++y) {
            std::uint8_t* row = picture.plane(plane) + static_cast<std::ptrdiff_t>(y) * picture.stride(plane);
            // The lowest quarter is new in every frame, so that each frame costs about as much as the last.
            const int origin = y >= height * 3 / 4 ? 100000 * (frame + 1) : shift;
            for (int x = 0; x < picture.planeWidth(plane); ++x) {
                // Smooth the noise a little so that it looks like content rather than pure entropy.
                const int value =
                    (noise(x + origin, y) + noise(x + origin + 1, y) + noise(x + origin, y + 1)) / 3;
                row[x] = static_cast<std::uint8_t>(plane == 0 ? 16 + value * 219 / 255 : 64 + value / 2);
            }
        }
    }
}

std::vector<std::uint8_t> solidBgrx(int width, int height, std::uint8_t red, std::uint8_t green,
                                    std::uint8_t blue) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t at = 0; at < pixels.size(); at += 4) {
        pixels[at] = blue;
        pixels[at + 1] = green;
        pixels[at + 2] = red;
        pixels[at + 3] = 0xFF;
    }
    return pixels;
}

} // namespace tovi::testing
