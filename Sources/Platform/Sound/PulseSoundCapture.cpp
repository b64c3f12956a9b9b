/*
 * Records the monitor of the server's default sink through a PulseAudio threaded main loop.
 * start() makes the loop and context and connects; after that contextChanged, serverDescribed,
 * sinkDescribed, record and streamChanged run in turn on the loop's thread, each moving phase on
 * from starting or ending it. readable only queues drain() on the dispatch queue, which takes the
 * buffered fragments under the loop's lock and hands them to handlers.samples. The destructor sets
 * closed under delivery, detaches the callbacks and stops the loop, while queued drains keep State
 * alive through their shared reference.
 */
#include "Platform/Sound/PulseSoundCapture.hpp"

#include <atomic>
#include <mutex>
#include <pulse/pulseaudio.h>
#include <vector>

namespace tovi::sound {

namespace {

constexpr const char* noSink = "no sound output to capture the sound of";

// About 20 ms per fragment: short enough for a live stream, long enough to keep wake-ups few.
constexpr pa_usec_t fragmentTime = 20'000;

std::string errorText(pa_context* context) {
    return pa_strerror(pa_context_errno(context));
}

} // namespace

// Shared with the work handed to the queue, which may run after the capture is gone. The client library's
// callbacks get a plain pointer: they run only while the capture, which owns a reference, has not stopped the
// loop.
struct PulseSoundCapture::State : std::enable_shared_from_this<State> {
    // idle until start(); starting until the stream is ready or a failure; running after
    // handlers.running; ended after failed or stopped, or once the destructor runs. Since fail and
    // stop each check it first, at most one of them reports.
    enum class Phase { idle, starting, running, ended };

    State(dispatch::Queue& q, SoundFormat f, std::string name, std::string address)
        : queue(q), format(f), clientName(std::move(name)), server(std::move(address)) {}

    // The loop is freed only with the last reference; a drain that runs after the destructor sees
    // closed and returns before it would lock the loop.
    ~State() {
        if (loop != nullptr) {
            pa_threaded_mainloop_free(loop);
        }
    }

    dispatch::Queue& queue;
    const SoundFormat format;
    const std::string clientName;
    const std::string server;
    Handlers handlers;

    // Under the loop's lock.
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    Phase phase = Phase::idle;
    std::string monitor;

    std::atomic<bool> drainQueued{false};
    // Held while samples are handed over; `closed` is set under it, so none are handed over afterwards.
    std::mutex delivery;
    bool closed = false;
    std::vector<float> drained; // used by drain() alone, on the queue

    // Acts only while starting, and stop only while running, so contextLost and streamLost can
    // call both and just the one matching the phase fires; in idle or ended neither does.
    void fail(const std::string& description) noexcept {
        if (phase == Phase::starting) {
            phase = Phase::ended;
            handlers.failed(description);
        }
    }

    void stop(const std::string& description) noexcept {
        if (phase == Phase::running) {
            phase = Phase::ended;
            handlers.stopped(description);
        }
    }

    void contextLost() {
        const std::string reason = errorText(context);
        fail("no connection to the sound server: " + reason);
        stop("the connection to the sound server ended: " + reason);
    }

    void streamLost() {
        const std::string reason = errorText(context);
        fail("the sound server refused the recording: " + reason);
        stop("the sound server ended the recording: " + reason);
    }

    static void contextChanged(pa_context* context, void* userdata) noexcept {
        auto* state = static_cast<State*>(userdata);
        switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            if (state->phase == Phase::starting) {
                // Only a READY seen while starting asks for server info, answered in
                // serverDescribed; a null operation means the request could not be made and counts
                // as the connection lost.
                if (pa_operation* asked =
                        pa_context_get_server_info(context, &State::serverDescribed, state)) {
                    pa_operation_unref(asked);
                } else {
                    state->contextLost();
                }
            }
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            state->contextLost();
            break;
        default:
            break;
        }
    }

    static void serverDescribed(pa_context* context, const pa_server_info* info, void* userdata) noexcept {
        auto* state = static_cast<State*>(userdata);
        // Replies that arrive after the start failed or the capture ended are dropped;
        // sinkDescribed checks the same way.
        if (state->phase != Phase::starting) {
            return;
        }
        if (info == nullptr || info->default_sink_name == nullptr || *info->default_sink_name == '\0') {
            state->fail(noSink);
            return;
        }
        if (pa_operation* asked = pa_context_get_sink_info_by_name(context, info->default_sink_name,
                                                                   &State::sinkDescribed, state)) {
            pa_operation_unref(asked);
        } else {
            state->contextLost();
        }
    }

    // Called once with the sink, if there is one, and then once more with `last` set (negative on failure).
    static void sinkDescribed(pa_context*, const pa_sink_info* info, int last, void* userdata) noexcept {
        auto* state = static_cast<State*>(userdata);
        if (state->phase != Phase::starting) {
            return;
        }
        if (info != nullptr && info->monitor_source_name != nullptr) {
            state->monitor = info->monitor_source_name;
        }
        if (last == 0) {
            return;
        }
        // A failed lookup or a sink without a monitor source ends the start with noSink.
        if (last < 0 || state->monitor.empty()) {
            state->fail(noSink);
            return;
        }
        state->record();
    }

    void record() {
        // 32-bit float in native byte order at the asked rate and channel count; e.g. 48000 Hz
        // stereo is 8 bytes per frame. A spec the library rejects is reported with the rate and
        // channels named.
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, static_cast<std::uint32_t>(format.sampleRate),
                                  static_cast<std::uint8_t>(format.channels)};
        pa_channel_map channels;
        // The WAVEFORMATEXTENSIBLE order is the order codecs expect (front left, front right, centre, ...).
        if (!pa_sample_spec_valid(&spec) ||
            pa_channel_map_init_extend(&channels, spec.channels, PA_CHANNEL_MAP_WAVEEX) == nullptr) {
            fail("the sound server can't record " + std::to_string(format.sampleRate) + " Hz with " +
                 std::to_string(format.channels) + " channels");
            return;
        }
        stream = pa_stream_new(context, "Sound capture", &spec, &channels);
        if (stream == nullptr) {
            streamLost();
            return;
        }
        pa_stream_set_state_callback(stream, &State::streamChanged, this);
        pa_stream_set_read_callback(stream, &State::readable, this);
        pa_buffer_attr buffer{};
        // -1 leaves a field to the server; only fragsize, the amount a recording stream delivers
        // at a time, is chosen here.
        buffer.maxlength = static_cast<std::uint32_t>(-1);
        buffer.tlength = static_cast<std::uint32_t>(-1);
        buffer.prebuf = static_cast<std::uint32_t>(-1);
        buffer.minreq = static_cast<std::uint32_t>(-1);
        // 20 ms in bytes: at 48000 Hz stereo that is 960 frames of 8 bytes, 7680 bytes.
        buffer.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragmentTime, &spec));
        // Kept on this sink, so that losing it ends the capture instead of silently recording another one.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream, monitor.c_str(), &buffer, flags) < 0) {
            streamLost();
        }
    }

    static void streamChanged(pa_stream* stream, void* userdata) noexcept {
        auto* state = static_cast<State*>(userdata);
        switch (pa_stream_get_state(stream)) {
        case PA_STREAM_READY:
            if (state->phase == Phase::starting) {
                state->phase = Phase::running;
                state->handlers.running();
            }
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED:
            state->streamLost();
            break;
        default:
            break;
        }
    }

    // Only asks the queue to take the samples; one request waits there at most.
    static void readable(pa_stream*, std::size_t, void* userdata) noexcept {
        auto* state = static_cast<State*>(userdata);
        // exchange returns the previous flag, so only the call that turns it from false to true
        // queues a drain; the lambda's shared reference keeps State alive until the drain has run.
        if (!state->drainQueued.exchange(true, std::memory_order_acq_rel)) {
            state->queue.async([self = state->shared_from_this()] { self->drain(); });
        }
    }

    void drain() {
        // Cleared first: samples that arrive from now on queue another drain.
        drainQueued.store(false, std::memory_order_release);
        // Held for the whole hand-over, so the destructor, which sets closed under this mutex,
        // waits for a delivery in progress and none starts after it.
        std::lock_guard handing(delivery);
        if (closed) {
            return;
        }
        drained.clear();
        pa_threaded_mainloop_lock(loop);
        if (stream != nullptr && pa_stream_get_state(stream) == PA_STREAM_READY) {
            for (;;) {
                const void* data = nullptr;
                std::size_t length = 0;
                // Takes every fragment buffered so far: peek exposes one, drop releases it, and an
                // error or zero length ends the loop.
                if (pa_stream_peek(stream, &data, &length) < 0 || length == 0) {
                    break;
                }
                // No data with a length is a hole in the recording: nothing to hand over.
                if (data != nullptr) {
                    const auto* samples = static_cast<const float*>(data);
                    // length counts bytes; e.g. 7680 bytes are 1920 floats, 960 stereo frames.
                    drained.insert(drained.end(), samples, samples + length / sizeof(float));
                }
                pa_stream_drop(stream);
            }
        }
        // Unlocked before the handler runs, so a slow consumer never holds the client library's
        // thread.
        pa_threaded_mainloop_unlock(loop);
        if (!drained.empty()) {
            handlers.samples(drained);
        }
    }
};

PulseSoundCapture::PulseSoundCapture(dispatch::Queue& queue, SoundFormat format, std::string clientName,
                                     std::string server)
    : state_(std::make_shared<State>(queue, format, std::move(clientName), std::move(server))) {}

PulseSoundCapture::~PulseSoundCapture() {
    // closed is set first, so a running drain finishes before it and any later one returns; then,
    // under the loop's lock, callbacks are cleared before disconnecting so teardown's own state
    // changes reach no handler.
    State& state = *state_;
    {
        std::lock_guard handing(state.delivery);
        state.closed = true;
    }
    if (state.loop == nullptr) {
        return;
    }
    pa_threaded_mainloop_lock(state.loop);
    if (state.stream != nullptr) {
        pa_stream_set_state_callback(state.stream, nullptr, nullptr);
        pa_stream_set_read_callback(state.stream, nullptr, nullptr);
        pa_stream_disconnect(state.stream);
        pa_stream_unref(state.stream);
        state.stream = nullptr;
    }
    if (state.context != nullptr) {
        pa_context_set_state_callback(state.context, nullptr, nullptr);
        pa_context_disconnect(state.context);
        pa_context_unref(state.context);
        state.context = nullptr;
    }
    // A reply still in flight, such as serverDescribed, then returns at its phase check.
    state.phase = State::Phase::ended;
    pa_threaded_mainloop_unlock(state.loop);
    // Stopping waits for the loop's thread to end and must be done unlocked; after it no callback
    // runs.
    pa_threaded_mainloop_stop(state.loop);
}

void PulseSoundCapture::start(Handlers handlers) {
    State& state = *state_;
    state.handlers = std::move(handlers);
    state.phase = State::Phase::starting;
    state.loop = pa_threaded_mainloop_new();
    if (state.loop == nullptr) {
        state.fail("no memory for the sound server's client");
        return;
    }
    pa_threaded_mainloop_set_name(state.loop, "sound");
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, state.clientName.c_str());
    state.context =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(state.loop), nullptr, properties);
    pa_proplist_free(properties);
    if (state.context == nullptr) {
        state.fail("no memory for the sound server's client");
        return;
    }
    pa_context_set_state_callback(state.context, &State::contextChanged, &state);
    if (pa_threaded_mainloop_start(state.loop) < 0) {
        state.fail("the sound server's client thread didn't start");
        return;
    }
    pa_threaded_mainloop_lock(state.loop);
    // Never start a server: when there is none, there is no sound to capture.
    if (pa_context_connect(state.context, state.server.empty() ? nullptr : state.server.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        // A connect refused at once is reported through failed, as phase is still starting.
        state.contextLost();
    }
    pa_threaded_mainloop_unlock(state.loop);
}

} // namespace tovi::sound
