/*
 * Checks convertToBgra, which turns a YuvPicture into 32BGRA, using flat 4 × 2 pictures built by
 * Planes. The first test covers the BT.601, BT.709 and BT.2020 matrices, both ranges, the three
 * chroma layouts and 10-bit samples. It compares every pixel with a known colour within a per-case
 * tolerance and checks that alpha is 255 and the row padding keeps its fill. The second test
 * raises a single chroma sample, so that the pixels turning red show where each layout places its
 * chroma. The last checks that mismatched sizes and a zero width are refused.
 */
#include "Platform/Media/PixelConversion.hpp"

#include <gtest/gtest.h>

using tovi::media::ColourMatrix;
using tovi::media::PixelTarget;
using tovi::media::YuvLayout;
using tovi::media::YuvPicture;

namespace {

struct Bgr {
    // In the order the bytes of a 32BGRA pixel lie in memory, so blue compares with byte 0.
    int blue, green, red;
};

// A flat YUV picture of 4 × 2 pixels in the given layout; 10-bit samples are 16-bit words.
struct Planes {
    std::vector<std::uint8_t> y, u, v;
    YuvPicture picture;

    Planes(YuvLayout layout, ColourMatrix matrix, bool fullRange, int yValue, int uValue, int vValue) {
        // Wide layouts store each sample as two bytes, low byte first: 940 (0x3AC) is written as
        // 0xAC then 0x03.
        const bool wide = layout == YuvLayout::i420p10 || layout == YuvLayout::i444p10;
        const int sample = wide ? 2 : 1;
        // 4:4:4 keeps all 4 chroma columns, the others halve them to 2.
        const int chromaWidth = layout == YuvLayout::i444 || layout == YuvLayout::i444p10 ? 4 : 2;
        // Only the 4:2:0 layouts halve the height, to a single chroma row.
        const int chromaHeight = layout == YuvLayout::i420 || layout == YuvLayout::i420p10 ? 1 : 2;
        const auto plane = [&](int width, int height, int value) {
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width * height * sample));
            for (std::size_t i = 0; i < bytes.size(); i += static_cast<std::size_t>(sample)) {
                bytes[i] = static_cast<std::uint8_t>(value);
                if (wide) {
                    bytes[i + 1] = static_cast<std::uint8_t>(value >> 8);
                }
            }
            return bytes;
        };
        y = plane(4, 2, yValue);
        u = plane(chromaWidth, chromaHeight, uValue);
        v = plane(chromaWidth, chromaHeight, vValue);
        picture.layout = layout;
        picture.matrix = matrix;
        picture.fullRange = fullRange;
        picture.width = 4;
        picture.height = 2;
        picture.planes = {y.data(), u.data(), v.data()};
        // Rows are exactly as long as their samples, with no padding.
        picture.rowBytes = {4 * sample, chromaWidth * sample, chromaWidth * sample};
    }
};

} // namespace

TEST(PixelConversion, MatricesAndRangesGiveTheColoursTheyDefine) {
    const struct {
        std::string name;
        YuvLayout layout;
        ColourMatrix matrix;
        bool fullRange;
        int y, u, v;
        Bgr expected;
        // Allows for rounding; cases whose matrices come out further off set their own.
        int tolerance = 3;
    } cases[] = {
        {"601 limited black", YuvLayout::i420, ColourMatrix::bt601, false, 16, 128, 128, {0, 0, 0}},
        {"601 limited white", YuvLayout::i420, ColourMatrix::bt601, false, 235, 128, 128, {255, 255, 255}},
        {"601 limited red", YuvLayout::i420, ColourMatrix::bt601, false, 81, 90, 240, {0, 0, 255}},
        {"601 full black", YuvLayout::i420, ColourMatrix::bt601, true, 0, 128, 128, {0, 0, 0}},
        {"601 full white", YuvLayout::i420, ColourMatrix::bt601, true, 255, 128, 128, {255, 255, 255}},
        {"601 full red", YuvLayout::i420, ColourMatrix::bt601, true, 76, 85, 255, {0, 0, 254}},
        {"709 limited red", YuvLayout::i420, ColourMatrix::bt709, false, 63, 102, 240, {0, 0, 255}},
        // libyuv's BT.709 and BT.2020 constants clamp the blue coefficient to 2.0: strong blues and greens
        // come out up to 11 steps off in blue. (Read with the BT.601 matrix, this green would have red 20.)
        {"709 limited green", YuvLayout::i420, ColourMatrix::bt709, false, 173, 42, 26, {0, 255, 0}, 12},
        {"709 full blue", YuvLayout::i420, ColourMatrix::bt709, true, 18, 255, 116, {255, 0, 0}},
        {"2020 limited red", YuvLayout::i420, ColourMatrix::bt2020, false, 74, 97, 240, {0, 0, 255}, 7},
        {"4:2:2 red", YuvLayout::i422, ColourMatrix::bt601, false, 81, 90, 240, {0, 0, 255}},
        {"4:4:4 red", YuvLayout::i444, ColourMatrix::bt601, false, 81, 90, 240, {0, 0, 255}},
        {"10-bit white", YuvLayout::i420p10, ColourMatrix::bt709, false, 940, 512, 512, {255, 255, 255}},
        {"10-bit red", YuvLayout::i420p10, ColourMatrix::bt709, false, 250, 409, 960, {0, 0, 255}},
        {"10-bit 4:4:4 red", YuvLayout::i444p10, ColourMatrix::bt709, false, 250, 409, 960, {0, 0, 255}},
    };
    for (const auto& c : cases) {
        Planes planes(c.layout, c.matrix, c.fullRange, c.y, c.u, c.v);
        // The target stride is 20 bytes for 16 bytes of pixels, so rows start at 0 and 20. The 8
        // extra bytes leave room for the padding after each row, all prefilled with 0x11 so that
        // writes there show.
        std::vector<std::uint8_t> out(4 * 2 * 4 + 8, 0x11);
        ASSERT_TRUE(tovi::media::convertToBgra(planes.picture, PixelTarget{out.data(), 4, 2, 20})) << c.name;
        for (int row = 0; row < 2; ++row) {
            for (int x = 0; x < 4; ++x) {
                const std::uint8_t* pixel = out.data() + row * 20 + x * 4;
                EXPECT_NEAR(pixel[0], c.expected.blue, c.tolerance) << c.name;
                EXPECT_NEAR(pixel[1], c.expected.green, c.tolerance) << c.name;
                EXPECT_NEAR(pixel[2], c.expected.red, c.tolerance) << c.name;
                EXPECT_EQ(pixel[3], 255) << c.name;
            }
            // Byte 16 of each row is its first padding byte.
            EXPECT_EQ(out[static_cast<std::size_t>(row * 20 + 16)], 0x11) << "the row's padding stays";
        }
    }
}

TEST(PixelConversion, ChromaSamplesLandOnTheirPixels) {
    // Chroma that differs per sample shows whether each layout reads its planes at the right places.
    const struct {
        YuvLayout layout;
        int chromaWidth, chromaHeight;
    } layouts[] = {{YuvLayout::i420, 2, 1}, {YuvLayout::i422, 2, 2}, {YuvLayout::i444, 4, 2}};
    for (const auto& l : layouts) {
        // Y 126 with neutral chroma is mid grey in BT.601 limited range, about (126 - 16) × 255 /
        // 219 ≈ 128 in each channel, well below the red threshold of 200.
        Planes planes(l.layout, ColourMatrix::bt601, false, 126, 128, 128);
        // V high in the last chroma sample only: pixels it covers turn red.
        planes.v.back() = 240;
        std::vector<std::uint8_t> out(4 * 2 * 4);
        ASSERT_TRUE(tovi::media::convertToBgra(planes.picture, PixelTarget{out.data(), 4, 2, 16}));
        // Pixels each chroma sample covers: across, 4 / 2 = 2 for 4:2:0 and 4:2:2, 1 for 4:4:4.
        // Down, 2 / 1 = 2 for 4:2:0, otherwise 1. So in 4:2:0 the last sample reddens the 2 × 2
        // block at the right.
        const int coverX = 4 / l.chromaWidth;
        const int coverY = 2 / l.chromaHeight;
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 4; ++x) {
                const bool covered = x >= 4 - coverX && y >= 2 - coverY;
                const int red = out[static_cast<std::size_t>((y * 4 + x) * 4 + 2)];
                EXPECT_EQ(red > 200, covered) << int(l.layout) << " at " << x << "," << y << " red " << red;
            }
        }
    }
}

TEST(PixelConversion, RefusesSizesThatDoNotMatch) {
    Planes planes(YuvLayout::i420, ColourMatrix::bt601, false, 16, 128, 128);
    std::vector<std::uint8_t> out(64);
    // A 2 × 2 target for a 4 × 2 picture is refused.
    EXPECT_FALSE(tovi::media::convertToBgra(planes.picture, PixelTarget{out.data(), 2, 2, 16}));
    planes.picture.width = 0;
    // Zero widths are refused even when picture and target agree.
    EXPECT_FALSE(tovi::media::convertToBgra(planes.picture, PixelTarget{out.data(), 0, 2, 16}));
}
