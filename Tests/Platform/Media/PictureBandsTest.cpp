#include "Platform/Media/PictureBands.hpp"

#include "Platform/Media/PictureOperations.hpp"
#include "Platform/Media/PixelConversion.hpp"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <thread>

using tovi::media::PictureBands;
using tovi::media::PixelBuffer;
using tovi::media::PixelTarget;
using tovi::media::YuvLayout;
using tovi::media::YuvPicture;

namespace {

constexpr std::uint8_t untouched = 0x5A;

std::vector<std::uint8_t> randomBytes(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> bytes(size);
    std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<std::uint8_t>(random()); });
    return bytes;
}

// Planes of random samples, rows padded beyond the picture's width as a decoder pads them.
struct RandomYuv {
    std::array<std::vector<std::uint8_t>, 3> planes;
    YuvPicture picture;

    RandomYuv(YuvLayout layout, int width, int height, std::uint32_t seed) {
        const bool wide = layout == YuvLayout::i420p10;
        const int chromaWidth = layout == YuvLayout::i444 ? width : (width + 1) / 2;
        const int chromaHeight = tovi::media::rowStep(layout) == 2 ? (height + 1) / 2 : height;
        picture.layout = layout;
        picture.matrix = tovi::media::ColourMatrix::bt709;
        picture.width = width;
        picture.height = height;
        for (int i = 0; i < 3; ++i) {
            const int samples = (i == 0 ? width : chromaWidth) + 5;
            const int rows = i == 0 ? height : chromaHeight;
            const int rowBytes = samples * (wide ? 2 : 1);
            planes[i] = randomBytes(static_cast<std::size_t>(rowBytes * rows), seed + i);
            if (wide) {
                for (std::size_t at = 1; at < planes[i].size(); at += 2) {
                    planes[i][at] &= 3; // 10-bit samples
                }
            }
            picture.planes[i] = planes[i].data();
            picture.rowBytes[i] = rowBytes;
        }
    }
};

// A 32BGRA picture with 3 pixels of padding after every row.
struct Bgra {
    int width, height;
    std::ptrdiff_t rowBytes;
    std::vector<std::uint8_t> bytes;

    Bgra(int w, int h, std::vector<std::uint8_t> fill = {})
        : width(w), height(h), rowBytes((w + 3) * 4), bytes(std::move(fill)) {
        bytes.resize(static_cast<std::size_t>(rowBytes * h), untouched);
    }
    PixelTarget target() { return {bytes.data(), width, height, rowBytes}; }
    PixelBuffer buffer() const { return {bytes.data(), width, height, rowBytes, false}; }
};

std::string describe(const std::string& operation, int sourceWidth, int sourceHeight, int width, int height,
                     const PictureBands& bands) {
    std::ostringstream text;
    text << operation << " " << sourceWidth << "x" << sourceHeight << " -> " << width << "x" << height
         << " on " << bands.shape().threads << " threads";
    return text.str();
}

std::string layoutName(YuvLayout layout) {
    switch (layout) {
    case YuvLayout::i420:
        return "4:2:0";
    case YuvLayout::i422:
        return "4:2:2";
    case YuvLayout::i444:
        return "4:4:4";
    case YuvLayout::i420p10:
        return "10-bit 4:2:0";
    case YuvLayout::i444p10:
        return "10-bit 4:4:4";
    }
    return "?";
}

} // namespace

TEST(PictureBands, BandsCoverEveryRowOnceAndStartOnTheirStep) {
    const struct {
        int threads, perThread, minimumBandPixels, rows;
        long long pixels;
        int step, bands;
    } cases[] = {
        {4, 1, 16384, 720, 1280 * 720, 1, 4},
        {4, 3, 16384, 720, 1280 * 720, 1, 12},
        {4, 3, 16384, 1080, 1920 * 1080, 2, 12},
        {4, 3, 16384, 5, 1920 * 1080, 1, 5}, // few rows of much work: a row each
        {4, 3, 16384, 8, 8 * 4, 1, 1},       // a picture too small to share out
        {4, 3, 16384, 64, 16384 * 2, 1, 2},  // as many bands as it has room for
        {64, 1, 1, 37, 37 * 23, 1, 37},      // more threads than rows: one row each
        {64, 1, 1, 37, 37 * 23, 2, 19},      // pairs of rows, the last one short
        {3, 1, 1, 7, 7, 2, 3},               // bands of 2, 2 and 3 rows
        {1, 1, 1, 1000, 1000 * 1000, 2, 1},  // one thread, one band
        {1, 3, 1, 1000, 1000 * 1000, 2, 3},  // one thread, its bands one after the other
        {8, 3, 1, 1, 1, 2, 1},               // one row
    };
    for (const auto& c : cases) {
        PictureBands bands(
            {.threads = c.threads, .bandsPerThread = c.perThread, .minimumBandPixels = c.minimumBandPixels});
        std::mutex mutex;
        std::vector<std::pair<int, int>> seen;
        ASSERT_TRUE(bands.rows(c.rows, c.pixels, c.step, [&](int first, int end) {
            std::lock_guard lock(mutex);
            seen.emplace_back(first, end);
            return true;
        }));
        std::sort(seen.begin(), seen.end());
        ASSERT_EQ(seen.size(), static_cast<std::size_t>(c.bands)) << c.rows << " rows, step " << c.step;
        int next = 0;
        for (const auto& [first, end] : seen) {
            EXPECT_EQ(first, next) << "bands meet without gap or overlap";
            EXPECT_EQ(first % c.step, 0);
            EXPECT_LT(first, end);
            next = end;
        }
        EXPECT_EQ(next, c.rows);
    }
}

TEST(PictureBands, EveryBandRunsOnceBeforeTheCallReturnsWithTwoCallersAtOnceAndWorkWithin) {
    PictureBands bands({.threads = 4});
    constexpr int count = 200;
    std::array<std::vector<std::atomic<int>>, 2> runs{std::vector<std::atomic<int>>(count),
                                                      std::vector<std::atomic<int>>(count)};
    // The second caller finds the pool busy at times and does its own bands then; its bands share out work
    // of their own on the same pool, which they then do alone.
    std::thread other([&] {
        for (int round = 0; round < 20; ++round) {
            bands.run(count, [&](int band) {
                std::atomic<int> rows = 0;
                EXPECT_TRUE(bands.rows(8, 1 << 20, 1, [&](int first, int end) {
                    rows += end - first;
                    return true;
                }));
                EXPECT_EQ(rows.load(), 8);
                ++runs[1][static_cast<std::size_t>(band)];
            });
        }
    });
    for (int round = 0; round < 20; ++round) {
        bands.run(count, [&](int band) { ++runs[0][static_cast<std::size_t>(band)]; });
        for (const auto& run : runs[0]) {
            ASSERT_EQ(run.load(), round + 1);
        }
    }
    other.join();
    for (const auto& run : runs[1]) {
        EXPECT_EQ(run.load(), 20);
    }
}

// Workers go to sleep between pictures and wake for the next thousands of times in a row, as a feed of video
// has them do: every job ends with each of its bands run once (a lost wakeup would hang here instead).
TEST(PictureBands, ManyJobsInARowEachEndWithEveryBand) {
    PictureBands bands({.threads = 6});
    constexpr int count = 12;
    std::array<std::atomic<int>, count> runs{};
    for (int job = 1; job <= 5000; ++job) {
        bands.run(count, [&](int band) { ++runs[static_cast<std::size_t>(band)]; });
        for (const auto& run : runs) {
            ASSERT_EQ(run.load(), job);
        }
    }
}

// Banding changes where work is done, never its result: every operation gives in bands, down to bands of one
// row and more threads than rows, exactly the bytes it gives in one piece, and writes nothing outside its
// rows. Scaling covers both directions, big pictures into tiny ones, several steps of a band and odd sizes.
TEST(PictureBands, BandedOperationsGiveTheBytesOfOnePiece) {
    const struct {
        int sourceWidth, sourceHeight, width, height;
    } sizes[] = {
        {960, 540, 640, 360}, {1080, 2400, 486, 1080}, {1920, 1080, 7, 5},  {100, 61, 37, 23},
        {37, 23, 100, 61},    {5, 3, 640, 480},        {64, 1500, 30, 701}, {33, 1, 33, 17},
        {641, 359, 641, 359}, {1000, 20, 500, 10},     {3, 1, 1, 1},        {1, 1, 3, 3},
    };
    const YuvLayout layouts[] = {YuvLayout::i420, YuvLayout::i422, YuvLayout::i444, YuvLayout::i420p10};
    PictureBands one({.threads = 1, .bandsPerThread = 1});
    const PictureBands::Shape shapes[] = {
        {.threads = 2, .bandsPerThread = 1, .minimumBandPixels = 1},
        {.threads = 3, .bandsPerThread = 3, .minimumBandPixels = 1},
        {.threads = 7, .bandsPerThread = 2, .minimumBandPixels = 1},
        {.threads = 64, .bandsPerThread = 1, .minimumBandPixels = 1},
        {.threads = 4}, // as pictures are shared out in the programs
    };
    std::vector<std::unique_ptr<PictureBands>> banded;
    for (const auto& shape : shapes) {
        banded.push_back(std::make_unique<PictureBands>(shape));
    }
    std::uint32_t seed = 1;
    for (const auto& s : sizes) {
        for (const YuvLayout layout : layouts) {
            const RandomYuv yuv(layout, s.sourceWidth, s.sourceHeight, seed++);
            Bgra wholeOne(s.sourceWidth, s.sourceHeight);
            ASSERT_TRUE(tovi::media::convertToBgra(yuv.picture, wholeOne.target(), one));
            // Shrunk to less than half both ways, converting and scaling in one pass gives what scaling the
            // whole conversion gives. The rows each thread keeps converted are those of the picture before
            // (the same size in another layout), which show wherever a row is read before it is converted.
            // Other sizes scale the planes before converting them (PlaneScaler's tests).
            Bgra scaledOne(s.width, s.height);
            ASSERT_TRUE(tovi::media::scaleOpaque(yuv.picture, scaledOne.target(), one));
            if (2 * s.width < s.sourceWidth && 2 * s.height < s.sourceHeight) {
                Bgra scaledWhole(s.width, s.height);
                ASSERT_TRUE(tovi::media::scaleOpaque(wholeOne.buffer(), scaledWhole.target(), one));
                EXPECT_EQ(scaledOne.bytes, scaledWhole.bytes)
                    << describe("convert and scale " + layoutName(layout), s.sourceWidth, s.sourceHeight,
                                s.width, s.height, one);
            }
            for (const auto& bands : banded) {
                Bgra whole(s.sourceWidth, s.sourceHeight);
                ASSERT_TRUE(tovi::media::convertToBgra(yuv.picture, whole.target(), *bands));
                EXPECT_EQ(whole.bytes, wholeOne.bytes)
                    << describe("convert " + layoutName(layout), s.sourceWidth, s.sourceHeight, s.sourceWidth,
                                s.sourceHeight, *bands);
                Bgra scaled(s.width, s.height);
                ASSERT_TRUE(tovi::media::scaleOpaque(yuv.picture, scaled.target(), *bands));
                EXPECT_EQ(scaled.bytes, scaledOne.bytes)
                    << describe("convert and scale " + layoutName(layout), s.sourceWidth, s.sourceHeight,
                                s.width, s.height, *bands);
            }
        }
        // 32BGRA with alpha below 255, so that the alpha pass shows.
        const Bgra source(
            s.sourceWidth, s.sourceHeight,
            randomBytes(static_cast<std::size_t>((s.sourceWidth + 3) * 4 * s.sourceHeight), seed++));
        Bgra scaledOne(s.width, s.height);
        ASSERT_TRUE(tovi::media::scaleOpaque(source.buffer(), scaledOne.target(), one));
        std::array<Bgra, 4> turnedOne{
            Bgra(s.sourceWidth, s.sourceHeight), Bgra(s.sourceHeight, s.sourceWidth),
            Bgra(s.sourceWidth, s.sourceHeight), Bgra(s.sourceHeight, s.sourceWidth)};
        for (int turns = 0; turns < 4; ++turns) {
            ASSERT_TRUE(tovi::media::rotate(source.buffer(), turnedOne[turns].target(), turns, one));
        }
        Bgra opaqueOne(s.sourceWidth, s.sourceHeight);
        ASSERT_TRUE(tovi::media::copyOpaque(source.buffer(), opaqueOne.target(), one));
        Bgra inPlaceOne = source;
        ASSERT_TRUE(tovi::media::makeOpaque(inPlaceOne.target(), one));
        for (const auto& bands : banded) {
            Bgra scaled(s.width, s.height);
            ASSERT_TRUE(tovi::media::scaleOpaque(source.buffer(), scaled.target(), *bands));
            EXPECT_EQ(scaled.bytes, scaledOne.bytes)
                << describe("scale", s.sourceWidth, s.sourceHeight, s.width, s.height, *bands);
            for (int turns = 0; turns < 4; ++turns) {
                Bgra turned(turnedOne[turns].width, turnedOne[turns].height);
                ASSERT_TRUE(tovi::media::rotate(source.buffer(), turned.target(), turns, *bands));
                EXPECT_EQ(turned.bytes, turnedOne[turns].bytes)
                    << describe("turn " + std::to_string(turns), s.sourceWidth, s.sourceHeight, turned.width,
                                turned.height, *bands);
            }
            Bgra opaque(s.sourceWidth, s.sourceHeight);
            ASSERT_TRUE(tovi::media::copyOpaque(source.buffer(), opaque.target(), *bands));
            EXPECT_EQ(opaque.bytes, opaqueOne.bytes);
            Bgra inPlace = source;
            ASSERT_TRUE(tovi::media::makeOpaque(inPlace.target(), *bands));
            EXPECT_EQ(inPlace.bytes, inPlaceOne.bytes);
            Bgra filled(s.width, s.height);
            ASSERT_TRUE(tovi::media::fill(filled.target(), 1, 2, 3, 4, *bands));
            for (int y = 0; y < s.height; ++y) {
                for (int x = 0; x < filled.rowBytes; ++x) {
                    const std::uint8_t expected =
                        x < s.width * 4 ? static_cast<std::uint8_t>(x % 4 + 1) : untouched;
                    ASSERT_EQ(filled.bytes[static_cast<std::size_t>(y * filled.rowBytes + x)], expected);
                }
            }
        }
    }
}
