/*
 * Tests the live video encoder for both H.264 and HEVC at 320x180. Each test encodes frames of
 * moving test content, then checks where key frames fall, the parameter sets, the bit rate or the
 * colour, and decodes the output back. encodeFrames drives an encoder and records the frame
 * numbers that came out as key frames. averageBits turns a run of those pictures into bits per
 * frame, which the tests multiply by the frame rate to get bits per second. Decoder wraps
 * VideoCheck, built from the first picture's parameter sets, and counts decoding errors across all
 * its calls.
 */
#include "Platform/Media/VideoEncoder.hpp"

#include "EncodingPictures.hpp"
#include "Platform/Media/HvcC.hpp"
#include "Platform/Media/PictureScaler.hpp"
#include "VideoCheck.hpp"

#include <gtest/gtest.h>
#include <numeric>

using namespace tovi::media;
using tovi::testing::annexB;
using tovi::testing::DecodedPicture;
using tovi::testing::paintMoving;
using tovi::testing::VideoCheck;

namespace {

// Each test repeats its checks for both codecs and names the codec in the failure trace.
constexpr VideoCodec codecs[] = {VideoCodec::h264, VideoCodec::hevc};

const char* nameOf(VideoCodec codec) {
    return codec == VideoCodec::h264 ? "h264" : "hevc";
}

// The key-frame interval of 300 frames is longer than any run in these tests, which encode at most
// 270 frames, so the count alone only makes frame 0 a key frame unless a test lowers the interval.
VideoEncoderSettings settingsFor(VideoCodec codec) {
    VideoEncoderSettings settings;
    settings.codec = codec;
    settings.width = 320;
    settings.height = 180;
    settings.fps = 30;
    settings.bitrate = 1'000'000;
    settings.keyframeIntervalFrames = 300;
    return settings;
}

// Decodes what an encoder made, the way a reader of the stream would: H.264 from its parameter sets in Annex
// B form, HEVC through the hvcC record built from them.
class Decoder {
public:
    // The codec picks both the decoder name and the form of its configuration: an Annex B string
    // of SPS and PPS for H.264, an hvcC record for HEVC.
    explicit Decoder(const ParameterSets& sets)
        : codec_(sets.codec), check_(sets.codec == VideoCodec::h264 ? "h264" : "hevc", configuration(sets)) {}

    // H.264 picture data is converted with annexB before it reaches the decoder; HEVC data goes in
    // unchanged.
    std::vector<DecodedPicture> decode(const EncodedPicture& picture) {
        return check_.decode(codec_ == VideoCodec::h264 ? annexB(picture.data) : picture.data, picture.time);
    }
    int errors() const { return check_.errors(); }

private:
    // For H.264, each SPS and then each PPS gets the four-byte start code 00 00 00 01 in front.
    // For HEVC, value() throws if makeHvcC gives no record, which fails the test.
    static Bytes configuration(const ParameterSets& sets) {
        if (sets.codec == VideoCodec::hevc) {
            return makeHvcC(sets).value();
        }
        Bytes startCoded;
        for (const auto* list : {&sets.sps, &sets.pps}) {
            for (const Bytes& unit : *list) {
                startCoded.insert(startCoded.end(), {0, 0, 0, 1});
                startCoded.insert(startCoded.end(), unit.begin(), unit.end());
            }
        }
        return startCoded;
    }

    VideoCodec codec_;
    VideoCheck check_;
};

// pictures holds the encoded pictures in the order they were encoded; keys holds the frame numbers
// of those that came out as key frames.
struct Encoded {
    std::vector<EncodedPicture> pictures;
    std::vector<int> keys;
};

// Encodes frames [from, to) of the moving content, `step` milliseconds apart; key frames asked for at `asks`.
// From `jump` on, the content is another part of the texture altogether, as after a cut.
void encodeFrames(VideoEncoder& encoder, const VideoEncoderSettings& settings, int from, int to,
                  std::int64_t step, Encoded& into, std::initializer_list<int> asks = {}, int jump = -1) {
    // One picture buffer is reused for every frame; paintMoving repaints all of it each time.
    I420Picture picture(settings.width, settings.height);
    for (int frame = from; frame < to; ++frame) {
        // From jump on, 5000 is added to the frame number. With jump 20, frame 20 is painted as
        // 5020, which is far from frame 19's content.
        paintMoving(picture, jump >= 0 && frame >= jump ? frame + 5000 : frame);
        const bool ask = std::find(asks.begin(), asks.end(), frame) != asks.end();
        // The timestamp is frame × step, so frame 3 at 33 ms steps is 99 ms. The encoder must
        // return each picture at once with that same time, or the assertions stop the run.
        auto encoded = encoder.encode(picture, frame * step, ask);
        ASSERT_TRUE(encoded) << "frame " << frame << " was held back";
        ASSERT_EQ(encoded->time, frame * step);
        if (encoded->key) {
            into.keys.push_back(frame);
        }
        into.pictures.push_back(std::move(*encoded));
    }
}

// Indexes pictures by frame number, so the pictures must start at frame 0 with none missing. The
// result is bits per frame; multiplied by 30 it gives bits per second at 30 fps.
double averageBits(const Encoded& encoded, int from, int to) {
    double total = 0;
    for (int frame = from; frame < to; ++frame) {
        total += static_cast<double>(encoded.pictures[static_cast<std::size_t>(frame)].data.size()) * 8;
    }
    return total / (to - from);
}

} // namespace

TEST(VideoEncoder, EncodesALiveStreamThatDecodesCleanlyAsTaggedBt709) {
    for (VideoCodec codec : codecs) {
        SCOPED_TRACE(nameOf(codec));
        const auto settings = settingsFor(codec);
        auto encoder = openVideoEncoder(settings);
        EXPECT_EQ(encoder->lowLatency(), codec == VideoCodec::h264);
        Encoded encoded;
        encodeFrames(*encoder, settings, 0, 40, 33, encoded, {}, 20);
        // The encoder still holds nothing after 40 frames, which agrees with each encode call
        // having returned its own picture.
        EXPECT_TRUE(encoder->flush().empty()) << "a live encoder holds nothing back";
        // Only the first frame is a key frame: no scene-cut key frames, although the content jumps at frame
        // 20 from one moving picture to a quite different one.
        EXPECT_EQ(encoded.keys, std::vector<int>{0});

        // The first picture carries the parameter sets. Every later picture is checked to point at
        // the same sets.
        const ParameterSets& sets = *encoded.pictures.front().parameterSets;
        EXPECT_EQ(sets.codec, codec);
        if (codec == VideoCodec::h264) {
            ASSERT_EQ(sets.sps.size(), 1u);
            ASSERT_EQ(sets.pps.size(), 1u);
            // The SPS byte after the NAL header is profile_idc.
            EXPECT_EQ(sets.sps[0][1], 77) << "Main profile";
            // PPS: two ue(v) ids of value 0 (bits 1 1), then entropy_coding_mode_flag.
            EXPECT_EQ(sets.pps[0][1] >> 5 & 1, 1) << "CABAC";
        } else {
            EXPECT_EQ(sets.vps.size(), 1u);
            EXPECT_EQ(sets.sps.size(), 1u);
            EXPECT_EQ(sets.pps.size(), 1u);
        }

        Decoder decoder(sets);
        int decoded = 0;
        for (const auto& picture : encoded.pictures) {
            EXPECT_EQ(picture.parameterSets, encoded.pictures.front().parameterSets);
            for (const auto& out : decoder.decode(picture)) {
                EXPECT_EQ(out.width, settings.width);
                EXPECT_EQ(out.height, settings.height);
                EXPECT_EQ(out.matrix, 1) << "BT.709";
                EXPECT_EQ(out.range, 1) << "video range";
                ++decoded;
            }
        }
        // Forty pictures in and forty out, each picture decoded on its own call.
        EXPECT_EQ(decoded, 40) << "every frame decodes at once (no reordering)";
        EXPECT_EQ(decoder.errors(), 0);
    }
}

// Key frames are counted from the last key frame. Frame 6 was asked for, so with an interval of 12
// the next key frames are 18 and 30.
TEST(VideoEncoder, MakesKeyFramesOnRequestAndByCountFromTheLastKeyFrame) {
    for (VideoCodec codec : codecs) {
        SCOPED_TRACE(nameOf(codec));
        auto settings = settingsFor(codec);
        settings.keyframeIntervalFrames = 12;
        auto encoder = openVideoEncoder(settings);
        Encoded encoded;
        encodeFrames(*encoder, settings, 0, 40, 33, encoded, {5, 6});
        EXPECT_EQ(encoded.keys, (std::vector<int>{0, 5, 6, 18, 30}));
        Decoder decoder(*encoded.pictures.front().parameterSets);
        for (const auto& picture : encoded.pictures) {
            for (const auto& out : decoder.decode(picture)) {
                EXPECT_EQ(out.key, picture.key);
            }
        }
        EXPECT_EQ(decoder.errors(), 0);
    }
}

// Each average skips the first 30 frames after a change, to give the controller a second to
// settle: frames 30–90, 120–180 and 210–270.
TEST(VideoEncoder, ANewBitRateTakesEffectWithoutAKeyFrame) {
    for (VideoCodec codec : codecs) {
        SCOPED_TRACE(nameOf(codec));
        auto settings = settingsFor(codec);
        settings.bitrate = 2'000'000;
        auto encoder = openVideoEncoder(settings);
        Encoded encoded;
        encodeFrames(*encoder, settings, 0, 90, 33, encoded);
        encoder->setBitrate(250'000);
        encodeFrames(*encoder, settings, 90, 180, 33, encoded);
        encoder->setBitrate(1'000'000);
        encodeFrames(*encoder, settings, 180, 270, 33, encoded);
        EXPECT_EQ(encoded.keys, std::vector<int>{0});

        const double high = averageBits(encoded, 30, 90) * 30;
        const double low = averageBits(encoded, 120, 180) * 30;
        const double middle = averageBits(encoded, 210, 270) * 30;
        EXPECT_NEAR(high, 2'000'000, 700'000);
        EXPECT_NEAR(low, 250'000, 100'000);
        EXPECT_NEAR(middle, 1'000'000, 350'000);
        Decoder decoder(*encoded.pictures.front().parameterSets);
        for (const auto& picture : encoded.pictures) {
            decoder.decode(picture);
        }
        EXPECT_EQ(decoder.errors(), 0);
    }
}

TEST(VideoEncoder, ANewFrameRateKeepsTheBitsPerSecond) {
    for (VideoCodec codec : codecs) {
        SCOPED_TRACE(nameOf(codec));
        auto settings = settingsFor(codec);
        settings.bitrate = 600'000;
        auto encoder = openVideoEncoder(settings);
        Encoded encoded;
        encodeFrames(*encoder, settings, 0, 90, 33, encoded);
        // The loop below tracks no key frames, because it pushes pictures straight into encoded;
        // the index of a picture is still its frame number.
        encoder->setFrameRate(10);
        // Frames now come 100 ms apart: at a third of the frames, each may take three times the bits.
        I420Picture picture(settings.width, settings.height);
        // x264 moves its average slowly towards a higher rate; after eight seconds it is there.
        for (int frame = 90; frame < 210; ++frame) {
            paintMoving(picture, frame);
            // Times carry on from 90 × 33 ms in steps of 100 ms, matching the new rate of 10 fps.
            auto out = encoder->encode(picture, 90 * 33 + (frame - 89) * 100, false);
            ASSERT_TRUE(out);
            encoded.pictures.push_back(std::move(*out));
        }
        const double before = averageBits(encoded, 30, 90) * 30;
        // The last 40 frames come at 10 fps, so bits per frame are multiplied by 10.
        const double after = averageBits(encoded, 170, 210) * 10;
        EXPECT_NEAR(before, 600'000, 150'000);
        EXPECT_NEAR(after, 600'000, 150'000);
    }
}

// Full red is scaled from 640x360 BGRX down to the encoder size. The expected values are the
// BT.709 video-range values, for example Y = 16 + 219 × 0.2126 ≈ 63 and Cr = 128 + 224 × 0.5 =
// 240.
TEST(VideoEncoder, KeepsTheColourOfAScaledPicture) {
    for (VideoCodec codec : codecs) {
        SCOPED_TRACE(nameOf(codec));
        const auto settings = settingsFor(codec);
        auto encoder = openVideoEncoder(settings);
        const auto red = tovi::testing::solidBgrx(640, 360, 255, 0, 0);
        I420Picture picture(settings.width, settings.height);
        PictureScaler().scale(red.data(), 640 * 4, 640, 360, picture);
        const auto encoded = encoder->encode(picture, 0, false);
        ASSERT_TRUE(encoded);
        Decoder decoder(*encoded->parameterSets);
        const auto out = decoder.decode(*encoded);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_NEAR(out[0].y(100, 100), 63, 2);
        EXPECT_NEAR(out[0].cb(100, 100), 102, 2);
        EXPECT_NEAR(out[0].cr(100, 100), 240, 2);
    }
}

TEST(VideoEncoder, RefusesSettingsNoEncoderCanTake) {
    struct Case {
        const char* name;
        int width, height, fps;
        std::int64_t bitrate;
    };
    // Each case breaks one setting: an odd width, an odd height, a frame rate of zero or a bit
    // rate of zero.
    const Case cases[] = {{"odd width", 321, 180, 30, 1000},
                          {"odd height", 320, 181, 30, 1000},
                          {"no frame rate", 320, 180, 0, 1000},
                          {"no bit rate", 320, 180, 30, 0}};
    for (VideoCodec codec : codecs) {
        for (const auto& c : cases) {
            auto settings = settingsFor(codec);
            settings.width = c.width;
            settings.height = c.height;
            settings.fps = c.fps;
            settings.bitrate = c.bitrate;
            try {
                openVideoEncoder(settings);
                ADD_FAILURE() << nameOf(codec) << " " << c.name << " was accepted";
            } catch (const VideoEncoderError& error) {
                EXPECT_EQ(error.status(), -1) << c.name;
            }
        }
    }
}
