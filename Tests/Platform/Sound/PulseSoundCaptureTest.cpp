/*
 * Checks PulseSoundCapture against a real sound server run by the test: what it records, and the
 * text it reports when it cannot start or when a running recording ends. Each test builds a
 * server, a SerialQueue and a Recorder, then hands the Recorder's handlers to start(). The
 * Recorder records every callback under one mutex and wakes waiters, so the test thread can block
 * in waitUntil() until the capture has reported enough. Checks run inside Recorder::change() so
 * that they read the fields under that same lock.
 */
#include "Platform/Sound/PulseSoundCapture.hpp"

#include "Platform/Dispatch/SerialQueue.hpp"
#include "Sound/PulseServer.hpp"
#include "Sound/Tone.hpp"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using tovi::dispatch::SerialQueue;
using tovi::sound::PulseSoundCapture;
using tovi::sound::SoundCapture;
using tovi::testing::PulseServer;

namespace {

// Used both for the capture's format and to size how many samples make up one second.
constexpr int rate = 48000;
constexpr int channels = 2;

// What a capture reported, from whichever thread it reported it.
class Recorder final {
public:
    // Keeps the queue only to ask, inside the samples handler, whether the handler is running on
    // it.
    explicit Recorder(const SerialQueue& queue) : queue_(queue) {}

    // Every handler goes through change(), so each report is stored under the lock and wakes
    // waitUntil().
    SoundCapture::Handlers handlers() {
        return {
            .running = [this] { change([&] { ++running; }); },
            .samples =
                [this](std::span<const float> samples) {
                    change([&] {
                        // Sticky: a single batch delivered off the queue keeps this true for the
                        // rest of the test.
                        offQueue = offQueue || !queue_.isCurrent();
                        // captureGone is set only after the capture is destroyed, so this catches
                        // batches that arrive later.
                        afterEnd = afterEnd || captureGone;
                        received.insert(received.end(), samples.begin(), samples.end());
                    });
                },
            .failed = [this](const std::string& text) { change([&] { failed.push_back(text); }); },
            .stopped = [this](const std::string& text) { change([&] { stopped.push_back(text); }); },
        };
    }

    // Waits until `condition` holds; the limit only stops a hung test.
    void waitUntil(const std::function<bool()>& condition) {
        // The condition is evaluated with the mutex held, so it may read the Recorder's fields
        // directly.
        std::unique_lock lock(mutex_);
        // An ASSERT in a helper returns only from waitUntil(), so the test body goes on to its own
        // checks after a timeout.
        ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(60), condition))
            << "the capture did not report";
    }

    // Runs `change` under the mutex and then notifies all waiters. The tests also use it just to
    // read the fields safely.
    template <typename Change>
    void change(Change change) {
        std::lock_guard lock(mutex_);
        change();
        changed_.notify_all();
    }

    int running = 0;
    std::vector<std::string> failed;
    std::vector<std::string> stopped;
    std::vector<float> received;
    bool offQueue = false;
    bool captureGone = false;
    bool afterEnd = false;

private:
    const SerialQueue& queue_;
    std::mutex mutex_;
    std::condition_variable changed_;
};

} // namespace

TEST(PulseSoundCapture, RecordsWhatPlaysIntoTheDefaultSinkOnItsQueue) {
    PulseServer server;
    // Judging by the checks below, the tone is 1000 Hz on channel 0 and 1500 Hz on channel 1, at
    // 0.5.
    const auto player = server.playTone(1000, 1500, 0.5);
    SerialQueue queue("audio");
    Recorder recorder(queue);
    auto capture = std::make_unique<PulseSoundCapture>(queue, tovi::sound::SoundFormat{rate, channels},
                                                       "test", server.address());

    capture->start(recorder.handlers());

    // One second of tone, counted from where it is first heard.
    recorder.waitUntil([&] {
        // Interleaved samples counted from the onset, so 48000 × 2 = 96000 floats is one second of
        // stereo tone.
        return tovi::testing::fromOnset(recorder.received, channels).size() >=
               static_cast<std::size_t>(rate * channels);
    });
    // The capture is destroyed first, and only then is captureGone raised. Any samples handler
    // that runs after this point therefore sets afterEnd.
    capture.reset();
    recorder.change([&] { recorder.captureGone = true; });
    // Runs an empty task on the queue so that anything already queued runs before the checks.
    queue.sync([] {});

    recorder.change([&] {
        EXPECT_EQ(recorder.running, 1);
        EXPECT_TRUE(recorder.failed.empty());
        EXPECT_TRUE(recorder.stopped.empty());
        EXPECT_FALSE(recorder.offQueue) << "samples were handed over outside the queue";
        EXPECT_FALSE(recorder.afterEnd) << "samples were handed over after the capture was gone";
        const auto tone = tovi::testing::fromOnset(recorder.received, channels);
        for (int channel = 0; channel < channels; ++channel) {
            const double frequency = channel == 0 ? 1000 : 1500;
            const auto measure = tovi::testing::measureTone(tone, channels, channel, rate);
            // A tolerance of 0.2 % is 2 Hz at 1000 Hz and 3 Hz at 1500 Hz.
            EXPECT_NEAR(measure.frequency, frequency, frequency * 0.002) << "channel " << channel;
            // A sine with a peak of 0.5 has an RMS of 0.5/√2 ≈ 0.354; the check allows ±0.02
            // around that.
            EXPECT_NEAR(measure.rms, 0.5 / std::sqrt(2.0), 0.02) << "channel " << channel;
        }
    });
}

TEST(PulseSoundCapture, SaysWhyItCannotStart) {
    // Provides an address where no server listens, used when a case builds no server.
    tovi::testing::TemporaryDirectory nowhere;
    struct Case {
        std::string name;
        std::function<std::unique_ptr<PulseServer>()> server;
        std::string message;
    };
    const std::vector<Case> cases{
        {"no server", [] { return nullptr; }, "no connection to the sound server: Connection refused"},
        {"no sink", [] { return std::make_unique<PulseServer>(PulseServer::Options{.withSink = false}); },
         "no sound output to capture the sound of"},
    };
    for (const auto& [name, makeServer, message] : cases) {
        SCOPED_TRACE(name);
        // Kept for the whole iteration, so that the server outlives the capture built on it.
        const auto server = makeServer();
        SerialQueue queue("audio");
        Recorder recorder(queue);
        PulseSoundCapture capture(queue, {rate, channels}, "test",
                                  server ? server->address() : tovi::testing::absentPulseServer(nowhere));

        capture.start(recorder.handlers());

        // Each case expects exactly one failure text, with no running or stopped report.
        recorder.waitUntil([&] { return !recorder.failed.empty(); });
        recorder.change([&] {
            EXPECT_EQ(recorder.failed, std::vector<std::string>{message});
            EXPECT_EQ(recorder.running, 0);
            EXPECT_TRUE(recorder.stopped.empty());
        });
    }
}

TEST(PulseSoundCapture, SaysWhyARunningRecordingEnded) {
    struct Case {
        std::string name;
        std::function<void(PulseServer&)> end;
        std::string message;
    };
    const std::vector<Case> cases{
        {"the server is killed", [](PulseServer& server) { server.kill(); },
         "the connection to the sound server ended: Connection terminated"},
        {"the sink goes",
         [](PulseServer& server) {
             // Removing the null sink takes away the output being recorded while the connection
             // stays up.
             ASSERT_EQ(server.pactl({"unload-module", "module-null-sink"}), 0);
         },
         "the sound server ended the recording: Entity killed"},
    };
    for (const auto& [name, end, message] : cases) {
        SCOPED_TRACE(name);
        PulseServer server;
        SerialQueue queue("audio");
        Recorder recorder(queue);
        PulseSoundCapture capture(queue, {rate, channels}, "test", server.address());
        capture.start(recorder.handlers());
        // Ending only after running is reported makes the end hit a running recording and not
        // start-up.
        recorder.waitUntil([&] { return recorder.running == 1; });

        end(server);

        recorder.waitUntil([&] { return !recorder.stopped.empty(); });
        recorder.change([&] {
            EXPECT_EQ(recorder.stopped, std::vector<std::string>{message});
            EXPECT_TRUE(recorder.failed.empty());
        });
    }
}
