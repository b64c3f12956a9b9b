/*
 * Checks selfTest and checkPictureLine. selfTest encodes a short clip with a SelfTestEncoders,
 * mirrors it through a Decompression into a picture file under TMPDIR, checks each announced
 * picture, and returns nothing on success or a failure text. checkPictureLine compares one
 * announcement line with that file. AlteredEncoders wraps the real x264 encoder so that single
 * faults can be injected: a refused open, a refused frame, a moved key frame, or a lost or
 * corrupted sample. The fixture points TMPDIR at a private directory, so each test can check the
 * expected file name and that nothing is left behind.
 */
#include "ToviDecode/SelfTest.hpp"

#include "FakeDecompression.hpp"
#include "Platform/Media/LibavcodecDecompression.hpp"
#include "Platform/Media/X264SelfTestEncoder.hpp"
#include "TemporaryDirectory.hpp"
#include "ToviVideo/PictureSlots.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

using testing::ElementsAre;
using tovi::decode::checkPictureLine;
using tovi::decode::selfTest;
using tovi::media::EncodedSample;
using tovi::media::PixelBuffer;
using tovi::testing::TemporaryDirectory;

namespace {

const std::string times = " \u00D7 ";

// The real x264 encoder, with a hook that may change what goes in and what comes out.
class AlteredEncoders final : public tovi::media::SelfTestEncoders {
public:
    // Receives each frame's time and requested key flag and returns the flag handed to the real
    // encoder; by default it is unchanged.
    std::function<bool(std::int64_t time, bool forceKey)> forceKey = [](std::int64_t, bool force) {
        return force;
    };
    // Edits the samples after the real encoder's complete has run, before selfTest sees them.
    std::function<void(std::vector<EncodedSample>&)> alter = [](std::vector<EncodedSample>&) {};
    // When non-zero, makeEncoder fails with this status and returns no encoder.
    std::int32_t openStatus = 0;
    // When non-zero, this is returned for the frame at time 3 only, and that frame is not encoded.
    std::int32_t encodeStatus = 0;

    std::string name() const override { return "libx264 in a test"; }

    std::unique_ptr<tovi::media::SelfTestEncoder> makeEncoder(int width, int height, int rate,
                                                              std::int32_t& status) override {
        if (openStatus != 0) {
            status = openStatus;
            return nullptr;
        }
        auto real = tovi::media::x264SelfTestEncoders().makeEncoder(width, height, rate, status);
        return std::make_unique<Encoder>(*this, std::move(real));
    }

private:
    // Forwards to the real encoder and reads the owner's hooks on every call, so settings made
    // after makeEncoder still take effect.
    class Encoder final : public tovi::media::SelfTestEncoder {
    public:
        Encoder(AlteredEncoders& owner, std::unique_ptr<tovi::media::SelfTestEncoder> real)
            : owner_(owner), real_(std::move(real)) {}
        std::int32_t encode(const PixelBuffer& picture, std::int64_t time, bool forceKey,
                            std::vector<EncodedSample>& samples) override {
            if (owner_.encodeStatus != 0 && time == 3) {
                return owner_.encodeStatus;
            }
            return real_->encode(picture, time, owner_.forceKey(time, forceKey), samples);
        }
        std::int32_t complete(std::vector<EncodedSample>& samples) override {
            const std::int32_t status = real_->complete(samples);
            owner_.alter(samples);
            return status;
        }

    private:
        // Held by reference: the AlteredEncoders must outlive every Encoder it makes.
        AlteredEncoders& owner_;
        std::unique_ptr<tovi::media::SelfTestEncoder> real_;
    };
};

// Points TMPDIR at a directory of the test's own for as long as it lives.
class TemporaryDirectoryVariable {
public:
    explicit TemporaryDirectoryVariable(const std::string& path) {
        const char* old = std::getenv("TMPDIR");
        if (old != nullptr) {
            old_ = old;
        }
        ::setenv("TMPDIR", path.c_str(), 1);
    }
    ~TemporaryDirectoryVariable() {
        if (old_) {
            ::setenv("TMPDIR", old_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    // Empty when TMPDIR was unset, so the destructor unsets it again rather than setting it to an
    // empty value.
    std::optional<std::string> old_;
};

class SelfTest : public ::testing::Test {
protected:
    // Declared before variable, so the directory exists before TMPDIR points at it; on
    // destruction, variable restores TMPDIR before the directory goes away.
    TemporaryDirectory directory;
    TemporaryDirectoryVariable variable{directory.path()};
    std::vector<std::string> notes;
    std::function<void(const std::string&)> say = [this](const std::string& note) { notes.push_back(note); };
    // The path selfTest is expected to use: its process id in the name, inside TMPDIR.
    std::string file =
        (directory / ("tovi-decode-selftest-" + std::to_string(::getpid()) + ".bgra")).string();

    bool directoryIsEmpty() const { return std::filesystem::is_empty(directory.path()); }
};

} // namespace

TEST_F(SelfTest, PassesOnThisMachineAndLeavesNoFileBehind) {
    EXPECT_EQ(selfTest(say, tovi::media::x264SelfTestEncoders(), tovi::media::libavcodecDecompression()),
              std::nullopt);
    // Eight pictures are decoded, and the last three of them come at half size, 320 × 240.
    EXPECT_THAT(notes, ElementsAre("Mirror: decoding 640" + times + "480 with libavcodec in software",
                                   "Mirror: self test decoded 8 pictures of 640" + times +
                                       "480, 3 of them at half size"));
    EXPECT_TRUE(directoryIsEmpty());
}

TEST_F(SelfTest, EncoderFailuresAreReported) {
    const struct {
        std::string name;
        std::function<void(AlteredEncoders&)> set;
        std::string failure;
    } cases[] = {
        {"no encoder", [](AlteredEncoders& e) { e.openStatus = -3; },
         "libx264 in a test has no H.264 encoder (-3)"},
        {"refused frame", [](AlteredEncoders& e) { e.encodeStatus = -7; },
         "the encoder refused a frame (-7)"},
        {"key frame ignored",
         [](AlteredEncoders& e) {
             // Drops the forced key frame at time 5 only, so the key frames no longer match what
             // was asked for.
             e.forceKey = [](std::int64_t time, bool force) { return force && time != 5; };
         },
         "the encoder's key frames are not where they were asked for"},
        {"a frame lost", [](AlteredEncoders& e) { e.alter = [](auto& samples) { samples.pop_back(); }; },
         "the encoder gave 7 frames of 8"},
        {"unreadable sample",
         [](AlteredEncoders& e) { e.alter = [](auto& samples) { samples[2].data[3] += 100; }; },
         "the encoder gave no frame (-1)"},
    };
    // A fresh AlteredEncoders for each case keeps one case's hook out of the next; every failure
    // must still remove the temporary file.
    for (const auto& c : cases) {
        AlteredEncoders encoders;
        c.set(encoders);
        EXPECT_EQ(selfTest(say, encoders, tovi::media::libavcodecDecompression()), c.failure) << c.name;
        EXPECT_TRUE(directoryIsEmpty()) << c.name;
    }
}

TEST_F(SelfTest, DecoderFailuresAndMissingPicturesAreReported) {
    tovi::testing::FakeDecompression refusing;
    // The fake decoder refuses its session, and the status appears in the failure text.
    refusing.sessionStatuses = {-12911};
    EXPECT_EQ(selfTest(say, tovi::media::x264SelfTestEncoders(), refusing),
              "fakecodec refused the stream (-12911)");

    tovi::testing::FakeDecompression silent;
    silent.decodeGivesPicture = false;
    // With no pictures, the only announcement was a key frame request, which the failure text
    // lists.
    EXPECT_EQ(selfTest(say, tovi::media::x264SelfTestEncoders(), silent),
              "0 pictures came of 8 frames: [\"K\"]");

    // Pictures of the wrong colour fail the first check.
    tovi::testing::FakeDecompression wrong;
    wrong.pictureWidth = 640;
    wrong.pictureHeight = 480;
    wrong.pictureFill = 0xFF000000;
    // Picture 1's expected colour is printed as blue, green, red; the fake's opaque black, bytes
    // [0, 0, 0, 255], misses it.
    EXPECT_EQ(selfTest(say, tovi::media::x264SelfTestEncoders(), wrong),
              "picture 1's pixel at 320, 240 is [0, 0, 0, 255], not near [200, 60, 60] with alpha 255");
    EXPECT_TRUE(directoryIsEmpty());
}

TEST_F(SelfTest, TheTemporaryFileIsMadeAnewOrNotAtAll) {
    // A link planted where the file goes is never followed.
    const std::string target = directory / "target";
    std::ofstream(target) << "keep";
    // A link at the exact path selfTest will create: it must fail rather than write through the
    // link, and the target keeps its 4 bytes.
    std::filesystem::create_symlink(target, file);
    EXPECT_EQ(selfTest(say, tovi::media::x264SelfTestEncoders(), tovi::media::libavcodecDecompression()),
              "can't make " + file);
    EXPECT_EQ(std::filesystem::file_size(target), 4u);
    std::filesystem::remove(file);

    // TMPDIR now names a directory that does not exist, so the file can't be created; the
    // fixture's TMPDIR comes back when missing goes out of scope.
    TemporaryDirectoryVariable missing(directory / "missing");
    EXPECT_EQ(selfTest(say, tovi::media::x264SelfTestEncoders(), tovi::media::libavcodecDecompression()),
              "can't make " + (directory / "missing").string() + "/tovi-decode-selftest-" +
                  std::to_string(::getpid()) + ".bgra");
}

namespace {

// A picture file of 640 × 480 slots with picture `index` in its slot, as the mirror writes it.
void writePicture(const std::string& path, int index, int width, int height, std::array<int, 4> centre) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(tovi::video::PictureSlots::fileBytes(640, 480)));
    const auto sequence = static_cast<std::uint32_t>(index + 1);
    // Picture index 2 has sequence 3 and lands in slot 0; index 6, with sequence 7, lands in slot
    // 1.
    const std::size_t slot =
        static_cast<std::size_t>(sequence % 3 * tovi::video::PictureSlots::slotBytes(640, 480));
    // Header words: sequence, width, height and row length in bytes, at four bytes per pixel.
    const std::uint32_t header[4] = {sequence, static_cast<std::uint32_t>(width),
                                     static_cast<std::uint32_t>(height),
                                     static_cast<std::uint32_t>(width * 4)};
    std::memcpy(bytes.data() + slot, header, sizeof header);
    // Fills the picture with that index's colour from selfTestColours, fully opaque.
    const auto& colour = tovi::decode::selfTestColours[static_cast<std::size_t>(index)];
    for (int i = 0; i < width * height; ++i) {
        std::uint8_t* pixel = bytes.data() + slot + 16 + i * 4;
        pixel[0] = colour[0];
        pixel[1] = colour[1];
        pixel[2] = colour[2];
        pixel[3] = 255;
    }
    // The centre pixel that checkPictureLine reads, column 320 of row 240 for 640 × 480; it is
    // overwritten with the case's value.
    std::uint8_t* middle = bytes.data() + slot + 16 + ((height / 2) * width + width / 2) * 4;
    for (int c = 0; c < 4; ++c) {
        middle[c] = static_cast<std::uint8_t>(centre[static_cast<std::size_t>(c)]);
    }
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

} // namespace

TEST_F(SelfTest, ChecksEveryPictureLineAgainstTheFile) {
    // Picture 3 (index 2) is blue 60, green 60, red 200.
    const std::string path = directory / "frames.bgra";
    // Each case pairs an announced line and a centre pixel with the failure text, or none, that
    // checkPictureLine must give for picture index 2; 24 off in a channel passes, 25 off fails,
    // and alpha 254 fails.
    const struct {
        std::string line;
        std::array<int, 4> centre;
        std::optional<std::string> failure;
    } cases[] = {
        {"F 0 3 640 480", {60, 60, 200, 255}, std::nullopt},
        {"F 0 3 640 480", {84, 36, 224, 255}, std::nullopt}, // 24 off passes
        {"F 0 3 640 480",
         {85, 60, 200, 255},
         "picture 3's pixel at 320, 240 is [85, 60, 200, 255], not near [60, 60, 200] with alpha 255"},
        {"F 0 3 640 480",
         {60, 60, 200, 254},
         "picture 3's pixel at 320, 240 is [60, 60, 200, 254], not near [60, 60, 200] with alpha 255"},
        {"F 0 3 640", {60, 60, 200, 255}, "not a picture line: F 0 3 640"},
        {"F 0 x 3 640 480", {60, 60, 200, 255}, std::nullopt}, // pieces that are no numbers are passed over
        {"F 0 4 640 480", {60, 60, 200, 255}, "picture 3 has sequence 4"},
        {"F 1 3 640 480", {60, 60, 200, 255}, "picture 3 is in slot 1"},
        {"F 0 3 320 240", {60, 60, 200, 255}, "picture 3 is 320" + times + "240, not 640" + times + "480"},
    };
    // The file is rewritten for each case, so only the centre pixel differs between cases while
    // the rest stays flat.
    for (const auto& c : cases) {
        writePicture(path, 2, 640, 480, c.centre);
        EXPECT_EQ(checkPictureLine(c.line, 2, path), c.failure) << c.line;
    }
    writePicture(path, 2, 640, 480, {60, 60, 200, 255});
    EXPECT_EQ(checkPictureLine("F 0 3 640 480", 3 - 1, path), std::nullopt);
    // A header that disagrees with the line.
    writePicture(path, 2, 320, 240, {60, 60, 200, 255});
    // The line matches the expected 640 × 480, but the header written for 320 × 240 (row length
    // 1280) does not, and the failure quotes both four-word headers.
    EXPECT_EQ(checkPictureLine("F 0 3 640 480", 2, path),
              "slot 0's header is [3, 320, 240, 1280], not [3, 640, 480, 2560]");
    // Half-size pictures from the sixth on.
    writePicture(path, 6, 320, 240, {128, 128, 128, 255});
    // Index 6 is expected at half size, 320 × 240, in slot 1.
    EXPECT_EQ(checkPictureLine("F 1 7 320 240", 6, path), std::nullopt);
    // Cut to 10 bytes, the file can no longer hold slot 1.
    std::filesystem::resize_file(path, 10);
    EXPECT_EQ(checkPictureLine("F 1 7 320 240", 6, path), "the picture file is too short");
    EXPECT_EQ(checkPictureLine("F 1 7 320 240", 6, directory / "missing"), "can't read the picture file");
}
