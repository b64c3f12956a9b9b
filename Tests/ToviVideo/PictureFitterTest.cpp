#include "ToviVideo/PictureFitter.hpp"

#include "Platform/Media/LibavcodecDecompression.hpp"
#include "Subprocess.hpp"
#include "TemporaryDirectory.hpp"
#include "TestStreams.hpp"
#include "ToviVideo/H264Decoder.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>

using tovi::media::PixelBuffer;
using tovi::video::PictureFitter;
using tovi::video::Placement;

namespace {

// A packed 32BGRA picture whose pixels are 32-bit words B | G << 8 | R << 16 | A << 24.
struct Picture {
    int width;
    int height;
    std::vector<std::uint32_t> words;

    Picture(int w, int h, std::uint32_t fill = 0)
        : width(w), height(h), words(static_cast<std::size_t>(w * h), fill) {}
    std::uint32_t& at(int x, int y) { return words[static_cast<std::size_t>(y * width + x)]; }
    PixelBuffer buffer(bool opaque = false) const {
        return {reinterpret_cast<const std::uint8_t*>(words.data()), width, height, std::ptrdiff_t{width} * 4,
                opaque};
    }
};

// A destination with room beyond its rows and its height, to show that nothing outside is touched.
struct Destination {
    static constexpr std::uint32_t untouched = 0x5A5A5A5A;
    int width;
    int height;
    int stride; // in pixels
    std::vector<std::uint32_t> words;

    Destination(int w, int h, int padding = 3)
        : width(w), height(h), stride(w + padding),
          words(static_cast<std::size_t>(stride * (h + 2)), untouched) {}
    std::uint32_t at(int x, int y) const { return words[static_cast<std::size_t>(y * stride + x)]; }
    std::uint8_t* into() { return reinterpret_cast<std::uint8_t*>(words.data()); }
    std::ptrdiff_t rowBytes() const { return std::ptrdiff_t{stride} * 4; }

    bool outsideUntouched() const {
        for (int y = 0; y < height + 2; ++y) {
            for (int x = 0; x < stride; ++x) {
                if ((x >= width || y >= height) && at(x, y) != untouched) {
                    return false;
                }
            }
        }
        return true;
    }
};

constexpr std::uint32_t black = 0xFF000000;

std::uint32_t pixel(std::uint8_t b, std::uint8_t g, std::uint8_t r, std::uint8_t a = 255) {
    return std::uint32_t{b} | std::uint32_t{g} << 8 | std::uint32_t{r} << 16 | std::uint32_t{a} << 24;
}

// Where source pixel (x, y) of a w × h picture lands after `turns` clockwise quarter turns.
std::pair<int, int> turned(int x, int y, int w, int h, int turns) {
    switch (turns) {
    case 1:
        return {h - 1 - y, x};
    case 2:
        return {w - 1 - x, h - 1 - y};
    case 3:
        return {y, w - 1 - x};
    default:
        return {x, y};
    }
}

} // namespace

TEST(PictureFitter, Placements) {
    const struct {
        int sourceWidth, sourceHeight, turns, width, height;
        Placement placement;
    } cases[] = {
        {1920, 1080, 0, 1280, 720, {0, 0, 1280, 720}},
        {1080, 2400, 0, 1920, 1080, {717, 0, 486, 1080}},
        {1080, 2400, 1, 1920, 1080, {0, 108, 1920, 864}},
        {1080, 2400, 3, 1920, 1080, {0, 108, 1920, 864}},
        {1920, 1080, 2, 1280, 720, {0, 0, 1280, 720}},
        {1280, 722, 0, 1280, 720, {2, 0, 1276, 720}}, // 4 short stays
        {1282, 720, 0, 1280, 720, {0, 0, 1280, 720}}, // 718.9 rounds to 719: widened to the full side
        {1000, 563, 0, 1280, 720, {0, 0, 1280, 720}}, // 1278.9 -> 1279 -> 1280 (within 2)
        {1, 1, 0, 4, 4, {0, 0, 4, 4}},
        {1, 1000, 0, 1000, 1000, {499, 0, 1, 1000}}, // at least 1 pixel wide
        {4, 2, 0, 5, 5, {0, 0, 5, 5}},               // 2.5 rounds to 3, within 2 of 5: the full side
        {2, 1, 0, 5, 10, {0, 3, 5, 3}},              // 2.5 rounds to 3; the odd pixel goes to the bottom
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PictureFitter::placement(c.sourceWidth, c.sourceHeight, c.turns, c.width, c.height),
                  c.placement)
            << c.sourceWidth << "x" << c.sourceHeight << " turned " << c.turns << " into " << c.width << "x"
            << c.height;
    }
    EXPECT_TRUE((Placement{0, 0, 1280, 720}).fills(1280, 720));
    EXPECT_FALSE((Placement{0, 0, 1280, 719}).fills(1280, 720));
}

TEST(PictureFitter, QuarterTurnsOfAnAngle) {
    const std::pair<std::int64_t, std::optional<int>> cases[] = {
        {0, 0},   {90, 1},  {180, 2},  {270, 3},           {360, 0},
        {-90, 3}, {450, 1}, {-450, 3}, {45, std::nullopt}, {100, std::nullopt},
    };
    for (const auto& [degrees, turns] : cases) {
        EXPECT_EQ(PictureFitter::quarterTurns(degrees), turns) << degrees;
    }
}

TEST(PictureFitter, TurnsClockwise) {
    PictureFitter fitter;
    Picture source(2, 1);
    const std::uint32_t p = pixel(1, 2, 3);
    const std::uint32_t q = pixel(4, 5, 6);
    source.at(0, 0) = p;
    source.at(1, 0) = q;
    Destination destination(1, 2);
    ASSERT_TRUE(fitter.fit(source.buffer(), 1, destination.into(), 1, 2, destination.rowBytes()));
    EXPECT_EQ(destination.at(0, 0), p) << "P on top";
    EXPECT_EQ(destination.at(0, 1), q) << "Q below";
}

TEST(PictureFitter, EveryTurnWithoutScalingMovesEveryPixelWhereItBelongs) {
    PictureFitter fitter;
    Picture source(3, 2);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            source.at(x, y) = pixel(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 9);
        }
    }
    for (int turns = 0; turns < 4; ++turns) {
        const int width = turns % 2 == 0 ? 3 : 2;
        const int height = turns % 2 == 0 ? 2 : 3;
        Destination destination(width, height);
        ASSERT_TRUE(
            fitter.fit(source.buffer(), turns, destination.into(), width, height, destination.rowBytes()));
        for (int y = 0; y < 2; ++y) {
            for (int x = 0; x < 3; ++x) {
                const auto [tx, ty] = turned(x, y, 3, 2, turns);
                EXPECT_EQ(destination.at(tx, ty), source.at(x, y))
                    << "turns " << turns << " at " << x << "," << y;
            }
        }
        EXPECT_TRUE(destination.outsideUntouched());
    }
}

TEST(PictureFitter, BarsAreOpaqueBlackAndTheCentredPictureKeepsItsColours) {
    PictureFitter fitter;
    // A portrait picture in a landscape destination: bars left and right; then turned, bars above and below.
    Picture source(20, 40, pixel(10, 200, 30));
    for (int turns : {0, 1}) {
        Destination destination(60, 30);
        ASSERT_TRUE(fitter.fit(source.buffer(), turns, destination.into(), 60, 30, destination.rowBytes()));
        const Placement placed = PictureFitter::placement(20, 40, turns, 60, 30);
        for (int y = 0; y < 30; ++y) {
            for (int x = 0; x < 60; ++x) {
                const bool inside = x >= placed.x && x < placed.x + placed.width && y >= placed.y &&
                                    y < placed.y + placed.height;
                const std::uint32_t found = destination.at(x, y);
                if (!inside) {
                    EXPECT_EQ(found, black) << turns << " " << x << "," << y;
                    continue;
                }
                // libyuv's column filter loses up to 1% of a flat colour.
                EXPECT_NEAR(int(found & 0xFF), 10, 2);
                EXPECT_NEAR(int(found >> 8 & 0xFF), 200, 2);
                EXPECT_NEAR(int(found >> 16 & 0xFF), 30, 2);
                EXPECT_EQ(found >> 24, 255u);
            }
        }
        EXPECT_TRUE(destination.outsideUntouched());
    }
}

TEST(PictureFitter, ScalingAveragesLikeABoxFilter) {
    PictureFitter fitter;
    // A horizontal ramp halved: each output pixel is near the mean of the two it covers.
    Picture source(64, 8);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 64; ++x) {
            source.at(x, y) =
                pixel(static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(255 - x * 4), 50);
        }
    }
    Destination destination(32, 4);
    ASSERT_TRUE(fitter.fit(source.buffer(true), 0, destination.into(), 32, 4, destination.rowBytes()));
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 32; ++x) {
            const std::uint32_t out = destination.at(x, y);
            const int expectedBlue = (x * 8 + x * 8 + 4) / 2;
            EXPECT_NEAR(int(out & 0xFF), expectedBlue, 2) << x;
            EXPECT_NEAR(int((out >> 8) & 0xFF), 255 - expectedBlue, 2) << x;
            EXPECT_EQ(int((out >> 16) & 0xFF), 50);
        }
    }
    EXPECT_TRUE(destination.outsideUntouched());
}

TEST(PictureFitter, EveryPathMakesEveryPixelOpaque) {
    PictureFitter fitter;
    Picture transparent(8, 4, pixel(9, 8, 7, 0));
    Picture opaque(8, 4, pixel(9, 8, 7, 255));
    const struct {
        int turns, width, height;
        bool opaque;
    } paths[] = {{0, 8, 4, false},  {0, 4, 2, false}, {1, 4, 8, false}, {1, 2, 4, false}, {2, 16, 8, false},
                 {3, 6, 12, false}, {0, 6, 3, true},  {1, 3, 6, true},  {0, 8, 4, true},  {1, 4, 8, true}};
    for (const auto& path : paths) {
        const PixelBuffer source = path.opaque ? opaque.buffer(true) : transparent.buffer();
        Destination destination(path.width, path.height);
        ASSERT_TRUE(fitter.fit(source, path.turns, destination.into(), path.width, path.height,
                               destination.rowBytes()));
        for (int y = 0; y < path.height; ++y) {
            for (int x = 0; x < path.width; ++x) {
                EXPECT_EQ(destination.at(x, y) >> 24, 255u)
                    << path.turns << " " << path.width << " at " << x << "," << y;
            }
        }
        EXPECT_TRUE(destination.outsideUntouched());
    }
}

TEST(PictureFitter, AOnePixelSourceFillsTheDestination) {
    PictureFitter fitter;
    Picture source(1, 1, pixel(1, 2, 3));
    Destination destination(4, 4);
    ASSERT_TRUE(fitter.fit(source.buffer(), 0, destination.into(), 4, 4, destination.rowBytes()));
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(destination.at(x, y), pixel(1, 2, 3));
        }
    }
}

TEST(PictureFitter, RefusesWhatItCannotWriteAndTouchesNothing) {
    PictureFitter fitter;
    Picture source(4, 4, pixel(1, 2, 3));
    Picture empty(0, 0);
    Destination destination(4, 4, 0);
    const auto all = destination.words;
    EXPECT_FALSE(fitter.fit(source.buffer(), 0, destination.into(), 4, 4, 4 * 4 - 1));
    EXPECT_FALSE(fitter.fit(empty.buffer(), 0, destination.into(), 4, 4, destination.rowBytes()));
    EXPECT_FALSE(fitter.fit(source.buffer(), 0, destination.into(), 0, 4, destination.rowBytes()));
    EXPECT_FALSE(fitter.fit(source.buffer(), 0, destination.into(), 4, 0, destination.rowBytes()));
    EXPECT_EQ(destination.words, all);
}

namespace {

// The peak signal-to-noise ratio of two 32BGRA pictures of the same size over blue, green and red, in dB.
double psnr(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
    double squares = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (int shift = 0; shift < 24; shift += 8) {
            const double difference = double((a[i] >> shift) & 0xFF) - double((b[i] >> shift) & 0xFF);
            squares += difference * difference;
        }
    }
    const double mean = squares / (3.0 * double(a.size()));
    return mean == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mean);
}

// Calls `show` with each picture that libavcodec decodes from the clip; answers how many there were.
int decodeClip(const tovi::testing::ClipRequest& request,
               const std::function<void(const tovi::media::DecodedPicture&)>& show) {
    int pictures = 0;
    tovi::video::H264Decoder decoder(
        tovi::media::libavcodecDecompression(),
        [&](const tovi::media::DecodedPicture& picture) {
            ++pictures;
            show(picture);
        },
        [] {}, [](const std::string& message) { FAIL() << message; }, [](const std::string&) {});
    for (const auto& unit : tovi::testing::encodeClip(request)) {
        decoder.feed(unit);
    }
    return pictures;
}

} // namespace

// A decoded picture is converted straight into the destination, or converted and scaled in one pass, in bands
// side by side: what comes out must be, byte for byte, what the same fit gives in one piece, and what fitting
// its whole 32BGRA conversion gives, but where the planes are scaled before they are converted (which moves
// the picture by rounding only). Pictures from real streams, every way through the fitter, bars included.
TEST(PictureFitter, ADecodedPictureFitsInBandsAsInOnePieceAndAsItsWholeConversionDoes) {
    const struct {
        std::string pixelFormat;
        int width, height;
    } clips[] = {{"yuv420p", 320, 240}, {"yuv444p", 161, 97}};
    const struct {
        int turns, width, height;
    } fits[] = {
        {0, 0, 0},     // the source's size: no scaling
        {0, 213, 160}, // smaller
        {0, 500, 401}, // larger, with bars
        {0, 9, 5},     // much smaller
        {1, 0, 0},     // turned, the turned size
        {1, 100, 50},  // turned and scaled, with bars
        {2, 320, 240}, {3, 77, 300},
    };
    tovi::media::PictureBands oneBand({.threads = 1, .bandsPerThread = 1});
    tovi::media::PictureBands bands({.threads = 5, .bandsPerThread = 3, .minimumBandPixels = 1});
    PictureFitter banded(bands);
    PictureFitter whole(oneBand);
    for (const auto& clip : clips) {
        tovi::testing::ClipRequest request;
        request.width = clip.width;
        request.height = clip.height;
        request.frames = 3;
        request.pixelFormat = clip.pixelFormat;
        if (clip.pixelFormat == "yuv444p") {
            request.options = {"-profile:v", "high444"};
        }
        const int pictures = decodeClip(request, [&](const tovi::media::DecodedPicture& picture) {
            ASSERT_NE(picture.yuv(), nullptr);
            for (const auto& f : fits) {
                const bool odd = f.turns % 2 != 0;
                const int width = f.width != 0 ? f.width : odd ? picture.height() : picture.width();
                const int height = f.height != 0 ? f.height : odd ? picture.width() : picture.height();
                // Pixels of another picture where the conversion goes: read in place of converted ones,
                // they would show.
                const auto& memory = picture.memory();
                for (int y = 0; y < memory.height; ++y) {
                    std::fill_n(memory.pixels + y * memory.rowBytes, memory.width * 4, std::uint8_t{0x3C});
                }
                Destination direct(width, height);
                ASSERT_TRUE(banded.fit(picture, f.turns, direct.into(), width, height, direct.rowBytes()));
                Destination alone(width, height);
                ASSERT_TRUE(whole.fit(picture, f.turns, alone.into(), width, height, alone.rowBytes()));
                const auto converted = picture.bgra(oneBand);
                ASSERT_TRUE(converted);
                Destination expected(width, height);
                ASSERT_TRUE(
                    whole.fit(*converted, f.turns, expected.into(), width, height, expected.rowBytes()));
                std::ostringstream name;
                name << clip.pixelFormat << " turned " << f.turns << " into " << width << "x" << height;
                EXPECT_EQ(direct.words, alone.words) << name.str();
                const bool sameSize = width == picture.width() && height == picture.height();
                const bool shrunkBelowHalf = 2 * width < picture.width() && 2 * height < picture.height();
                if (f.turns == 0 && !sameSize && !shrunkBelowHalf) {
                    EXPECT_GT(psnr(direct.words, expected.words), 30) << name.str();
                } else {
                    EXPECT_EQ(direct.words, expected.words) << name.str();
                }
            }
        });
        EXPECT_EQ(pictures, 3) << clip.pixelFormat;
    }
}

// A mirrored picture, its planes scaled and then converted, is the picture that ffmpeg makes of the same
// frame with its area filter and the colour matrix and range that the stream names, as near as bilinear
// filtering comes to it: shrunk by the common 2/3 and by odd ratios, grown, in each matrix and range, in 8
// and 10 bits. Reading the stream with another matrix and range, or chroma out of place by a pixel, falls
// below the bound.
TEST(PictureFitter, AScaledPictureIsFfmpegsAreaScaledPicture) {
    const struct {
        std::string name, pixelFormat;
        std::vector<std::string> options;
        std::string colours; // the matrix and range for ffmpeg's conversion
        int sourceWidth, sourceHeight, width, height;
    } cases[] = {
        {"BT.601 video range", "yuv420p", {}, "in_color_matrix=bt601:in_range=tv", 480, 270, 320, 180},
        {"BT.709 video range",
         "yuv420p",
         {"-colorspace", "bt709"},
         "in_color_matrix=bt709:in_range=tv",
         640,
         360,
         426,
         240},
        {"BT.601 full range", "yuvj420p", {}, "in_color_matrix=bt601:in_range=pc", 480, 270, 320, 180},
        {"BT.709 full range",
         "yuv420p",
         {"-colorspace", "bt709", "-color_range", "pc"},
         "in_color_matrix=bt709:in_range=pc",
         481,
         271,
         301,
         169},
        {"10 bits",
         "yuv420p10le",
         {"-colorspace", "bt709", "-profile:v", "high10"},
         "in_color_matrix=bt709:in_range=tv",
         480,
         270,
         320,
         180},
        {"grown", "yuv420p", {}, "in_color_matrix=bt601:in_range=tv", 320, 180, 480, 270},
    };
    const tovi::testing::TemporaryDirectory folder;
    for (const auto& c : cases) {
        tovi::testing::ClipRequest request;
        request.width = c.sourceWidth;
        request.height = c.sourceHeight;
        request.frames = 1;
        request.pixelFormat = c.pixelFormat;
        request.options = c.options;
        const auto clip = folder / "clip.h264";
        {
            std::ofstream out(clip, std::ios::binary);
            for (const auto& unit : tovi::testing::encodeClip(request)) {
                out.write(reinterpret_cast<const char*>(unit.data()),
                          static_cast<std::streamsize>(unit.size()));
            }
        }
        tovi::testing::Subprocess::Options options;
        options.arguments = {"-hide_banner",
                             "-loglevel",
                             "error",
                             "-nostdin",
                             "-i",
                             clip.string(),
                             "-frames:v",
                             "1",
                             "-vf",
                             "scale=" + std::to_string(c.width) + ":" + std::to_string(c.height) +
                                 ":flags=area:" + c.colours,
                             "-pix_fmt",
                             "bgra",
                             "-f",
                             "rawvideo",
                             "-"};
        const auto made = tovi::testing::Subprocess::run(tovi::testing::toolPath("ffmpeg"), options);
        ASSERT_EQ(made.status, 0) << made.error;
        ASSERT_EQ(made.output.size(), static_cast<std::size_t>(c.width * c.height * 4)) << c.name;
        std::vector<std::uint32_t> expected(static_cast<std::size_t>(c.width * c.height));
        std::memcpy(expected.data(), made.output.data(), made.output.size());

        PictureFitter fitter;
        Destination mirrored(c.width, c.height, 0);
        const int pictures = decodeClip(request, [&](const tovi::media::DecodedPicture& picture) {
            ASSERT_TRUE(fitter.fit(picture, 0, mirrored.into(), c.width, c.height, mirrored.rowBytes()));
        });
        ASSERT_EQ(pictures, 1) << c.name;
        mirrored.words.resize(expected.size()); // the rows below the destination are no picture
        EXPECT_GT(psnr(mirrored.words, expected), 27) << c.name;
    }
}
