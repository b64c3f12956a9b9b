/*
 * Runs Capture against a fake sound source and non-blocking pipes, playing the source's outcomes
 * by calling the handlers Capture passed to start(). The fixture owns one status pipe, its
 * LineWriter and an EndLatch whose end function throws Ended, so an ending that would finish the
 * process unwinds into endStatus(), which reports its status. A capture takes an encoder factory
 * (the libav AAC encoder unless a test passes another), an output descriptor, the latch and the
 * status writer. What reached the pipes is read back only after the handlers have run.
 */
#include "ToviAudio/Capture.hpp"

#include "Platform/Media/LibavAacEncoder.hpp"
#include "Sound/AacDecoding.hpp"
#include "Sound/Tone.hpp"

#include <array>
#include <cmath>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using tovi::audio::Capture;
using tovi::process::EndLatch;
using tovi::process::LineWriter;

namespace {

// Stands for the system's sound: the test plays the outcomes through the handlers it was given.
class FakeSound final : public tovi::sound::SoundCapture {
public:
    // Keeps the handlers so the test can call running(), samples(), failed() or stopped() as the
    // system would.
    void start(Handlers given) override {
        handlers = std::move(given);
        started = true;
    }

    Handlers handlers;
    bool started = false;
};

struct Ended {
    int status;
};

// Descriptors for the sound and the status lines, read back after the capture has run.
class Pipe final {
public:
    Pipe() {
        // Both ends are non-blocking, so drain() stops once nothing is buffered rather than
        // waiting for more.
        if (::pipe2(ends_.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::runtime_error("pipe2");
        }
    }
    ~Pipe() {
        ::close(ends_[0]);
        ::close(ends_[1]);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int input() const { return ends_[1]; }

    std::vector<std::byte> drain() const {
        std::vector<std::byte> all;
        std::array<std::byte, 65536> buffer{};
        ssize_t got;
        // read() gives -1 with EAGAIN on an empty pipe and 0 once every write end is closed;
        // either ends the loop, so this returns what is buffered now.
        while ((got = ::read(ends_[0], buffer.data(), buffer.size())) > 0) {
            all.insert(all.end(), buffer.begin(), buffer.begin() + got);
        }
        return all;
    }

    std::string text() const {
        const auto bytes = drain();
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }

private:
    std::array<int, 2> ends_{-1, -1};
};

class CaptureTest : public ::testing::Test {
protected:
    // The factory is called by Capture; a test passes one that throws to see how a failed encoder
    // is handled.
    Capture makeCapture(int output, Capture::MakeConverter makeConverter = realConverter) {
        return Capture(sound, std::move(makeConverter), output, latch, statusWriter);
    }

    static std::unique_ptr<tovi::media::AacEncoder> realConverter(tovi::media::AacSettings settings) {
        return std::make_unique<tovi::media::LibavAacEncoder>(settings);
    }

    // Runs something that must end the process, and answers the status it ended with.
    static std::optional<int> endStatus(const std::function<void()>& run) {
        try {
            run();
        } catch (const Ended& ended) {
            // Ended is what the latch's end function throws, carrying the status the process would
            // have exited with.
            return ended.status;
        }
        return std::nullopt;
    }

    FakeSound sound;
    Pipe status;
    // Declared after status so the pipe exists when the writer takes its write end.
    LineWriter statusWriter{status.input()};
    // Throwing Ended turns the process's end into an exception the test can catch; the second
    // function throws logic_error, which fails any test that reaches it.
    EndLatch latch{[](int value) { throw Ended{value}; }, [] { throw std::logic_error("ended twice"); }};
};

} // namespace

TEST_F(CaptureTest, SaysReadyAndWritesTheSoundAsAdtsFramesThatDecodeToIt) {
    Pipe output;
    Capture capture = makeCapture(output.input());
    capture.start();
    ASSERT_TRUE(sound.started);

    // running() is what makes Capture write its READY line; the samples that follow are
    // interleaved stereo floats.
    sound.handlers.running();
    constexpr std::array<double, 2> frequencies{1000, 1500};
    const auto tone = tovi::testing::toneSamples(frequencies, 0.5, 48000, 48000);
    // In the capture's 20 ms pieces.
    for (std::size_t at = 0; at < tone.size(); at += 960 * 2) {
        // Each piece is 960 frames of 2 channels, 20 ms at 48 kHz; the last piece is cut to what
        // remains.
        sound.handlers.samples(std::span(tone).subspan(at, std::min<std::size_t>(960 * 2, tone.size() - at)));
    }

    // Exactly one status line: READY, and nothing else, as the capture neither failed nor stopped.
    EXPECT_EQ(status.text(), "READY rate=48000 channels=2\n");
    const auto frames = tovi::testing::adtsFrames(output.drain());
    // One second at 48 kHz in 1024-sample AAC frames is 46 whole frames; the bound asks for at
    // least 45.
    EXPECT_GE(frames.size(), 48000u / 1024 - 1);
    const auto decoded = tovi::testing::decodeAac(frames);
    ASSERT_EQ(decoded.sampleRate, 48000);
    ASSERT_EQ(decoded.channels, 2);
    // Leaves out the first 4096 stereo sample frames, four AAC frames' worth, so the measurement
    // covers only the steady part of the tone.
    const auto steady = std::span(decoded.samples).subspan(4096 * 2);
    for (int channel = 0; channel < 2; ++channel) {
        const auto measure = tovi::testing::measureTone(steady, 2, channel, 48000);
        EXPECT_NEAR(measure.frequency, frequencies[channel], frequencies[channel] * 0.002)
            << "channel " << channel;
        // A sine of peak 0.5 has RMS 0.5/√2 ≈ 0.354, with 0.02 of slack for the coding.
        EXPECT_NEAR(measure.rms, 0.5 / std::sqrt(2.0), 0.02) << "channel " << channel;
    }
}

TEST_F(CaptureTest, EndsWithTheLineAndStatusOfHowTheCaptureEnded) {
    struct Case {
        std::string name;
        std::function<void(FakeSound&)> end;
        std::string line;
        int status;
    };
    const std::vector<Case> cases{
        {"refused at start", [](FakeSound& fake) { fake.handlers.failed("no connection: refused"); },
         "ERROR no connection: refused\n", 1},
        {"stopped while running",
         [](FakeSound& fake) {
             fake.handlers.running();
             fake.handlers.stopped("the server went away");
         },
         "READY rate=48000 channels=2\nSTOPPED the server went away\n", 2},
    };
    // Each case makes its own fake, pipes, writer and latch, so one case's lines and ending never
    // meet the next's.
    for (const auto& [name, end, line, expected] : cases) {
        SCOPED_TRACE(name);
        FakeSound fake;
        Pipe output;
        Pipe lines;
        LineWriter linesWriter(lines.input());
        EndLatch once{[](int value) { throw Ended{value}; }, [] { throw std::logic_error("ended twice"); }};
        Capture capture(fake, realConverter, output.input(), once, linesWriter);
        capture.start();

        // The ending handler, not start(), ends the process: status 1 for a refusal, 2 for a stop
        // after running.
        EXPECT_EQ(endStatus([&] { end(fake); }), expected);
        EXPECT_EQ(lines.text(), line);
        // No samples were given, so nothing was written to the output in either ending.
        EXPECT_TRUE(output.drain().empty());
    }
}

TEST_F(CaptureTest, AnEncoderThatCannotBeMadeEndsTheProgramBeforeTheCaptureStarts) {
    Pipe output;
    Capture capture =
        makeCapture(output.input(), [](tovi::media::AacSettings) -> std::unique_ptr<tovi::media::AacEncoder> {
            throw tovi::media::AacError("libavcodec has no aac encoder");
        });

    // Making the encoder happens in start(), and its failure ends the process with status 1 before
    // anything else.
    EXPECT_EQ(endStatus([&] { capture.start(); }), 1);
    EXPECT_EQ(status.text(), "ERROR libavcodec has no aac encoder\n");
    // The sound source was never started, since the encoder failed first.
    EXPECT_FALSE(sound.started);
}

TEST_F(CaptureTest, AnOutputThatCannotBeWrittenEndsTheProgramWithError) {
    // Every write to /dev/full fails with ENOSPC, so the first write of a frame fails.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    Capture capture = makeCapture(full);
    capture.start();
    // One second of stereo silence, enough for the encoder to hand whole frames to write.
    const std::vector<float> silence(48000 * 2, 0.0f);

    const auto ended = endStatus([&] { sound.handlers.samples(silence); });
    ::close(full);

    EXPECT_EQ(ended, 1);
    // The line ends with strerror's text for ENOSPC.
    EXPECT_EQ(status.text(), "ERROR the sound can't be written: No space left on device\n");
}
