/*
 * Runs the PulseAudio call bridge end to end against a test sound server, with a scripted phone on
 * the far end of a socket pair. The phone plays a tone that should reach the server's default
 * sink, where a SinkListener measures its loudness. Sound played on the server should come back to
 * the phone, which measures what it hears. The capture callback runs on the listener's serial
 * queue and hands finished loudness windows to the test thread through a mutex and a condition
 * variable. The second test checks the error text for unusable connections and for a missing
 * server.
 */
#include "Platform/CallAudio/PulseCallAudio.hpp"

#include "HandsFree/ScoPhone.hpp"
#include "Platform/Dispatch/SerialQueue.hpp"
#include "Platform/Sound/PulseSoundCapture.hpp"
#include "Sound/PulseServer.hpp"
#include "TemporaryDirectory.hpp"

#include <cmath>
#include <condition_variable>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

namespace tovi::callaudio {
namespace {

using testing::PulseServer;
using testing::ScoPhone;

// A sine of amplitude 0.5 has an RMS of about 0.354, far above this, so a played tone clears it
// easily.
constexpr double audible = 0.02; // RMS, full scale 1
// Ten consecutive windows below this count as silence on the phone's side.
constexpr double silent = 1e-4;

// The loudness of what the sound server's default sink plays, 100 ms at a time.
class SinkListener final {
public:
    explicit SinkListener(const PulseServer& server)
        : capture_(queue_, {16000, 1}, "sink listener", server.address()) {
        // Only the sample callback does work; the other three callbacks ignore what they receive.
        capture_.start({[] {},
                        [this](std::span<const float> samples) {
                            std::lock_guard lock(mutex_);
                            for (const float sample : samples) {
                                sum_ += static_cast<double>(sample) * sample;
                                // 1600 samples at 16000 Hz make one 100 ms window.
                                if (++summed_ == 1600) {
                                    // RMS of the window: for example, 1600 samples of ±0.5 give
                                    // sqrt(400 / 1600) = 0.5.
                                    windows_.push_back(std::sqrt(sum_ / summed_));
                                    sum_ = 0;
                                    summed_ = 0;
                                    changed_.notify_all();
                                }
                            }
                        },
                        [](const std::string&) {}, [](const std::string&) {}});
    }

    // Waits (within a generous limit) until a 100 ms window is louder than `level`.
    bool hears(double level) {
        std::unique_lock lock(mutex_);
        // Only windows finished after this call count, so an earlier loud window cannot satisfy a
        // later wait.
        const auto from = windows_.size();
        // Returns false if no qualifying window arrives within 60 s.
        return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
            return std::any_of(windows_.begin() + static_cast<std::ptrdiff_t>(from), windows_.end(),
                               [level](double rms) { return rms > level; });
        });
    }

private:
    // Declared before `capture_` so the queue exists when the capture is constructed with it.
    dispatch::SerialQueue queue_{"sink listener"};
    sound::PulseSoundCapture capture_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<double> windows_;
    double sum_ = 0;
    int summed_ = 0;
};

struct ScoPair {
    ScoPair() {
        int ends[2];
        // SOCK_SEQPACKET keeps each packet's boundaries, as a SCO link does.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        ours = ends[0];
        phone = ends[1];
    }
    ~ScoPair() { ::close(ours); }
    int ours = -1;
    int phone = -1; // handed to the ScoPhone, which closes it
};

// Waits until the last `count` windows the phone heard are all louder (or all quieter) than `level`.
bool lastWindows(ScoPhone& phone, std::size_t count, bool louder, double level) {
    // The size check runs first, so `windows.end() - count` never steps before the start.
    return phone.waitUntil([=](const std::vector<double>& windows) {
        return windows.size() >= count &&
               std::all_of(windows.end() - static_cast<std::ptrdiff_t>(count), windows.end(),
                           [=](double rms) { return louder ? rms > level : rms < level; });
    });
}

TEST(PulseCallAudioTest, CarriesTheCallerToTheSpeakersAndTheMicrophoneToThePhoneUntilMuted) {
    PulseServer server;
    SinkListener speakers(server);
    std::vector<std::string> notes;
    PulseCallAudioFactory factory([&](const std::string& note) { notes.push_back(note); }, server.address());
    ScoPair sco;
    ScoPhone phone(sco.phone, 440, 0.5);
    auto bridge = factory.make(sco.ours);
    EXPECT_TRUE(speakers.hears(audible)) << "the caller never reached the sink";

    // The default source is the sink's monitor here: a tone played beside the caller reaches the phone.
    phone.setAmplitude(0);
    const auto tone = server.playTone(1000, 1000, 0.5);
    // With the phone silent, nothing of the caller is in the sink, so anything loud the phone
    // hears is the tone coming back through the monitor.
    EXPECT_TRUE(lastWindows(phone, 3, true, audible)) << "the microphone never reached the phone";

    bridge->setMuted(true);
    EXPECT_TRUE(bridge->muted());
    // The phone is loud again, so its own audio echoes through the monitor; muting must keep even
    // that from the phone.
    phone.setAmplitude(0.5);
    EXPECT_TRUE(lastWindows(phone, 10, false, silent)) << "the phone still hears the microphone when muted";
    // Muting only affects the microphone direction, so the caller must still reach the sink.
    EXPECT_TRUE(speakers.hears(audible)) << "muting silenced the caller";

    bridge->setMuted(false);
    EXPECT_TRUE(lastWindows(phone, 3, true, audible));
    bridge->stop();
    // No problem may be reported at any point during the call.
    EXPECT_THAT(notes, ::testing::IsEmpty());
}

TEST(PulseCallAudioTest, SaysWhyItCannotStart) {
    PulseServer server;
    testing::TemporaryDirectory directory;
    {
        PulseCallAudioFactory factory([](const std::string&) {}, server.address());
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        // -1 is no descriptor at all, and a pipe's read end is not a packet socket; both must be
        // refused.
        for (const int device : {-1, pipe[0]}) {
            try {
                factory.make(device);
                ADD_FAILURE() << "a bridge started on " << device;
            } catch (const CallAudioError& error) {
                EXPECT_THAT(error.what(), ::testing::StartsWith("the call audio connection can't be used: "));
            }
        }
        ::close(pipe[0]);
        ::close(pipe[1]);
    }
    // An address at which no sound server listens.
    PulseCallAudioFactory absent([](const std::string&) {}, testing::absentPulseServer(directory));
    ScoPair sco;
    try {
        absent.make(sco.ours);
        ADD_FAILURE() << "a bridge started without a sound server";
    } catch (const CallAudioError& error) {
        EXPECT_THAT(
            error.what(),
            ::testing::MatchesRegex("PulseAudio error [0-9]+ \\(.+\\) while connecting to the sound server"));
    }
    ::close(sco.phone);
}

} // namespace
} // namespace tovi::callaudio
