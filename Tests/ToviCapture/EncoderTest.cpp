/*
 * Tests the Encoder that turns I420 pictures into FLV video tags in two ways. One way uses the
 * platform's real H.264 and HEVC encoders, and a VideoCheck decodes their output back. The other
 * uses a ScriptedCodec whose calls, parameter sets, refusals and blocking the test controls
 * through a shared Script. Each Encoder hands finished tags and failure messages to callbacks that
 * fill a Collected. The tests read those only after completeFrames(), which they rely on to return
 * once every submitted picture has come out. readTag takes a tag apart by fixed byte offsets so
 * that headers, key frames and times can be checked.
 */
#include "ToviCapture/Encoder.hpp"

#include "Platform/Media/I420Picture.hpp"
#include "VideoCheck.hpp"

#include <condition_variable>
#include <gtest/gtest.h>
#include <mutex>

using namespace tovi::capture;
using tovi::media::EncodedPicture;
using tovi::media::I420Picture;
using tovi::media::ParameterSets;
using tovi::media::VideoEncoderError;

namespace {

// The tags and failures of one encoder; read them after completeFrames().
struct Collected {
    // Held by both callbacks while they append; the test reads the vectors without it, which is
    // why they are read only after completeFrames().
    std::mutex mutex;
    std::vector<Bytes> tags;
    std::vector<std::string> failures;

    // The lambda captures this, so a Collected has to outlive every Encoder given its callbacks;
    // Scripted declares collected before encoder, so the encoder is destroyed first.
    EncoderOutput output() {
        return [this](Bytes tag) {
            std::lock_guard lock(mutex);
            tags.push_back(std::move(tag));
        };
    }
    EncoderFailure failed() {
        return [this](std::string message) {
            std::lock_guard lock(mutex);
            failures.push_back(std::move(message));
        };
    }
};

// Fields of one tag as readTag finds them; payload leaves out both the 5-byte prefix and the
// 4-byte trailing size.
struct Tag {
    std::uint8_t first;  // frame type and codec, or the extended header
    std::uint8_t packet; // the AVC packet type, or the extended header's low four bits
    std::uint32_t milliseconds;
    Bytes payload; // after the 5-byte prefix
};

// Reads fixed offsets with no size checks, so the tag must hold at least 20 bytes: 11 header
// bytes, the prefix at 11..15, then data up to the last 4 bytes. The time's three low bytes sit at
// 4..6 and its top byte at 7, so B2 C3 D4 A1 there reads back as 0xA1B2C3D4.
Tag readTag(const Bytes& tag) {
    Tag t;
    t.first = tag[11];
    // With the top bit of the first prefix byte set, the packet type is its low four bits, so 0x90
    // gives 0; otherwise it is the next byte, so 0x17 0x01 gives 1.
    t.packet = (t.first & 0x80) != 0 ? t.first & 0x0F : tag[12];
    t.milliseconds =
        std::uint32_t{tag[7]} << 24 | std::uint32_t{tag[4]} << 16 | std::uint32_t{tag[5]} << 8 | tag[6];
    t.payload.assign(tag.begin() + 16, tag.end() - 4);
    return t;
}

// Packet type 0 marks a sequence header in both the plain and the extended layout.
bool isHeader(const Tag& t) {
    return t.packet == 0;
}
// Bits 4..6 hold the frame type, 1 for a key frame: 0x17 and 0x93 pass, while 0x27 and 0xA3 (type
// 2) do not.
bool isKey(const Tag& t) {
    return (t.first & 0x70) == 0x10;
}

// Luma is a pattern shifted 3 pixels sideways per frame, so consecutive frames differ, while
// chroma is the same in every frame. Luma stays in 16..215; (x - y) % 32 is negative when x < y,
// which only takes chroma down to 97.
std::shared_ptr<I420Picture> picture(int width, int height, int frame) {
    auto p = std::make_shared<I420Picture>(width, height);
    for (int plane = 0; plane < 3; ++plane) {
        for (int y = 0; y < p->planeHeight(plane); ++y) {
            for (int x = 0; x < p->planeWidth(plane); ++x) {
                p->plane(plane)[y * p->stride(plane) + x] = static_cast<std::uint8_t>(
                    plane == 0 ? 16 + ((x + 3 * frame) ^ y) % 200 : 128 + (x - y) % 32);
            }
        }
    }
    return p;
}

// One 320x180 setup for every test; tests needing other values change fields such as width or
// keyframeInterval by name on the returned copy.
EncoderSettings settings(Codec codec) {
    return {320, 180, codec, 30, 1'000'000, 10};
}

// A codec whose every move the test scripts.
struct Script {
    // Guards every Script field: each ScriptedCodec method takes it, and tests take it to change
    // gated or to wait on changed.
    std::mutex mutex;
    // Notified when encode() reaches the gate and by the test when it opens; both waits re-check
    // their condition, so spurious wake-ups do no harm.
    std::condition_variable changed;
    std::vector<std::pair<std::int64_t, bool>> encodes; // time and key as the codec was asked
    std::vector<std::int64_t> bitrates;
    std::vector<int> frameRates;
    // One SPS and one PPS by default; tests swap in a new object, with equal or changed contents,
    // to see when the Encoder sends a new sequence header.
    std::shared_ptr<const ParameterSets> sets = std::make_shared<ParameterSets>(
        ParameterSets{tovi::media::VideoCodec::h264, {}, {{0x67, 0x4D, 0x00, 0x1F}}, {{0x68, 0xCE}}});
    // Bytes per encoded frame; set to Flv::largestData to make a frame that no tag can carry.
    std::size_t frameSize = 20;
    // When set, the next encode() records its call, throws with this status and clears it, so only
    // one frame is refused.
    std::optional<int> refuseNext;
    std::vector<EncodedPicture> held; // given out by flush()
    bool gated = false;               // encode() waits until the gate opens
    bool inside = false;              // an encode() waits at the gate
};

class ScriptedCodec final : public tovi::media::VideoEncoder {
public:
    explicit ScriptedCodec(Script& script) : script_(script) {}

    // The picture is ignored. inside is set and notified before the wait so a test can tell a call
    // is held at the gate, and the call is recorded only after the gate, in the order calls get
    // through. The result is key when asked for or when it is the first recorded call; a refused
    // call counts too, so after a refused first call the next is key only if the Encoder asks.
    std::optional<EncodedPicture> encode(const I420Picture&, std::int64_t time, bool key) override {
        std::unique_lock lock(script_.mutex);
        script_.inside = true;
        script_.changed.notify_all();
        script_.changed.wait(lock, [this] { return !script_.gated; });
        script_.inside = false;
        script_.encodes.push_back({time, key});
        if (script_.refuseNext) {
            throw VideoEncoderError("refused", *std::exchange(script_.refuseNext, std::nullopt));
        }
        return EncodedPicture{Bytes(script_.frameSize, 0x11), time, key || script_.encodes.size() == 1,
                              script_.sets};
    }
    // Hands out what a test put in held and leaves it empty, so a later flush gives nothing.
    std::vector<EncodedPicture> flush() override {
        std::lock_guard lock(script_.mutex);
        return std::exchange(script_.held, {});
    }
    void setBitrate(std::int64_t bitsPerSecond) override {
        std::lock_guard lock(script_.mutex);
        script_.bitrates.push_back(bitsPerSecond);
    }
    void setFrameRate(int fps) override {
        std::lock_guard lock(script_.mutex);
        script_.frameRates.push_back(fps);
    }
    // Always low latency, whereas the real HEVC encoder in the first test reports false.
    bool lowLatency() const override { return true; }

private:
    Script& script_;
};

// Ignores the requested settings; every codec it opens refers to the same Script, which therefore
// has to outlive the Encoder.
Encoder::OpenCodec scripted(Script& script) {
    return [&script](const tovi::media::VideoEncoderSettings&) {
        return std::make_unique<ScriptedCodec>(script);
    };
}

// An encoder over a scripted codec, with what it puts out.
struct Scripted {
    // Declared before encoder so that the codec's Script and the callbacks' Collected exist for
    // the encoder's whole life: members are built in order and destroyed in reverse.
    Script script;
    Collected collected;
    Encoder encoder{settings(Codec::h264), collected.output(), collected.failed(), scripted(script)};
    std::shared_ptr<I420Picture> still = picture(320, 180, 0);

    // Encodes the still picture and waits until it has come out.
    void encode(std::int64_t milliseconds) {
        // The same still picture each time, at the given time, with no key frame asked for.
        encoder.encode(still, milliseconds, false);
        encoder.completeFrames();
    }
};

} // namespace

// For each codec, 12 frames at 1000, 1033, … 1363 ms, with frame 7 asked to be key, must give 13
// tags: one sequence header, then one tag per frame. Frames 0 and 7 are the only key frames, and
// each frame decodes to one 320-wide picture using only the header's payload.
TEST(Encoder, MakesFlvTagsThatDecodeBackWithTheirOwnSequenceHeader) {
    for (Codec codec : {Codec::h264, Codec::hevc}) {
        SCOPED_TRACE(std::string(text(codec)));
        Collected collected;
        Encoder encoder(settings(codec), collected.output(), collected.failed(),
                        tovi::media::openVideoEncoder);
        EXPECT_EQ(encoder.lowLatency(), codec == Codec::h264);
        for (int frame = 0; frame < 12; ++frame) {
            encoder.encode(picture(320, 180, frame), 1000 + frame * 33, frame == 7);
            encoder.completeFrames(); // one at a time, so that none waits for its turn
        }
        ASSERT_TRUE(collected.failures.empty());
        // The 12 frames plus the one sequence header in front of them.
        ASSERT_EQ(collected.tags.size(), 13u);

        const Tag header = readTag(collected.tags[0]);
        EXPECT_TRUE(isHeader(header));
        EXPECT_EQ(header.milliseconds, 1000u) << "a sequence header carries the time of its frame";
        const Bytes expectedPrefix =
            codec == Codec::h264 ? Bytes{0x17, 0x00, 0x00, 0x00, 0x00} : Bytes{0x90, 0x68, 0x76, 0x63, 0x31};
        EXPECT_EQ(Bytes(collected.tags[0].begin() + 11, collected.tags[0].begin() + 16), expectedPrefix);

        // The checker is set up from the header's payload alone, so the frames decode only if that
        // configuration record is right.
        tovi::testing::VideoCheck check(codec == Codec::h264 ? "h264" : "hevc", header.payload);
        for (int frame = 0; frame < 12; ++frame) {
            const Bytes& bytes = collected.tags[static_cast<std::size_t>(frame) + 1];
            const Tag tag = readTag(bytes);
            EXPECT_FALSE(isHeader(tag));
            EXPECT_EQ(tag.milliseconds, static_cast<std::uint32_t>(1000 + frame * 33));
            EXPECT_EQ(isKey(tag), frame == 0 || frame == 7) << "frame " << frame;
            const Bytes prefix(bytes.begin() + 11, bytes.begin() + 16);
            if (codec == Codec::h264) {
                EXPECT_EQ(prefix, (isKey(tag) ? Bytes{0x17, 0x01, 0, 0, 0} : Bytes{0x27, 0x01, 0, 0, 0}));
            } else {
                // The extended first byte keeps the frame type in bits 4..6 and packet type 1 in
                // the low bits: 0x93 for key frames, 0xA3 for the rest.
                EXPECT_EQ(prefix, (isKey(tag) ? Bytes{0x93, 0x68, 0x76, 0x63, 0x31}
                                              : Bytes{0xA3, 0x68, 0x76, 0x63, 0x31}));
            }
            const auto decoded = check.decode(tag.payload, tag.milliseconds);
            ASSERT_EQ(decoded.size(), 1u) << "frame " << frame;
            EXPECT_EQ(decoded[0].width, 320);
            EXPECT_EQ(decoded[0].key, isKey(tag));
        }
        EXPECT_EQ(check.errors(), 0);
    }
}

// With keyframeInterval 1, pictures come at 0, 400, … 2800 ms. 0 is key, and 1200 is the first at
// least 1000 ms after it. 2400 is the first at least 1000 ms after 1200, and 2800 comes too soon.
// The 30-frame count is never reached with 8 pictures, so elapsed time alone forces the keys.
TEST(Encoder, ForcesAKeyFrameOnceTheIntervalHasPassedWhateverTheFrameCount) {
    Collected collected;
    auto s = settings(Codec::h264);
    s.keyframeInterval = 1; // 30 frames, or one second
    Encoder encoder(s, collected.output(), collected.failed(), tovi::media::openVideoEncoder);
    // A still screen: one picture every 400 ms.
    for (int frame = 0; frame < 8; ++frame) {
        encoder.encode(picture(320, 180, 0), frame * 400, false);
        encoder.completeFrames();
    }
    std::vector<std::uint32_t> keys;
    for (const auto& bytes : collected.tags) {
        const Tag tag = readTag(bytes);
        if (!isHeader(tag) && isKey(tag)) {
            keys.push_back(tag.milliseconds);
        }
    }
    EXPECT_EQ(keys, (std::vector<std::uint32_t>{0, 1200, 2400}));
}

TEST(Encoder, RefusesSettingsNoCodecTakesWithItsMessage) {
    Collected collected;
    auto s = settings(Codec::hevc);
    // An odd width; the constructor must throw EncoderError whose message carries the size and a
    // status of -1.
    s.width = 1281;
    s.height = 720;
    try {
        Encoder encoder(s, collected.output(), collected.failed(), tovi::media::openVideoEncoder);
        ADD_FAILURE() << "an odd width was taken";
    } catch (const EncoderError& error) {
        EXPECT_EQ(error.message(), "no hevc encoder for 1281x720 (-1)");
    }
}

// Frame 0 brings the first header. At 33 the sets are a new object with equal contents and no
// header follows. At 66 the PPS list differs, so a header timed 66 goes out right before the frame
// at 66, built from the changed SPS and PPS.
TEST(Encoder, SendsANewSequenceHeaderRightBeforeTheFrameWithNewParameterSets) {
    Scripted s;
    s.encode(0);
    // Equal sets in a new object: no new header.
    s.script.sets = std::make_shared<ParameterSets>(*s.script.sets);
    s.encode(33);
    auto changed = std::make_shared<ParameterSets>(*s.script.sets);
    changed->pps = {{0x68, 0x01}, {0x68, 0x02}};
    s.script.sets = changed;
    s.encode(66);

    std::vector<std::pair<bool, std::uint32_t>> kinds;
    for (const auto& bytes : s.collected.tags) {
        const Tag tag = readTag(bytes);
        kinds.push_back({isHeader(tag), tag.milliseconds});
    }
    EXPECT_EQ(kinds, (std::vector<std::pair<bool, std::uint32_t>>{
                         {true, 0}, {false, 0}, {false, 33}, {true, 66}, {false, 66}}));
    EXPECT_EQ(readTag(s.collected.tags[3]).payload, Flv::avcConfiguration(changed->sps, changed->pps));
}

// In both cases the frame at 33 is encoded but cannot be sent. It either has no parameter sets,
// which is reported, or has Flv::largestData bytes, which with the 5-byte prefix exceeds what a
// tag holds and is dropped without a report. The encoder then asks the codec for a key frame at
// 66, and 99 is ordinary again.
TEST(Encoder, AFrameLostAfterEncodingIsFollowedByAKeyFrame) {
    struct Case {
        const char* name;
        std::function<void(Script&)> spoil;
        std::vector<std::string> failures;
    };
    const Case cases[] = {
        {"no parameter sets",
         [](Script& s) {
             s.sets =
                 std::make_shared<ParameterSets>(ParameterSets{tovi::media::VideoCodec::h264, {}, {}, {}});
         },
         {"the encoder gave no parameter sets"}},
        {"a frame too large for a tag", [](Script& s) { s.frameSize = Flv::largestData; }, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        s.encode(0);
        const auto good = s.script.sets;
        c.spoil(s.script);
        s.encode(33);
        // Restores a good codec state, so the next two frames show the encoder's recovery rather
        // than the spoiling.
        s.script.sets = good;
        s.script.frameSize = 20;
        s.encode(66);
        s.encode(99);
        EXPECT_EQ(s.script.encodes, (std::vector<std::pair<std::int64_t, bool>>{
                                        {0, false}, {33, false}, {66, true}, {99, false}}));
        EXPECT_EQ(s.collected.failures, c.failures);
        std::vector<std::uint32_t> frames;
        for (const auto& bytes : s.collected.tags) {
            if (!isHeader(readTag(bytes))) {
                frames.push_back(readTag(bytes).milliseconds);
            }
        }
        EXPECT_EQ(frames, (std::vector<std::uint32_t>{0, 66, 99})) << "the spoilt frame is not sent";
    }
}

TEST(Encoder, ARefusedFrameIsReportedWithItsStatusAndTheEncoderGoesOn) {
    Scripted s;
    // The first call is refused with status -7; the failure message carries that status, and the
    // second frame still yields a header and its own tag.
    s.script.refuseNext = -7;
    s.encode(0);
    s.encode(33);
    EXPECT_EQ(s.collected.failures, std::vector<std::string>{"the encoder refused a frame (-7)"});
    EXPECT_EQ(s.collected.tags.size(), 2u); // header and the second frame
}

TEST(Encoder, PicturesWaitTheirTurnWhileTheCodecIsBusyAndBeyondThreeTheNewestIsReplaced) {
    Scripted s;
    {
        // Set under the lock so that the codec's wait sees it.
        std::lock_guard lock(s.script.mutex);
        s.script.gated = true;
    }
    s.encoder.encode(s.still, 0, false);
    {
        std::unique_lock lock(s.script.mutex);
        // Waits until the picture at 0 is held inside the codec, so the five that follow are all
        // submitted while it is busy.
        s.script.changed.wait(lock, [&] { return s.script.inside; });
    }
    // The first picture is being encoded for longer than three frame intervals. The next three wait in turn;
    // the two after them each replace the newest waiting one, whose key-frame request stays.
    for (int frame = 1; frame <= 5; ++frame) {
        s.encoder.encode(picture(320, 180, frame), frame * 33, frame == 4);
    }
    s.encoder.setBitrate(123'000);
    s.encoder.setFrameRate(12);
    {
        std::lock_guard lock(s.script.mutex);
        s.script.gated = false;
    }
    // Notified after the lock is released; the codec's wait re-checks gated under the mutex.
    s.script.changed.notify_all();
    s.encoder.completeFrames();
    // Traced: 33, 66 and 99 wait; 132, asked as key, replaces 99; 165 replaces 132 and keeps its
    // key request, so the codec sees 0, 33, 66, then 165 as key.
    EXPECT_EQ(s.script.encodes, (std::vector<std::pair<std::int64_t, bool>>{
                                    {0, false}, {33, false}, {66, false}, {165, true}}));
    // The bitrate and frame-rate changes made while the codec was busy each reach it exactly once.
    EXPECT_EQ(s.script.bitrates, std::vector<std::int64_t>{123'000});
    EXPECT_EQ(s.script.frameRates, std::vector<int>{12});
}

// completeFrames also drains the codec's flush(): the held picture at 40, never passed to
// encode(), becomes the third tag after the header and the frame at 0.
TEST(Encoder, CompletingFramesHandsOutWhatTheCodecStillHolds) {
    Scripted s;
    s.encode(0);
    s.script.held.push_back(EncodedPicture{Bytes(8, 0x22), 40, false, s.script.sets});
    s.encoder.completeFrames();
    ASSERT_EQ(s.collected.tags.size(), 3u);
    EXPECT_EQ(readTag(s.collected.tags[2]).milliseconds, 40u);
}
