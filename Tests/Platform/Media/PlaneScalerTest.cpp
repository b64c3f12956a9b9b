#include "Platform/Media/PlaneScaler.hpp"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <sstream>

using tovi::media::PlaneScaler;
using tovi::media::SamplePlane;

namespace {

// A plane whose rows are exactly its width long, so that a read past a row's end is a read past the memory at
// the last row (the sanitizer build sees it).
struct Plane {
    int width, height, sampleBytes;
    std::vector<std::uint8_t> bytes;

    Plane(int w, int h, int sample = 1)
        : width(w), height(h), sampleBytes(sample), bytes(static_cast<std::size_t>(w * h * sample)) {}
    SamplePlane plane() const {
        return {bytes.data(), width, height, std::ptrdiff_t{width} * sampleBytes, sampleBytes};
    }
    std::uint8_t* row(int y) { return bytes.data() + static_cast<std::ptrdiff_t>(y) * width * sampleBytes; }
    int at(int x, int y) const {
        const std::uint8_t* sample = bytes.data() + (static_cast<std::size_t>(y) * width + x) * sampleBytes;
        if (sampleBytes == 1) {
            return *sample;
        }
        std::uint16_t value;
        std::memcpy(&value, sample, 2);
        return value;
    }
    void set(int x, int y, int value) {
        std::uint8_t* sample = bytes.data() + (static_cast<std::size_t>(y) * width + x) * sampleBytes;
        if (sampleBytes == 1) {
            *sample = static_cast<std::uint8_t>(value);
            return;
        }
        const auto word = static_cast<std::uint16_t>(value);
        std::memcpy(sample, &word, 2);
    }
};

Plane randomPlane(int width, int height, int sampleBytes, std::uint32_t seed) {
    std::mt19937 random(seed);
    Plane plane(width, height, sampleBytes);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            plane.set(x, y, static_cast<int>(random() % (sampleBytes == 1 ? 256 : 1024)));
        }
    }
    return plane;
}

// Where output sample `index` of `scaled` samples a side of `source` samples, in 16.16 fixed point: centres
// in line when shrinking, the end samples kept when growing.
std::int64_t position(int source, int scaled, int index) {
    std::int64_t start = 0;
    std::int64_t step = 0;
    if (scaled <= source) {
        step = (std::int64_t{source} << 16) / scaled;
        start = step / 2 - 32768;
    } else if (source > 1 && scaled > 1) {
        step = ((std::int64_t{source} << 16) - 0x10001) / (scaled - 1);
    }
    return std::min(start + step * index, std::int64_t{source - 1} << 16);
}

int mix(int a, int b, std::int64_t at) {
    const auto weight = static_cast<int>((at >> 8) & 255);
    return (a * (256 - weight) + b * weight + 128) >> 8;
}

// The filter written plainly, one sample at a time: down the plane, then across.
Plane reference(const Plane& source, int width, int height) {
    Plane out(width, height, source.sampleBytes);
    for (int y = 0; y < height; ++y) {
        const std::int64_t down = position(source.height, height, y);
        const auto upper = static_cast<int>(down >> 16);
        const int lower = std::min(upper + 1, source.height - 1);
        for (int x = 0; x < width; ++x) {
            const std::int64_t across = position(source.width, width, x);
            const auto left = static_cast<int>(across >> 16);
            const int right = std::min(left + 1, source.width - 1);
            const int scaledLeft = mix(source.at(left, upper), source.at(left, lower), down);
            const int scaledRight = mix(source.at(right, upper), source.at(right, lower), down);
            out.set(x, y, source.width == width ? scaledLeft : mix(scaledLeft, scaledRight, across));
        }
    }
    return out;
}

} // namespace

// Every sample as the plain filter gives it, whether rows are made all at once or a few at a time, in any
// order, with one scaler for every size: shrinking (the common 2/3, by more than 2, to one sample), growing,
// one side only, odd sizes, widths around the eight-sample runs, one-byte and two-byte samples.
TEST(PlaneScaler, RowsMadeApartAreThoseOfThePlainFilter) {
    const struct {
        int sourceWidth, sourceHeight, width, height;
    } sizes[] = {
        {1920, 54, 1280, 36}, {960, 27, 640, 18},  {1079, 37, 719, 25}, {100, 61, 37, 23},
        {37, 23, 100, 61},    {5, 3, 64, 48},      {64, 150, 30, 71},   {33, 1, 33, 17},
        {33, 17, 33, 17},     {1000, 20, 500, 10}, {3, 1, 1, 1},        {1, 1, 3, 3},
        {24, 2, 16, 2},       {17, 4, 16, 4},      {16, 4, 17, 9},      {200, 9, 41, 9},
    };
    PlaneScaler scaler;
    std::uint32_t seed = 7;
    for (const auto& s : sizes) {
        for (const int sampleBytes : {1, 2}) {
            const Plane source = randomPlane(s.sourceWidth, s.sourceHeight, sampleBytes, seed++);
            const Plane expected = reference(source, s.width, s.height);
            std::ostringstream name;
            name << s.sourceWidth << "x" << s.sourceHeight << " -> " << s.width << "x" << s.height << ", "
                 << sampleBytes << "-byte samples";
            Plane whole(s.width, s.height, sampleBytes);
            ASSERT_TRUE(scaler.rows(source.plane(), s.width, s.height, 0, s.height, whole.row(0),
                                    std::ptrdiff_t{s.width} * sampleBytes))
                << name.str();
            EXPECT_EQ(whole.bytes, expected.bytes) << name.str();
            // Pieces of 1, 2 and 3 rows, from the foot up.
            Plane pieces(s.width, s.height, sampleBytes);
            for (int end = s.height, rows = 1; end > 0; rows = rows % 3 + 1) {
                const int first = std::max(0, end - rows);
                ASSERT_TRUE(scaler.rows(source.plane(), s.width, s.height, first, end, pieces.row(first),
                                        std::ptrdiff_t{s.width} * sampleBytes));
                end = first;
            }
            EXPECT_EQ(pieces.bytes, expected.bytes) << name.str() << " in pieces";
        }
    }
}

TEST(PlaneScaler, FlatStaysFlatAndGrowingKeepsTheEnds) {
    PlaneScaler scaler;
    Plane flat(90, 30);
    std::fill(flat.bytes.begin(), flat.bytes.end(), std::uint8_t{77});
    Plane out(60, 20);
    ASSERT_TRUE(scaler.rows(flat.plane(), 60, 20, 0, 20, out.row(0), 60));
    EXPECT_TRUE(std::all_of(out.bytes.begin(), out.bytes.end(), [](std::uint8_t v) { return v == 77; }));

    // A 2 x 2 plane grown to 5 x 5: the corners are the source's (the last sample weighs 255/256, as in
    // libyuv), the middle their mean.
    Plane corners(2, 2);
    corners.bytes = {0, 100, 200, 44};
    Plane grown(5, 5);
    ASSERT_TRUE(scaler.rows(corners.plane(), 5, 5, 0, 5, grown.row(0), 5));
    EXPECT_EQ(grown.at(0, 0), 0);
    EXPECT_NEAR(grown.at(4, 0), 100, 1);
    EXPECT_NEAR(grown.at(0, 4), 200, 1);
    EXPECT_NEAR(grown.at(4, 4), 44, 1);
    EXPECT_NEAR(grown.at(2, 2), (0 + 100 + 200 + 44) / 4, 1);
}

TEST(PlaneScaler, RefusesWhatItCannotScaleAndWritesNothing) {
    PlaneScaler scaler;
    const Plane source = randomPlane(8, 8, 1, 3);
    Plane out(4, 4);
    std::fill(out.bytes.begin(), out.bytes.end(), std::uint8_t{0x5A});
    const auto before = out.bytes;
    SamplePlane narrow = source.plane();
    narrow.rowBytes = 7;
    SamplePlane odd = source.plane();
    odd.sampleBytes = 3;
    EXPECT_FALSE(scaler.rows(narrow, 4, 4, 0, 4, out.row(0), 4));
    EXPECT_FALSE(scaler.rows(odd, 4, 4, 0, 4, out.row(0), 4));
    EXPECT_FALSE(scaler.rows(source.plane(), 4, 4, 0, 5, out.row(0), 4)) << "rows beyond the height";
    EXPECT_FALSE(scaler.rows(source.plane(), 4, 4, 2, 2, out.row(0), 4)) << "no rows";
    EXPECT_FALSE(scaler.rows(source.plane(), 0, 4, 0, 4, out.row(0), 4));
    EXPECT_FALSE(scaler.rows(source.plane(), 4, 4, 0, 4, out.row(0), 3)) << "rows closer than a row";
    EXPECT_EQ(out.bytes, before);
}
