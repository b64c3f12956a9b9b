/*
 * Runs the ToviDecode program as a child process and checks what it prints, its exit status and
 * the picture file it writes. Argument and file errors end with an "E" line on standard output,
 * the same text after "Mirror: " on standard error, and status 1. A mirror run prints READY, then
 * one "K" or "F" line per event, while records built with the TestStreams helpers arrive on
 * standard input. Several tests drive the child step by step through Subprocess, so that the
 * picture file, standard input or standard output can change between two writes.
 */
#include "Platform/Media/X264SelfTestEncoder.hpp"
#include "Subprocess.hpp"
#include "TemporaryDirectory.hpp"
#include "TestStreams.hpp"
#include "ToviVideo/HelperSize.hpp"
#include "ToviVideo/PictureSlots.hpp"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

using testing::ElementsAre;
using tovi::testing::Bytes;
using tovi::testing::fileBytes;
using tovi::testing::joined;
using tovi::testing::linesOf;
using tovi::testing::programPath;
using tovi::testing::record;
using tovi::testing::Subprocess;
using tovi::testing::TemporaryDirectory;
using tovi::video::PictureSlots;

namespace {

// The separator the program prints between a width and a height: a times sign with a space on each
// side. Expected messages are built as "640" + times + "480" so that they match byte for byte.
const std::string times = " \u00D7 ";

// Starts ToviDecode with these arguments and this environment, hands it `input` as its whole
// standard input, and returns its output, error text and status once it has ended.
Subprocess::Result run(std::vector<std::string> arguments, const Bytes& input = {},
                       std::map<std::string, std::string> environment = {}) {
    Subprocess::Options options;
    options.arguments = std::move(arguments);
    options.environment = std::move(environment);
    return Subprocess::run(programPath("ToviDecode"), options, std::string(input.begin(), input.end()));
}

// The main application's picture file, zero-filled.
std::string makePictureFile(const TemporaryDirectory& directory, std::int64_t bytes) {
    const std::string path = directory / "frames.bgra";
    // Opening with std::ofstream truncates any earlier file of this name to zero bytes;
    // resize_file then extends it to `bytes`, and the added bytes read as zero.
    std::ofstream(path, std::ios::binary).close();
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(bytes));
    return path;
}

// Builds the mirror command line. `width` and `height` describe the incoming stream, while the out
// sizes are the size the pictures are written at.
std::vector<std::string> mirrorCommand(const std::string& file, int width, int height, int outWidth,
                                       int outHeight) {
    return {"mirror",
            "--frames",
            file,
            "--width",
            std::to_string(width),
            "--height",
            std::to_string(height),
            "--out-width",
            std::to_string(outWidth),
            "--out-height",
            std::to_string(outHeight)};
}

// Reads four bytes at `at` in host byte order. Copying them with memcpy avoids an unaligned read
// from the string's buffer.
std::uint32_t numberAt(const std::string& bytes, std::size_t at) {
    std::uint32_t value;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

} // namespace

TEST(ToviDecode, TellsItsContractVersion) {
    const auto result = run({"--version"});
    // The version line is the only output, and standard error stays empty.
    EXPECT_EQ(result.output, "ToviDecode 1\n");
    EXPECT_EQ(result.error, "");
    EXPECT_EQ(result.status, 0);
}

TEST(ToviDecode, UsageErrorsEndWithAnELineAndStatus1) {
    const std::string usage =
        "usage: ToviDecode mirror --frames <file> --width <W> --height <H> --out-width <w> "
        "--out-height <h> | selftest | --version";
    // Each case pairs arguments with the message expected after "E " on standard output and after
    // "Mirror: " on standard error. The last case names a file "f" that is never created, yet the
    // answer is the size check, so the out size is compared with the slots before any file is
    // opened. For a 3840 × 2160 stream the slots are 2560 × 1440, and an out width of 2561 is one
    // pixel too wide.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, usage},
        {{"decode"}, usage},
        {{"--version", "now"}, "--version takes no arguments"},
        {{"selftest", "now"}, "selftest takes no arguments"},
        {{"mirror", "--width", "640", "--width", "640"}, "--width is given twice"},
        {{"mirror", "--frames", "f", "--width", "3840", "--height", "2160", "--out-width", "2561",
          "--out-height", "9"},
         "pictures of 2561" + times + "9 don't fit the file's slots of 2560" + times + "1440"},
    };
    for (const auto& [arguments, message] : cases) {
        const auto result = run(arguments);
        EXPECT_EQ(result.output, "E " + message + "\n");
        EXPECT_EQ(result.error, "Mirror: " + message + "\n");
        EXPECT_EQ(result.status, 1);
    }
}

TEST(ToviDecode, APictureFileThatCannotHoldTheSlotsEndsWithStatus1) {
    TemporaryDirectory directory;
    // The file is made one byte shorter than PictureSlots::fileBytes(1920, 1080). The first
    // expected message pins that size at 24883248 bytes, so the file holds 24883247.
    const std::string path = makePictureFile(directory, PictureSlots::fileBytes(1920, 1080) - 1);
    const std::string missing = directory / "missing.bgra";
    const std::pair<std::string, std::string> cases[] = {
        {path, "the picture file holds 24883247 bytes, pictures of 1920" + times + "1080 need 24883248"},
        {missing, "can't open the picture file " + missing + " (No such file or directory)"},
    };
    for (const auto& [file, message] : cases) {
        const auto result = run(mirrorCommand(file, 1920, 1080, 1280, 720));
        // The whole output is the E line, with no READY before it: a file that can't be opened or
        // is too small stops the program before it reads any input.
        EXPECT_EQ(result.output, "E " + message + "\n");
        EXPECT_EQ(result.error, "Mirror: " + message + "\n");
        EXPECT_EQ(result.status, 1);
    }
}

TEST(ToviDecode, SelfTestSaysOkAndLeavesNoFile) {
    TemporaryDirectory directory;
    // TMPDIR points into the test's own directory. The emptiness check afterwards then shows
    // whether the self test removed every scratch file it made.
    const auto result = run({"selftest"}, {}, {{"TMPDIR", directory.path()}});
    EXPECT_EQ(result.output, "OK\n");
    EXPECT_THAT(
        linesOf(result.error),
        ElementsAre("Mirror: decoding 640" + times + "480 with libavcodec in software",
                    "Mirror: self test decoded 8 pictures of 640" + times + "480, 3 of them at half size"));
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(std::filesystem::is_empty(directory.path()));

    // With TMPDIR naming a folder that does not exist, the self test can't make its scratch folder
    // and answers "FAILED" with status 1. Only the prefix of the name is compared, because the
    // tail after "tovi-decode-selftest-" is not fixed.
    const auto failed = run({"selftest"}, {}, {{"TMPDIR", directory / "missing"}});
    EXPECT_TRUE(failed.output.starts_with("FAILED can't make " + (directory / "missing").string() +
                                          "/tovi-decode-selftest-"))
        << failed.output;
    EXPECT_EQ(failed.status, 1);
}

TEST(ToviDecode, MirrorsAStreamIntoThePictureFile) {
    TemporaryDirectory directory;
    const std::string path = makePictureFile(directory, PictureSlots::fileBytes(1920, 1080));
    tovi::testing::ClipRequest request;
    // A flat colour source, so every pixel of the decoded picture should come out close to one
    // value.
    request.source = "color=c=0xDC3C28";
    request.width = 1920;
    request.height = 1080;
    const auto result = run(mirrorCommand(path, 1920, 1080, 1280, 720),
                            tovi::testing::videoRecords(tovi::testing::encodeClip(request)));
    // Three pictures give three F lines after READY. In order, the first number goes 1, 2, 0 and
    // the second goes 1, 2, 3. Every line carries the out size 1280 × 720, not the stream's 1920 ×
    // 1080.
    EXPECT_THAT(linesOf(result.output),
                ElementsAre("READY", "F 1 1 1280 720", "F 2 2 1280 720", "F 0 3 1280 720"));
    EXPECT_THAT(linesOf(result.error),
                ElementsAre("Mirror: pictures of 1920" + times + "1080 come out at 1280" + times + "720",
                            "Mirror: decoding 1920" + times + "1080 with libavcodec in software"));
    EXPECT_EQ(result.status, 0);
    const std::string bytes = fileBytes(path);
    // The file starts with four 32-bit fields. Here they read 3, then the width 1280, the height
    // 720 and 5120 bytes per row, which is 1280 × 4.
    EXPECT_EQ(numberAt(bytes, 0), 3u);
    EXPECT_EQ(numberAt(bytes, 4), 1280u);
    EXPECT_EQ(numberAt(bytes, 8), 720u);
    EXPECT_EQ(numberAt(bytes, 12), 5120u);
    // Pixels follow the 16-byte header at 4 bytes each. The middle of 1280 × 720 is row 360,
    // column 640, so the offset is 16 + (360 × 1280 + 640) × 4 = 1845776.
    const std::size_t centre = 16 + (360 * 1280 + 640) * 4;
    // The bytes are checked in blue, green, red, alpha order. 0xDC3C28 has red 220, green 60 and
    // blue 40, so the expected bytes are 40, 60 and 220, each allowed to be off by up to 8 for
    // compression loss. Alpha must be exactly 255.
    EXPECT_NEAR(static_cast<std::uint8_t>(bytes[centre]), 40, 8);
    EXPECT_NEAR(static_cast<std::uint8_t>(bytes[centre + 1]), 60, 8);
    EXPECT_NEAR(static_cast<std::uint8_t>(bytes[centre + 2]), 220, 8);
    EXPECT_EQ(static_cast<std::uint8_t>(bytes[centre + 3]), 255);
}

TEST(ToviDecode, KeyFrameRequestsSizeRecordsOtherKindsAndACutEnd) {
    TemporaryDirectory directory;
    const std::string path = makePictureFile(directory, PictureSlots::fileBytes(320, 240));
    const auto units = tovi::testing::encodeClip({});
    // Tracing these records: the early units[1] makes the program print K and show no picture.
    // Kind 3 is skipped with a warning. The kind-2 size record of 160 × 120 sets the size every
    // later F line reports. The 321 × 240 record fits no 320 × 240 slot and is dropped, so the
    // size stays 160 × 120. The final three bytes are a kind byte and only two bytes of a length.
    const Bytes input = joined({
        record(1, units[1]), // a picture before any parameter sets
        record(3, tovi::video::HelperSize{1, 1}.payload()),
        record(2, tovi::video::HelperSize{160, 120}.payload()),
        record(1, units[0]),
        record(2, tovi::video::HelperSize{321, 240}.payload()),
        record(1, units[1]),
        record(1, units[2]),
        {1, 0, 0}, // the input ends inside a header
    });
    const auto result = run(mirrorCommand(path, 320, 240, 320, 240), input);
    // The early picture yields a single K line and no F line. The three pictures that follow
    // report 160 × 120 even though the command line asks for 320 × 240.
    EXPECT_THAT(linesOf(result.output),
                ElementsAre("READY", "K", "F 1 1 160 120", "F 2 2 160 120", "F 0 3 160 120"));
    EXPECT_THAT(linesOf(result.error),
                ElementsAre("Mirror: pictures of 320" + times + "240 come out at 320" + times + "240",
                            "Mirror: a record of kind 3 was left out",
                            "Mirror: decoding 320" + times + "240 with libavcodec in software",
                            "Mirror: a size record that fits no slot of 320" + times + "240 was left out",
                            "Mirror: the input ended inside a record"));
    // A record cut off at the end is only warned about, so the status stays 0.
    EXPECT_EQ(result.status, 0);
}

TEST(ToviDecode, AnInputOutOfStepEndsWithStatus1) {
    TemporaryDirectory directory;
    const std::string path = makePictureFile(directory, PictureSlots::fileBytes(320, 240));
    // A kind byte of 1, then the length bytes 01 00 00 01, which give 16777217. The program
    // rejects that length outright instead of waiting for that much input.
    const auto result = run(mirrorCommand(path, 320, 240, 320, 240), Bytes{1, 0x01, 0x00, 0x00, 0x01, 7, 7});
    const std::string message = "a record of 16777217 bytes is no record: the input is out of step";
    // READY still comes first, because the file is opened and checked before any input is read.
    EXPECT_THAT(linesOf(result.output), ElementsAre("READY", "E " + message));
    EXPECT_EQ(linesOf(result.error).back(), "Mirror: " + message);
    EXPECT_EQ(result.status, 1);
}

// The main application shrinks the picture file while pictures are written into it: an E line and status 1,
// not a death by SIGBUS.
TEST(ToviDecode, APictureFileThatShrinksWhileMirroringEndsWithAnELine) {
    TemporaryDirectory directory;
    const std::string path = makePictureFile(directory, PictureSlots::fileBytes(320, 240));
    Subprocess::Options options;
    options.arguments = mirrorCommand(path, 320, 240, 320, 240);
    // The child is driven one record at a time. The file is truncated only after the first F line
    // has been read, so the shrink lands between the first picture and the second.
    Subprocess child(programPath("ToviDecode"), options);
    ASSERT_EQ(child.readOutputLine(), "READY");
    const auto units = tovi::testing::encodeClip({});
    const Bytes first = record(1, units[0]);
    child.write(std::string(first.begin(), first.end()));
    ASSERT_EQ(child.readOutputLine(), "F 1 1 320 240");
    // Truncating to zero leaves the program's slots with no bytes behind them, so the second
    // picture can't be stored.
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    const Bytes second = record(1, units[1]);
    child.write(std::string(second.begin(), second.end()));
    const std::string message = "the picture file can't be written: it shrank or its storage is full";
    EXPECT_EQ(child.readOutputLine(), "E " + message);
    EXPECT_EQ(child.wait(), 1);
    EXPECT_EQ(linesOf(child.readAllError()).back(), "Mirror: " + message);
}

TEST(ToviDecode, EndsWithStatus0WhenItsOutputIsGone) {
    TemporaryDirectory directory;
    const std::string path = makePictureFile(directory, PictureSlots::fileBytes(320, 240));
    Subprocess::Options options;
    options.arguments = mirrorCommand(path, 320, 240, 320, 240);
    Subprocess child(programPath("ToviDecode"), options);
    ASSERT_EQ(child.readOutputLine(), "READY");
    // Standard output is closed right after READY, so every later F line has nowhere to go. The
    // program must still end with status 0, and none of its "a record ..." complaints may appear
    // on standard error.
    child.closeStandardOutput();
    const Bytes input = tovi::testing::videoRecords(tovi::testing::encodeClip({}));
    child.write(std::string(input.begin(), input.end()));
    EXPECT_EQ(child.wait(), 0);
    const std::string error = child.readAllError();
    EXPECT_EQ(error.find("Mirror: a record"), std::string::npos);
}

TEST(ToviDecode, ClosedStandardDescriptorsAreNoInput) {
    TemporaryDirectory directory;
    const std::string path = makePictureFile(directory, PictureSlots::fileBytes(320, 240));
    Subprocess::Options options;
    options.arguments = mirrorCommand(path, 320, 240, 320, 240);
    // Standard input is closed from the start. READY is the whole output and the status is 0, the
    // same as for an empty input.
    options.closeStandardInput = true;
    Subprocess child(programPath("ToviDecode"), options);
    EXPECT_EQ(child.readAllOutput(), "READY\n");
    EXPECT_EQ(child.wait(), 0);
}

TEST(ToviDecode, NonBlockingStandardStreamsAreWaitedOn) {
    TemporaryDirectory directory;
    const std::string path = makePictureFile(directory, PictureSlots::fileBytes(320, 240));
    Subprocess::Options options;
    options.arguments = mirrorCommand(path, 320, 240, 320, 240);
    // The program path becomes the first argument of ToviNonBlockingExec, followed by the mirror
    // command.
    options.arguments.insert(options.arguments.begin(), programPath("ToviDecode"));
    Subprocess child(std::string(TOVI_TEST_HELPERS_DIR) + "/ToviNonBlockingExec", options);
    const Bytes input = tovi::testing::videoRecords(tovi::testing::encodeClip({}));
    // Half a record first: once READY is out the program reads, finds nothing more for now, and must wait.
    child.write(std::string(input.begin(), input.begin() + 3));
    // READY is read only after the first three bytes were written, so the program is already
    // waiting on a partial record when the rest arrives.
    ASSERT_EQ(child.readOutputLine(), "READY");
    child.write(std::string(input.begin() + 3, input.end()));
    child.closeStandardInput();
    // Every picture comes through even though the input arrived in two pieces with a gap between
    // them.
    EXPECT_EQ(child.readAllOutput(), "F 1 1 320 240\nF 2 2 320 240\nF 0 3 320 240\n");
    EXPECT_EQ(child.wait(), 0);
    // The pause after byte 3 must not be taken as the input ending inside a record.
    EXPECT_EQ(child.readAllError().find("ended inside a record"), std::string::npos);
}

TEST(ToviDecode, AReaderCopyingSlotsWhileTheyAreWrittenNeverGetsATornPicture) {
    TemporaryDirectory directory;
    const std::string path = makePictureFile(directory, PictureSlots::fileBytes(640, 480));
    // 240 flat pictures that alternate between two far-apart colours: a torn copy mixes them.
    std::int32_t status = 0;
    // A 640 × 480 encoder at 30 pictures per second. On failure it returns nothing and sets
    // `status`, which the ASSERT below turns into a stop.
    const auto encoder = tovi::media::x264SelfTestEncoders().makeEncoder(640, 480, 30, status);
    ASSERT_TRUE(encoder);
    std::vector<tovi::media::EncodedSample> samples;
    const std::vector<std::uint32_t> colours[2] = {std::vector<std::uint32_t>(640 * 480, 0xFF3C3CC8u),
                                                   std::vector<std::uint32_t>(640 * 480, 0xFFC8C83Cu)};
    constexpr int pictures = 240;
    // Picture i uses colour i % 2. The third argument of encode is true only for the first
    // picture.
    for (int i = 0; i < pictures; ++i) {
        const auto& colour = colours[i % 2];
        ASSERT_EQ(encoder->encode({reinterpret_cast<const std::uint8_t*>(colour.data()), 640, 480, 640 * 4},
                                  i, i == 0, samples),
                  0);
    }
    ASSERT_EQ(encoder->complete(samples), 0);
    Bytes input;
    // Each sample's data holds units, each after a four-byte big-endian length. The loop rewrites
    // every unit with a 00 00 00 01 start code in place of its length and puts the encoder's
    // parameter sets ahead of the first sample. Each sample then becomes one kind-1 record.
    for (std::size_t i = 0; i < samples.size(); ++i) {
        Bytes accessUnit;
        const auto append = [&](const std::uint8_t* unit, std::size_t length) {
            accessUnit.insert(accessUnit.end(), {0, 0, 0, 1});
            accessUnit.insert(accessUnit.end(), unit, unit + length);
        };
        if (i == 0) {
            for (const auto& set : samples[i].parameterSets) {
                append(set.data(), set.size());
            }
        }
        const Bytes& data = samples[i].data;
        // The walk stops once fewer than four bytes remain. Each step skips the length field and
        // the unit it announces.
        for (std::size_t at = 0; at + 4 <= data.size();) {
            const std::size_t length = std::size_t{data[at]} << 24 | std::size_t{data[at + 1]} << 16 |
                                       std::size_t{data[at + 2]} << 8 | data[at + 3];
            append(data.data() + at + 4, length);
            at += 4 + length;
        }
        const Bytes one = record(1, accessUnit);
        input.insert(input.end(), one.begin(), one.end());
    }

    Subprocess::Options readerOptions;
    readerOptions.arguments = {path, "640", "480"};
    // The reader is started on the same file, with the stream size 640 × 480, before the decoder
    // runs, so its copies overlap the decoder's writes. Its standard input is closed only after
    // the decoder has ended, and then it prints its counts.
    Subprocess reader(std::string(TOVI_TEST_HELPERS_DIR) + "/ToviSlotReader", readerOptions);
    // A scaled output, so that every picture goes through the fitter's scaling and alpha passes.
    const auto result = run(mirrorCommand(path, 640, 480, 600, 450), input);
    EXPECT_EQ(result.status, 0);
    // READY plus one F line per picture: 241 lines.
    EXPECT_EQ(linesOf(result.output).size(), 1u + pictures);
    reader.closeStandardInput();
    const std::string counts = reader.readAllOutput();
    EXPECT_EQ(reader.wait(), 0);
    long whole = -1, torn = -1, seen = -1;
    // The reader reports whole, torn and seen counts in one line. All three must parse, or the
    // ASSERT stops here and prints the text.
    ASSERT_EQ(std::sscanf(counts.c_str(), "whole %ld torn %ld pictures %ld", &whole, &torn, &seen), 3)
        << counts;
    EXPECT_EQ(torn, 0) << counts;
    EXPECT_GE(seen, 3) << "at least the three pictures left in the slots";
}
