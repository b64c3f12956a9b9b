// Measures the call audio bridge's delay in both directions, before and after a 1 s gap on each side, against
// a PulseAudio loopback in the same sound server.
//
//   call-audio-driver <sound server PID> <speaker monitor> <microphone sink> <microphone monitor>
//                     <peer sink> <peer monitor>
//
// The bridge runs in this process on one end of a SOCK_SEQPACKET socketpair; a thread of this program plays
// the phone on the other end (8 kHz packets of 24 samples every 3 ms, as an SCO link sends them). The sound
// server (PULSE_SERVER) has the bridge's default sink and source on null sinks: what the bridge plays is
// heard on the speaker monitor, and the microphone is the monitor of the microphone sink, into which this
// program plays. The peer is the server's own module-loopback from the microphone monitor to the peer sink.
//
// Every two seconds a 50 ms tone goes each way: from the phone (timed from the packet that carries its first
// sample to its onset on the speaker monitor) and into the microphone sink (timed from its onset on the
// microphone monitor to its onset at the phone, and at the peer monitor for the loopback). Onsets on a
// monitor are placed in time by the stream's own latency, so the capture's buffering counts for nobody.
//
// The phone starts half a second before the bridge, as a link opens before its audio is bridged. Then: three
// tones each way; the phone goes quiet for 1 s (and the peer sink is suspended as long); three tones; the
// sound server is stopped for 1 s (SIGSTOP, SIGCONT); three tones. Each figure is the median of its three.

#include "Platform/CallAudio/PulseCallAudio.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pulse/pulseaudio.h>
#include <span>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int rate = 16000;
constexpr int phoneRate = 8000;
constexpr std::size_t packetSamples = 24; // 3 ms at 8 kHz
// The phone's tone and the microphone's differ, so that neither is taken for the other.
constexpr double phoneHz = 500;
constexpr double microphoneHz = 2000;
constexpr double toneAmplitude = 0.5;
constexpr auto toneLength = 50ms;
constexpr double onsetLevel = 0.1;
constexpr auto quietBeforeOnset = 300ms;
// Between a tone one way and the next tone the same way; longer than any delay that is measured.
constexpr auto toneSpacing = 2s;

[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "call-audio-driver: %s\n", why.c_str());
    std::exit(1);
}

std::int64_t nanoseconds(Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// The times at which a tone of one frequency starts after a quiet while. Listening to one frequency keeps
// the other direction's tone out, should the echo canceller let some of it through.
class Onsets final {
public:
    Onsets(int sampleRate, double frequency)
        : rate_(sampleRate), block_(static_cast<std::size_t>(sampleRate) / 250),
          coefficient_(2 * std::cos(2 * M_PI * frequency / sampleRate)) {}

    // `samples` begin at `start` (nanoseconds on the steady clock).
    void feed(std::span<const float> samples, std::int64_t start) {
        for (std::size_t at = 0; at < samples.size(); ++at) {
            if (held_.empty()) {
                heldStart_ = start + static_cast<std::int64_t>(at) * 1'000'000'000 / rate_;
            }
            held_.push_back(samples[at]);
            if (held_.size() == block_) {
                look();
                held_.clear();
            }
        }
    }

    // The first onset within a tone's spacing from `from`.
    std::optional<std::int64_t> after(std::int64_t from) const {
        std::lock_guard lock(mutex_);
        for (const auto time : times_) {
            if (time >= from && time < from + std::chrono::nanoseconds(toneSpacing).count()) {
                return time;
            }
        }
        return std::nullopt;
    }

private:
    // One 4 ms block: the tone's amplitude in it (Goertzel), and where it starts.
    void look() {
        double previous = 0;
        double before = 0;
        for (const float sample : held_) {
            const double next = sample + coefficient_ * previous - before;
            before = previous;
            previous = next;
        }
        const double power = previous * previous + before * before - coefficient_ * previous * before;
        const double amplitude = 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(held_.size());
        const auto quietNeeded = static_cast<std::size_t>(rate_ * quietBeforeOnset / 1s);
        if (amplitude < onsetLevel) {
            quiet_ += held_.size();
            return;
        }
        if (quiet_ >= quietNeeded) {
            const auto first = std::find_if(held_.begin(), held_.end(),
                                            [](float sample) { return std::fabs(sample) >= onsetLevel / 2; });
            const auto offset = first == held_.end() ? 0 : first - held_.begin();
            std::lock_guard lock(mutex_);
            times_.push_back(heldStart_ + offset * 1'000'000'000 / rate_);
        }
        quiet_ = 0;
    }

    int rate_;
    std::size_t block_;
    double coefficient_;
    std::vector<float> held_;
    std::int64_t heldStart_ = 0;
    std::size_t quiet_ = 0;
    mutable std::mutex mutex_;
    std::vector<std::int64_t> times_;
};

// A tone of 50 ms, one sample at a time, started on request.
class Tone final {
public:
    Tone(int sampleRate, double frequency) : rate_(sampleRate), frequency_(frequency) {}
    void request() { requested_.store(true); }
    // The next sample; `started` is set on the tone's first one.
    float next(bool& started) {
        started = false;
        if (left_ == 0 && requested_.exchange(false)) {
            left_ = static_cast<std::size_t>(rate_ * toneLength / 1s);
            phase_ = 0;
            started = true;
        }
        if (left_ == 0) {
            return 0.0f;
        }
        --left_;
        return static_cast<float>(toneAmplitude *
                                  std::sin(2 * M_PI * frequency_ * static_cast<double>(phase_++) / rate_));
    }

private:
    int rate_;
    double frequency_;
    std::atomic<bool> requested_{false};
    std::size_t left_ = 0;
    std::uint64_t phase_ = 0;
};

// The phone's end of the socketpair on a thread of its own.
class Phone final {
public:
    explicit Phone(int descriptor) : descriptor_(descriptor), thread_([this] { run(); }) {}
    ~Phone() {
        stopping_ = true;
        thread_.join();
        ::close(descriptor_);
    }

    void setQuiet(bool quiet) { quiet_ = quiet; }
    void sendTone() { tone_.request(); }
    // When the last tone's first sample was sent.
    std::int64_t lastToneSent() const { return toneSent_.load(); }
    const Onsets& heard() const { return heard_; }

private:
    void run() {
        auto next = Clock::now();
        while (!stopping_) {
            if (quiet_) {
                std::this_thread::sleep_for(1ms);
                next = Clock::now();
                continue;
            }
            std::int16_t packet[packetSamples];
            for (auto& sample : packet) {
                bool started = false;
                sample = static_cast<std::int16_t>(std::lround(tone_.next(started) * 32767));
                if (started) {
                    toneSent_ = nanoseconds(Clock::now());
                }
            }
            ::send(descriptor_, packet, sizeof packet, MSG_DONTWAIT | MSG_NOSIGNAL);
            next += 3ms;
            // Replies as they come, until the next packet is due.
            for (;;) {
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
                pollfd readable{descriptor_, POLLIN, 0};
                if (wait <= 0 || ::poll(&readable, 1, static_cast<int>(wait)) <= 0) {
                    break;
                }
                std::int16_t reply[512];
                const auto got = ::recv(descriptor_, reply, sizeof reply, MSG_DONTWAIT);
                if (got <= 0) {
                    continue;
                }
                float samples[512];
                const auto count = static_cast<std::size_t>(got) / 2;
                std::transform(reply, reply + count, samples, [](std::int16_t s) { return s / 32768.0f; });
                const auto at =
                    nanoseconds(Clock::now()) - static_cast<std::int64_t>(count) * 1'000'000'000 / phoneRate;
                heard_.feed(std::span(samples, count), at);
            }
        }
    }

    int descriptor_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> quiet_{false};
    std::atomic<std::int64_t> toneSent_{0};
    Tone tone_{phoneRate, phoneHz};
    Onsets heard_{phoneRate, microphoneHz};
    std::thread thread_;
};

constexpr pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, 1};

// This program's own client of the sound server: the tone into the microphone sink, and three monitors.
class Sound final {
public:
    Sound(const std::string& microphoneSink, const std::string& microphoneMonitor,
          const std::string& speakerMonitor, const std::string& peerMonitor) {
        loop_ = pa_threaded_mainloop_new();
        pa_threaded_mainloop_lock(loop_);
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "call audio benchmark");
        pa_context_set_state_callback(context_, &Sound::signal, loop_);
        pa_threaded_mainloop_start(loop_);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            fail("no sound server");
        }
        while (pa_context_get_state(context_) != PA_CONTEXT_READY) {
            if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) {
                fail("no sound server");
            }
            pa_threaded_mainloop_wait(loop_);
        }
        player_ = pa_stream_new(context_, "tone", &spec, nullptr);
        pa_stream_set_write_callback(player_, &Sound::writable, this);
        pa_buffer_attr playing{};
        playing.maxlength = static_cast<std::uint32_t>(-1);
        playing.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
        playing.prebuf = static_cast<std::uint32_t>(-1);
        playing.minreq = static_cast<std::uint32_t>(-1);
        pa_stream_connect_playback(player_, microphoneSink.c_str(), &playing, PA_STREAM_ADJUST_LATENCY,
                                   nullptr, nullptr);
        record(microphoneMonitor, microphone_);
        record(speakerMonitor, speaker_);
        record(peerMonitor, peer_);
        pa_threaded_mainloop_unlock(loop_);
    }

    ~Sound() {
        pa_threaded_mainloop_stop(loop_);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
    }

    void playTone() { tone_.request(); }
    void suspend(const std::string& sink, bool suspended) {
        pa_threaded_mainloop_lock(loop_);
        pa_operation_unref(
            pa_context_suspend_sink_by_name(context_, sink.c_str(), suspended, nullptr, nullptr));
        pa_threaded_mainloop_unlock(loop_);
    }
    const Onsets& microphone() const { return microphone_.onsets; }
    const Onsets& speaker() const { return speaker_.onsets; }
    const Onsets& peer() const { return peer_.onsets; }

private:
    struct Monitor {
        explicit Monitor(double frequency) : onsets(rate, frequency) {}
        Onsets onsets;
    };

    void record(const std::string& source, Monitor& monitor) {
        pa_stream* stream = pa_stream_new(context_, source.c_str(), &spec, nullptr);
        pa_stream_set_read_callback(stream, &Sound::readable, &monitor);
        pa_buffer_attr recording{};
        recording.maxlength = static_cast<std::uint32_t>(-1);
        recording.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(5'000, &spec));
        pa_stream_connect_record(stream, source.c_str(), &recording,
                                 static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                                PA_STREAM_INTERPOLATE_TIMING |
                                                                PA_STREAM_AUTO_TIMING_UPDATE));
    }

    static void signal(pa_context*, void* loop) noexcept {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
    }

    static void writable(pa_stream* stream, std::size_t bytes, void* userdata) noexcept {
        auto* self = static_cast<Sound*>(userdata);
        std::vector<float> samples(bytes / sizeof(float));
        for (auto& sample : samples) {
            bool started = false;
            sample = self->tone_.next(started);
        }
        pa_stream_write(stream, samples.data(), samples.size() * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
    }

    // Each sample is placed at the time it was captured: now less the stream's latency.
    static void readable(pa_stream* stream, std::size_t, void* userdata) noexcept {
        auto* monitor = static_cast<Monitor*>(userdata);
        for (;;) {
            const void* data = nullptr;
            std::size_t length = 0;
            if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) {
                return;
            }
            if (data != nullptr) {
                const auto count = length / sizeof(float);
                pa_usec_t latency = 0;
                int negative = 0;
                auto start = nanoseconds(Clock::now());
                if (pa_stream_get_latency(stream, &latency, &negative) == 0) {
                    start += negative ? static_cast<std::int64_t>(latency) * 1000
                                      : -static_cast<std::int64_t>(latency) * 1000;
                } else {
                    start -= static_cast<std::int64_t>(count) * 1'000'000'000 / rate;
                }
                monitor->onsets.feed(std::span(static_cast<const float*>(data), count), start);
            }
            pa_stream_drop(stream);
        }
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* player_ = nullptr;
    Tone tone_{rate, microphoneHz};
    Monitor microphone_{microphoneHz};
    Monitor speaker_{phoneHz};
    Monitor peer_{microphoneHz};
};

struct Delays {
    std::vector<double> microphone; // to the phone
    std::vector<double> phone;      // to the speaker
    std::vector<double> peer;       // through the loopback
};

// NaN where no tone was heard at all.
double median(std::vector<double> values) {
    std::erase_if(values, [](double value) { return std::isnan(value); });
    if (values.empty()) {
        return NAN;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double milliseconds(std::optional<std::int64_t> to, std::optional<std::int64_t> from) {
    return to && from ? static_cast<double>(*to - *from) / 1e6 : NAN;
}

// Three tones each way, the phone's first; answers their delays.
Delays measure(Phone& phone, Sound& sound) {
    std::vector<std::int64_t> phoneTones;
    std::vector<std::int64_t> microphoneTones;
    for (int tone = 0; tone < 3; ++tone) {
        phone.sendTone();
        std::this_thread::sleep_for(toneSpacing / 2);
        phoneTones.push_back(phone.lastToneSent());
        microphoneTones.push_back(nanoseconds(Clock::now()));
        sound.playTone();
        std::this_thread::sleep_for(toneSpacing / 2);
    }
    std::this_thread::sleep_for(toneSpacing); // the last tones arrive
    Delays delays;
    for (int tone = 0; tone < 3; ++tone) {
        delays.phone.push_back(milliseconds(sound.speaker().after(phoneTones[tone]), phoneTones[tone]));
        const auto played = sound.microphone().after(microphoneTones[tone]);
        delays.microphone.push_back(
            milliseconds(played ? phone.heard().after(*played) : std::nullopt, played));
        delays.peer.push_back(milliseconds(played ? sound.peer().after(*played) : std::nullopt, played));
    }
    return delays;
}

void report(const char* when, const Delays& delays) {
    std::printf("%s: microphone -> phone %.0f ms, phone -> speaker %.0f ms; peer loopback %.0f ms\n", when,
                median(delays.microphone), median(delays.phone), median(delays.peer));
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        fail("usage: call-audio-driver <server PID> <speaker monitor> <microphone sink> <microphone monitor> "
             "<peer sink> <peer monitor>");
    }
    const pid_t server = static_cast<pid_t>(std::atol(argv[1]));
    const std::string speakerMonitor = argv[2];
    const std::string microphoneSink = argv[3];
    const std::string microphoneMonitor = argv[4];
    const std::string peerSink = argv[5];
    const std::string peerMonitor = argv[6];

    Sound sound(microphoneSink, microphoneMonitor, speakerMonitor, peerMonitor);
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) < 0) {
        fail("no socketpair");
    }
    Phone phone(ends[1]);
    std::this_thread::sleep_for(500ms);
    tovi::callaudio::PulseCallAudioFactory factory(
        [](const std::string& note) { std::fprintf(stderr, "call-audio-driver: %s\n", note.c_str()); });
    std::unique_ptr<tovi::callaudio::CallAudio> bridge;
    try {
        bridge = factory.make(ends[0]);
    } catch (const tovi::callaudio::CallAudioError& error) {
        fail(error.what());
    }
    std::this_thread::sleep_for(3s);

    const auto before = measure(phone, sound);

    phone.setQuiet(true);
    sound.suspend(peerSink, true);
    std::this_thread::sleep_for(1s);
    phone.setQuiet(false);
    sound.suspend(peerSink, false);
    std::this_thread::sleep_for(1s);
    const auto afterPhoneGap = measure(phone, sound);

    ::kill(server, SIGSTOP);
    std::this_thread::sleep_for(1s);
    ::kill(server, SIGCONT);
    std::this_thread::sleep_for(1s);
    const auto afterServerStall = measure(phone, sound);

    bridge->stop();
    report("before any gap (the phone began 0.5 s before the bridge)", before);
    report("after a 1 s gap of the phone (the peer's sink suspended 1 s)", afterPhoneGap);
    report("after a 1 s stall of the sound server", afterServerStall);
    const std::vector<double> after = {median(afterPhoneGap.microphone), median(afterPhoneGap.phone),
                                       median(afterServerStall.microphone), median(afterServerStall.phone)};
    if (std::any_of(after.begin(), after.end(), [](double delay) { return std::isnan(delay); })) {
        fail("a direction carried none of its tones after a gap");
    }
    const double ours = *std::max_element(after.begin(), after.end());
    const double peer = std::max(median(afterPhoneGap.peer), median(afterServerStall.peer));
    std::printf("worse delay after a gap, ours vs peer loopback: %.0f ms vs %.0f ms, ratio %.2f\n", ours,
                peer, ours / peer);
    std::printf("call audio delay after a gap: %.0f ms\n", ours);
    ::close(ends[0]);
    return 0;
}
