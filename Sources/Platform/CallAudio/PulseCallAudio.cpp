/*
 * Bridges a phone call's audio between the SCO socket and the sound server's default source and
 * sink. The constructor starts the PulseAudio client library's thread and connects a context and
 * two float mono streams at VoiceProcessing's rate. Only after that does it start the ScoPump,
 * which moves packets between the socket and the queues caller_ and user_. On the client thread,
 * writable() drains caller_ into the sink and copies the same samples into played_. readable()
 * gathers microphone samples into VoiceProcessing frames, cleans each against played_ and writes
 * it to user_; stop() ends the pump, then the client, then empties both queues.
 */
#include "Platform/CallAudio/PulseCallAudio.hpp"

#include "Platform/CallAudio/SampleQueue.hpp"
#include "Platform/CallAudio/ScoPump.hpp"
#include "Platform/CallAudio/VoiceProcessing.hpp"

#include <array>
#include <atomic>
#include <optional>
#include <pulse/pulseaudio.h>

namespace tovi::callaudio {

namespace {

constexpr int rate = VoiceProcessing::sampleRate;
// Native-endian 32-bit float, one channel, at VoiceProcessing's rate, so samples pass between the
// streams and the float queues as they are.
constexpr pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, 1};
// Short buffers: a call's delay adds up on both sides.
constexpr pa_usec_t playbackLatency = 40'000;
// 10 ms of recording per fragment: 10,000 µs at 16 kHz is 160 samples, or 640 bytes, which is one
// VoiceProcessing frame.
constexpr pa_usec_t recordFragment = 10'000;

class PulseCallAudio final : public CallAudio {
public:
    // `device` goes to the ScoPump as its socket, and caller_ and user_ are declared before pump_,
    // so they exist when it takes references to them. If speexdsp can't make its states, only the
    // voice processing is lost. If the sound server can't be reached, connect() throws before the
    // pump's thread is started.
    PulseCallAudio(int device, const std::function<void(const std::string&)>& note, const std::string& server)
        : pump_(device, caller_, user_, rate) {
        try {
            voice_.emplace();
        } catch (const CallAudioError& error) {
            note(std::string("No voice processing: ") + error.what());
        }
        connect(server);
        // Started last, so the phone's packets only begin to fill caller_ once both streams are
        // ready.
        pump_.start();
    }

    ~PulseCallAudio() override { stop(); }

    // Read by heard() on the client thread, hence an atomic.
    void setMuted(bool muted) override { muted_.store(muted, std::memory_order_release); }
    bool muted() const override { return muted_.load(std::memory_order_acquire); }

    // A second call finds nothing to do: pump_.stop() only joins a joinable thread, and
    // disconnect() returns once loop_ is null. Both threads are stopped before the queues are
    // cleared, so nothing writes into them afterwards, and any backlog in either direction is
    // dropped.
    void stop() override {
        pump_.stop();
        disconnect();
        caller_.clear();
        user_.clear();
    }

private:
    // Precondition: the caller holds the loop's lock, as every call in connect() does. The error
    // code is read before teardown because disconnect() unrefs the context, and the lock is
    // released first because disconnect() takes it itself.
    [[noreturn]] void fail(const std::string& while_) {
        const int code = context_ != nullptr ? pa_context_errno(context_) : PA_ERR_INTERNAL;
        const std::string message =
            "PulseAudio error " + std::to_string(code) + " (" + pa_strerror(code) + ") while " + while_;
        if (loop_ != nullptr) {
            pa_threaded_mainloop_unlock(loop_);
        }
        disconnect();
        throw CallAudioError(message);
    }

    // The lock is held from before the context exists until both streams are ready, so the client
    // thread runs no callback on a half-built object. Each pa_threaded_mainloop_wait below
    // releases the lock while it sleeps and retakes it when changed() or streamChanged() signals.
    void connect(const std::string& server) {
        loop_ = pa_threaded_mainloop_new();
        if (loop_ == nullptr) {
            throw CallAudioError("PulseAudio: no memory for the client's loop");
        }
        pa_threaded_mainloop_set_name(loop_, "call audio");
        pa_threaded_mainloop_lock(loop_);
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "ToviHandsFree");
        pa_proplist_sets(properties, PA_PROP_MEDIA_ROLE, "phone");
        context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), nullptr, properties);
        pa_proplist_free(properties);
        if (context_ == nullptr) {
            fail("making the client");
        }
        pa_context_set_state_callback(context_, &PulseCallAudio::changed, this);
        if (pa_threaded_mainloop_start(loop_) < 0) {
            fail("starting the client's thread");
        }
        // An empty server means the default one; PA_CONTEXT_NOAUTOSPAWN keeps a missing server
        // from being started.
        if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                               nullptr) < 0) {
            fail("connecting to the sound server");
        }
        // Woken on each state change; a failed or terminated state ends in fail(), which throws.
        for (;;) {
            const auto state = pa_context_get_state(context_);
            if (state == PA_CONTEXT_READY) {
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(state)) {
                fail("connecting to the sound server");
            }
            pa_threaded_mainloop_wait(loop_);
        }

        playback_ = makeStream("Call audio from the phone");
        pa_stream_set_write_callback(playback_, &PulseCallAudio::writable, this);
        pa_buffer_attr playing{};
        // (uint32_t)-1 leaves a field to the server's default. Only tlength is chosen: 40,000 µs ×
        // 16,000 Hz × 4 bytes is 2,560 bytes, and PA_STREAM_ADJUST_LATENCY asks the server to fit
        // the stream's overall latency to it.
        playing.maxlength = static_cast<std::uint32_t>(-1);
        playing.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(playbackLatency, &spec));
        playing.prebuf = static_cast<std::uint32_t>(-1);
        playing.minreq = static_cast<std::uint32_t>(-1);
        playing.fragsize = static_cast<std::uint32_t>(-1);
        if (pa_stream_connect_playback(playback_, nullptr, &playing, PA_STREAM_ADJUST_LATENCY, nullptr,
                                       nullptr) < 0) {
            fail("playing the call audio");
        }
        record_ = makeStream("Call audio to the phone");
        pa_stream_set_read_callback(record_, &PulseCallAudio::readable, this);
        // Only maxlength and fragsize are set for the record stream; fragsize asks for 640 bytes,
        // one frame, per read.
        pa_buffer_attr recording{};
        recording.maxlength = static_cast<std::uint32_t>(-1);
        recording.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(recordFragment, &spec));
        if (pa_stream_connect_record(record_, nullptr, &recording, PA_STREAM_ADJUST_LATENCY) < 0) {
            fail("recording the microphone");
        }
        // Both streams were connected before either is waited on, so they set up side by side.
        waitUntilReady(playback_, "playing the call audio");
        waitUntilReady(record_, "recording the microphone");
        pa_threaded_mainloop_unlock(loop_);
    }

    // Each stream reports state changes to streamChanged() so waitUntilReady() is woken. If
    // pa_stream_new fails, fail() tears down everything made so far, including a playback stream
    // that already exists.
    pa_stream* makeStream(const char* name) {
        pa_stream* stream = pa_stream_new(context_, name, &spec, nullptr);
        if (stream == nullptr) {
            fail(std::string("making the stream \"") + name + "\"");
        }
        pa_stream_set_state_callback(stream, &PulseCallAudio::streamChanged, this);
        return stream;
    }

    void waitUntilReady(pa_stream* stream, const char* what) {
        for (;;) {
            const auto state = pa_stream_get_state(stream);
            if (state == PA_STREAM_READY) {
                return;
            }
            if (!PA_STREAM_IS_GOOD(state)) {
                fail(what);
            }
            pa_threaded_mainloop_wait(loop_);
        }
    }

    // Safe to call more than once; called with the loop unlocked.
    void disconnect() {
        if (loop_ == nullptr) {
            return;
        }
        pa_threaded_mainloop_lock(loop_);
        for (pa_stream** stream : {&playback_, &record_}) {
            if (*stream != nullptr) {
                // Callbacks are cleared before each stream goes, so the client thread can no
                // longer call into this object.
                pa_stream_set_state_callback(*stream, nullptr, nullptr);
                pa_stream_set_write_callback(*stream, nullptr, nullptr);
                pa_stream_set_read_callback(*stream, nullptr, nullptr);
                pa_stream_disconnect(*stream);
                pa_stream_unref(*stream);
                *stream = nullptr;
            }
        }
        if (context_ != nullptr) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
            context_ = nullptr;
        }
        // Unlocked before pa_threaded_mainloop_stop(), which waits for the client thread and must
        // not be called while holding its lock.
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
    }

    // Wakes the wait in connect() or waitUntilReady(); 0 means the client thread doesn't wait for
    // the waiter to accept.
    static void changed(pa_context*, void* userdata) noexcept {
        pa_threaded_mainloop_signal(static_cast<PulseCallAudio*>(userdata)->loop_, 0);
    }

    static void streamChanged(pa_stream*, void* userdata) noexcept {
        pa_threaded_mainloop_signal(static_cast<PulseCallAudio*>(userdata)->loop_, 0);
    }

    // The sink wants more: the caller's voice, silence where the phone sent none.
    static void writable(pa_stream* stream, std::size_t bytes, void* userdata) noexcept {
        auto* self = static_cast<PulseCallAudio*>(userdata);
        // The library may offer less than asked, so this loops until less than one float's bytes
        // remain. Each chunk is trimmed to whole floats: 1,282 bytes become 1,280, or 320 samples.
        // caller_.read() zero-fills what it lacks, and played_ gets exactly what the sink got.
        while (bytes >= sizeof(float)) {
            void* data = nullptr;
            std::size_t length = bytes;
            if (pa_stream_begin_write(stream, &data, &length) < 0 || data == nullptr) {
                return;
            }
            length -= length % sizeof(float);
            const std::span samples(static_cast<float*>(data), length / sizeof(float));
            self->caller_.read(samples);
            self->played_.write(samples);
            pa_stream_write(stream, data, length, nullptr, 0, PA_SEEK_RELATIVE);
            bytes -= std::min(bytes, length);
        }
    }

    // The microphone has more: cleaned frame by frame and handed to the phone's side.
    static void readable(pa_stream* stream, std::size_t, void* userdata) noexcept {
        auto* self = static_cast<PulseCallAudio*>(userdata);
        for (;;) {
            const void* data = nullptr;
            std::size_t length = 0;
            // A negative result or an empty buffer ends the callback.
            if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) {
                return;
            }
            // A null pointer with a nonzero length is a hole in the stream: nothing is heard, but
            // it must still be dropped.
            if (data != nullptr) {
                self->heard(std::span(static_cast<const float*>(data), length / sizeof(float)));
            }
            pa_stream_drop(stream);
        }
    }

    // framed_ carries a part frame from call to call. With framed_ at 100 and 240 samples in, 60
    // complete a frame, which is processed. The next 160 make another, and the last 20 wait with
    // framed_ at 20.
    void heard(std::span<const float> samples) {
        while (!samples.empty()) {
            const std::size_t taken = std::min(samples.size(), frame_.size() - framed_);
            std::copy_n(samples.begin(), taken, frame_.begin() + static_cast<std::ptrdiff_t>(framed_));
            samples = samples.subspan(taken);
            framed_ += taken;
            if (framed_ < frame_.size()) {
                return;
            }
            framed_ = 0;
            // The frame played while this one was heard, as near as the queue knows.
            played_.read(reference_);
            if (voice_) {
                voice_->process(frame_, reference_);
            }
            // Muting comes after the voice processing, so the canceller still sees every frame,
            // and the phone is sent full frames of zeros.
            if (muted_.load(std::memory_order_acquire)) {
                frame_.fill(0.0f);
            }
            user_.write(frame_);
        }
    }

    SampleQueue caller_;
    SampleQueue user_;
    // What the sink was given, for the echo canceller; only the client library's thread touches it.
    SampleQueue played_;
    // Declared after the three queues, so it is destroyed first and its thread is joined before
    // the queues it refers to go.
    ScoPump pump_;
    std::optional<VoiceProcessing> voice_;
    std::atomic<bool> muted_{false};
    std::array<float, VoiceProcessing::frameSize> frame_{};
    std::array<float, VoiceProcessing::frameSize> reference_{};
    // How many samples of frame_ are filled; between calls to heard() it is always less than
    // frame_'s size.
    std::size_t framed_ = 0;
    // Owned here and freed only by disconnect(), which nulls it; null means there is no client to
    // tear down.
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* playback_ = nullptr;
    pa_stream* record_ = nullptr;
};

} // namespace

PulseCallAudioFactory::PulseCallAudioFactory(std::function<void(const std::string&)> note, std::string server)
    : note_(std::move(note)), server_(std::move(server)) {}

// Each call makes a separate bridge on the SCO socket `device`, with the server this factory was
// given. CallAudioError from the socket check or the sound server propagates to the caller.
std::unique_ptr<CallAudio> PulseCallAudioFactory::make(int device) {
    return std::make_unique<PulseCallAudio>(device, note_, server_);
}

} // namespace tovi::callaudio
