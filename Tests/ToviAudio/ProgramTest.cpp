// The ToviAudio program as the main application sees it, against PulseAudio servers of the tests' own.

#include "Sound/AacDecoding.hpp"
#include "Sound/PulseServer.hpp"
#include "Sound/Tone.hpp"
#include "Subprocess.hpp"
#include "TemporaryDirectory.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

using tovi::testing::Bytes;
using tovi::testing::PulseServer;
using tovi::testing::Subprocess;

namespace {

// The first status line the program writes to standard error once its capture runs; every test
// here expects 48 kHz stereo.
const std::string ready = "READY rate=48000 channels=2";

// PULSE_SERVER points the program at the test's own server; closeStandardInput starts it with its
// standard input already closed.
std::unique_ptr<Subprocess> startAudio(const std::string& server, bool closeStandardInput = false) {
    Subprocess::Options options;
    options.environment = {{"PULSE_SERVER", server}};
    options.closeStandardInput = closeStandardInput;
    return std::make_unique<Subprocess>(tovi::testing::programPath("ToviAudio"), std::move(options));
}

// The leading part of `stream` that holds whole ADTS frames; a header that makes no sense ends it too, which
// adtsFrames() then reports.
std::span<const std::byte> wholeFrames(std::span<const std::byte> stream) {
    std::size_t at = 0;
    while (stream.size() - at >= 7) {
        const auto byte = [&](std::size_t offset) { return std::to_integer<unsigned>(stream[at + offset]); };
        // The 13-bit frame length sits in the low 2 bits of byte 3, all of byte 4 and the top 3
        // bits of byte 5; byte 3 ending in binary 01, byte 4 zero and byte 5 below 0x20 give 1 <<
        // 11 = 2048.
        const std::size_t length = (byte(3) & 3) << 11 | byte(4) << 3 | byte(5) >> 5;
        // A length below the 7 header bytes can't be a frame, and one longer than what is left is
        // a frame not yet whole; either stops the scan with the frames before it.
        if (length < 7 || length > stream.size() - at) {
            break;
        }
        at += length;
    }
    return stream.first(at);
}

// Reads the program's standard output until `enough` holds for what has come, or the stream ends.
void readOutputUntil(Subprocess& child, Bytes& bytes,
                     const std::function<bool(std::span<const std::byte>)>& enough) {
    // A safety limit only: the sound comes in real time, a few seconds at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    std::array<std::byte, 65536> buffer{};
    while (!enough(bytes)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "not enough sound in time";
        pollfd readable{child.standardOutput(), POLLIN, 0};
        // poll waits up to 1 s, so the deadline is checked each second even when no output comes;
        // a timeout or an interrupted poll just loops.
        if (::poll(&readable, 1, 1000) <= 0) {
            continue;
        }
        const ssize_t got = ::read(child.standardOutput(), buffer.data(), buffer.size());
        // 0 is end of file: the program has closed its standard output, so no more can come.
        if (got == 0) {
            return;
        }
        // A failed read is passed over and the loop polls again.
        if (got > 0) {
            bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
        }
    }
}

std::vector<float> floatsOf(const std::string& bytes) {
    // Whole 4-byte floats only; trailing bytes that don't make one are dropped.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
}

} // namespace

TEST(ToviAudio, TurnsAToneIntoAdtsFramesThatFfmpegDecodesToTheSameTone) {
    PulseServer server;
    const auto player = server.playTone(1000, 1500, 0.5);
    const auto audio = startAudio(server.address());
    // The READY line comes before any sound.
    EXPECT_EQ(audio->readErrorLine(), ready);

    Bytes stream;
    // A second and a half of tone, counted from where it is first heard.
    readOutputUntil(*audio, stream, [](std::span<const std::byte> bytes) {
        // Only whole frames go to the decoder, as a read can stop mid-frame; 72000 × 2 interleaved
        // samples is 1.5 s of stereo at 48 kHz.
        const auto frames = tovi::testing::adtsFrames(wholeFrames(bytes));
        const auto decoded = tovi::testing::decodeAac(frames);
        return tovi::testing::fromOnset(decoded.samples, 2).size() >= 72000 * 2;
    });
    // Closing standard input is an order to end, so the program finishes and closes its output.
    audio->closeStandardInput();
    // Reads until end of file, so stream holds everything the program wrote before exiting.
    readOutputUntil(*audio, stream, [](std::span<const std::byte>) { return false; });

    EXPECT_EQ(audio->wait(), 0);
    // The READY line was already read, so the rest of standard error must be empty.
    EXPECT_EQ(audio->readAllError(), "") << "only the status lines go to standard error";
    std::vector<Bytes> frames;
    // adtsFrames throws when the bytes are not ADTS frames laid back to back.
    ASSERT_NO_THROW(frames = tovi::testing::adtsFrames(stream))
        << "the output is not ADTS frames back to back";
    tovi::testing::TemporaryDirectory directory;
    const auto file = directory / "sound.aac";
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    Subprocess::Options probe;
    probe.arguments = {"-v",
                       "error",
                       "-show_entries",
                       "stream=codec_name,profile,sample_rate,channels",
                       "-of",
                       "default=noprint_wrappers=1",
                       file.string()};
    // ffprobe judges the file alone, so the stream must carry its codec, profile, rate and channel
    // count in its own headers.
    EXPECT_EQ(Subprocess::run("/usr/bin/ffprobe", probe).output,
              "codec_name=aac\nprofile=LC\nsample_rate=48000\nchannels=2\n");
    Subprocess::Options decode;
    decode.arguments = {"-v", "error", "-i", file.string(), "-f", "f32le", "-"};
    const auto decoded = Subprocess::run("/usr/bin/ffmpeg", decode);
    ASSERT_EQ(decoded.status, 0) << decoded.error;
    const auto samples = floatsOf(decoded.output);
    // Past the first 0.1 s, where the tone sets in.
    const auto tone = tovi::testing::fromOnset(samples, 2).subspan(4800 * 2);
    // At least one second of stereo must remain to measure.
    ASSERT_GE(tone.size(), 48000u * 2);
    for (int channel = 0; channel < 2; ++channel) {
        const double frequency = channel == 0 ? 1000 : 1500;
        const auto measure = tovi::testing::measureTone(tone, 2, channel, 48000);
        EXPECT_NEAR(measure.frequency, frequency, frequency * 0.002) << "channel " << channel;
        EXPECT_NEAR(measure.rms, 0.5 / std::sqrt(2.0), 0.02) << "channel " << channel;
    }
}

TEST(ToviAudio, EndsWithStatusZeroOnTheOrderToEnd) {
    struct Case {
        std::string name;
        bool inputClosedFromStart;
        std::function<void(Subprocess&)> order;
    };
    const std::vector<Case> cases{
        {"SIGTERM", false, [](Subprocess& audio) { audio.signal(SIGTERM); }},
        {"the end of standard input", false, [](Subprocess& audio) { audio.closeStandardInput(); }},
        {"standard input closed from the start", true, [](Subprocess&) {}},
    };
    // Each case gets its own server and program, so one ending never affects the next.
    for (const auto& [name, inputClosedFromStart, order] : cases) {
        SCOPED_TRACE(name);
        PulseServer server;
        const auto audio = startAudio(server.address(), inputClosedFromStart);
        // With standard input closed from the start the READY line may never come, so it isn't
        // waited for.
        if (!inputClosedFromStart) {
            ASSERT_EQ(audio->readErrorLine(), ready);
        }

        order(*audio);

        EXPECT_EQ(audio->wait(), 0);
        // Reads what is left on standard error after the program has exited.
        const std::string rest = audio->readAllError();
        // With no input at all the program may end before or after its capture runs.
        EXPECT_TRUE(rest.empty() || (inputClosedFromStart && rest == ready + "\n")) << rest;
    }
}

TEST(ToviAudio, AStartThatFailsEndsWithErrorAndStatusOne) {
    tovi::testing::TemporaryDirectory nowhere;
    // A server with no sink, so there is nothing to capture from.
    PulseServer withoutSink(PulseServer::Options{.withSink = false});
    struct Case {
        std::string name;
        std::string server;
        std::string line;
    };
    const std::vector<Case> cases{
        {"no server", tovi::testing::absentPulseServer(nowhere),
         "ERROR no connection to the sound server: Connection refused\n"},
        {"no sink", withoutSink.address(), "ERROR no sound output to capture the sound of\n"},
    };
    for (const auto& [name, server, line] : cases) {
        SCOPED_TRACE(name);
        const auto audio = startAudio(server);

        // A failed start ends with status 1 and its ERROR line, and no sound on standard output.
        EXPECT_EQ(audio->wait(), 1);
        EXPECT_EQ(audio->readAllError(), line);
        EXPECT_EQ(audio->readAllOutput(), "");
    }
}

TEST(ToviAudio, ACaptureTheSystemEndsEndsWithStoppedAndStatusTwo) {
    struct Case {
        std::string name;
        std::function<void(PulseServer&)> end;
        std::string line;
    };
    const std::vector<Case> cases{
        {"the server is killed", [](PulseServer& server) { server.kill(); },
         "STOPPED the connection to the sound server ended: Connection terminated\n"},
        {"the sink goes",
         [](PulseServer& server) {
             // Unloading the null sink removes the output being recorded while the capture runs.
             ASSERT_EQ(server.pactl({"unload-module", "module-null-sink"}), 0);
         },
         "STOPPED the sound server ended the recording: Entity killed\n"},
    };
    for (const auto& [name, end, line] : cases) {
        SCOPED_TRACE(name);
        PulseServer server;
        const auto audio = startAudio(server.address());
        ASSERT_EQ(audio->readErrorLine(), ready);

        end(server);

        // An ending the system caused gives status 2 with a STOPPED line.
        EXPECT_EQ(audio->wait(), 2);
        EXPECT_EQ(audio->readAllError(), line);
    }
}

TEST(ToviAudio, AReaderThatGoesAwayEndsItAtItsNextWrite) {
    PulseServer server;
    const auto audio = startAudio(server.address());
    ASSERT_EQ(audio->readErrorLine(), ready);

    // Our end of its standard output becomes /dev/null, which closes the pipe's only reader.
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nothing, 0);
    // dup3 puts /dev/null over the test's descriptor for the child's standard output, closing the
    // pipe's only read end.
    ASSERT_GE(::dup3(nothing, audio->standardOutput(), O_CLOEXEC), 0);
    ::close(nothing);

    // The next write then raises SIGPIPE, which ends the program; wait reports that as 128 plus
    // the signal number, with no status line written.
    EXPECT_EQ(audio->wait(), 128 + SIGPIPE);
    EXPECT_EQ(audio->readAllError(), "");
}
