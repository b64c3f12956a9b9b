/*
 * Checks that PictureScaler turns a 32-bit BGRX picture into an I420 picture of a given size, and
 * how I420PicturePool hands out pictures. Expected colours come from bt709, an independent
 * computation of BT.709 video-range values, compared within a small tolerance. The stretch test
 * reads a half-red, half-blue source with padded rows at several target sizes, growing, shrinking
 * and mixed. The pool tests show that a held picture is never handed out again, an idle one is
 * reused, and a picture can outlive its pool.
 */
#include "Platform/Media/PictureScaler.hpp"

#include "EncodingPictures.hpp"

#include <cmath>
#include <gtest/gtest.h>

using namespace tovi::media;
using tovi::testing::solidBgrx;

namespace {

struct Yuv {
    int y, cb, cr;
};

// BT.709 in video range (ITU-R BT.709-6 3.2 to 3.5, 8-bit quantisation).
Yuv bt709(int red, int green, int blue) {
    const double r = red / 255.0, g = green / 255.0, b = blue / 255.0;
    // BT.709's luma weights: for pure red luma is 0.2126, so Y = lround(16 + 219 × 0.2126) = 63.
    const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
    // Y spans 16 to 235; dividing b - luma and r - luma by their largest values (1.8556 and
    // 1.5748) makes Cb and Cr span 16 to 240 around 128, e.g. red gives Cr = 128 + 112 = 240.
    return {static_cast<int>(std::lround(16 + 219 * luma)),
            static_cast<int>(std::lround(128 + 224 * (b - luma) / 1.8556)),
            static_cast<int>(std::lround(128 + 224 * (r - luma) / 1.5748))};
}

// I420 chroma is halved both ways, so pixel (x, y) reads chroma sample (x / 2, y / 2); strides
// skip any row padding.
Yuv at(const I420Picture& picture, int x, int y) {
    return {picture.plane(0)[y * picture.stride(0) + x], picture.plane(1)[y / 2 * picture.stride(1) + x / 2],
            picture.plane(2)[y / 2 * picture.stride(2) + x / 2]};
}

} // namespace

TEST(PictureScaler, ConvertsWithTheBt709MatrixInVideoRange) {
    struct Case {
        const char* name;
        int red, green, blue;
    };
    // Red is where the matrices differ most: BT.601 would give it a luma of 82, BT.709 gives 63.
    const Case cases[] = {{"red", 255, 0, 0},       {"green", 0, 255, 0}, {"blue", 0, 0, 255},
                          {"white", 255, 255, 255}, {"black", 0, 0, 0},   {"grey", 128, 128, 128},
                          {"orange", 255, 128, 0}};
    PictureScaler scaler;
    for (const auto& c : cases) {
        const auto source = solidBgrx(64, 32, static_cast<std::uint8_t>(c.red),
                                      static_cast<std::uint8_t>(c.green), static_cast<std::uint8_t>(c.blue));
        I420Picture picture(32, 16);
        // The 64 × 32 source, stride 256 bytes with no padding, is halved to 32 × 16.
        scaler.scale(source.data(), 64 * 4, 64, 32, picture);
        const Yuv expected = bt709(c.red, c.green, c.blue);
        // Pixel (10, 6) lies inside a solid field, so any filter gives the same colour and only
        // rounding is allowed for.
        const Yuv got = at(picture, 10, 6);
        EXPECT_NEAR(got.y, expected.y, 1) << c.name;
        EXPECT_NEAR(got.cb, expected.cb, 1) << c.name;
        EXPECT_NEAR(got.cr, expected.cr, 1) << c.name;
    }
}

TEST(PictureScaler, StretchesTheWholePictureToTheTargetSizeInEitherDirection) {
    // Left half red, right half blue; the source rows carry padding beyond the picture.
    const int width = 96, height = 40, stride = width * 4 + 64;
    std::vector<std::uint8_t> source(static_cast<std::size_t>(stride) * height, 0x55);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* pixel = &source[static_cast<std::size_t>(y) * stride + x * 4];
            const bool left = x < width / 2;
            // Bytes are B, G, R: the left half pure red, the right half pure blue.
            pixel[0] = left ? 0 : 255;
            pixel[1] = 0;
            pixel[2] = left ? 255 : 0;
        }
    }
    const Yuv red = bt709(255, 0, 0), blue = bt709(0, 0, 255);
    PictureScaler scaler;
    // Down, up, the same size (converted only), mixed, and odd sides whose last chroma samples have one pixel
    // column or row each.
    for (auto [toWidth, toHeight] :
         {std::pair{48, 20}, std::pair{160, 90}, std::pair{96, 40}, std::pair{20, 60}, std::pair{33, 17}}) {
        I420Picture picture(toWidth, toHeight);
        scaler.scale(source.data(), stride, width, height, picture);
        for (int y : {0, toHeight / 2, toHeight - 1}) {
            EXPECT_NEAR(at(picture, 0, y).y, red.y, 2) << toWidth << "x" << toHeight;
            // Chroma is checked at one and three quarters across, away from the seam where
            // filtering mixes red and blue; luma at the two edge columns.
            EXPECT_NEAR(at(picture, toWidth / 4, y).cr, red.cr, 2) << toWidth << "x" << toHeight;
            EXPECT_NEAR(at(picture, toWidth - 1, y).y, blue.y, 2) << toWidth << "x" << toHeight;
            EXPECT_NEAR(at(picture, toWidth * 3 / 4, y).cb, blue.cb, 2) << toWidth << "x" << toHeight;
            // At odd widths such as 33 this last chroma sample covers a single pixel column.
            EXPECT_NEAR(at(picture, toWidth - 1, y).cb, blue.cb, 2) << toWidth << "x" << toHeight;
        }
    }
}

TEST(I420PicturePool, AHeldPictureIsNeverHandedOutAgain) {
    I420PicturePool pool(64, 36, 2);
    auto kept = pool.take();
    auto passing = pool.take();
    ASSERT_NE(kept.get(), passing.get());
    I420Picture* returned = passing.get();
    // Dropping the only other reference gives the picture back to the pool; each round's next then
    // returns it again as it goes out of scope.
    passing.reset();
    for (int round = 0; round < 3; ++round) {
        auto next = pool.take();
        EXPECT_NE(next.get(), kept.get());
        EXPECT_EQ(next.get(), returned) << "an idle picture is used again";
    }
    EXPECT_EQ(kept->width(), 64);
    // The luma stride is a multiple of 64, and the chroma stride holds at least the 32 chroma
    // samples of a 64-wide row.
    EXPECT_EQ(kept->stride(0) % 64, 0);
    EXPECT_GE(kept->stride(1), 32);
}

TEST(I420PicturePool, APictureMayOutliveItsPool) {
    std::shared_ptr<I420Picture> picture;
    {
        I420PicturePool pool(16, 16);
        picture = pool.take();
    }
    // The write after the pool is gone shows the picture keeps its own memory.
    picture->plane(0)[0] = 1;
    picture.reset(); // freed, not returned; the sanitizer build checks that nothing leaks or is touched twice
}
