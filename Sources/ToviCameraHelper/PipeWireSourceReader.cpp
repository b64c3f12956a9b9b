/*
 * Opens a PipeWire capture stream aimed at one node by its serial, negotiates raw BGRx or BGRA
 * video, and records each buffer's size and centre pixel. paramChanged and process run on the
 * thread loop's own thread: the first stores the negotiated size and format, and the second reads
 * them, samples the mapped plane and returns the buffer. It then appends the picture under the
 * mutex, dropping the oldest beyond maxWaiting. takeWaiting drains that queue under the same
 * mutex. The constructor creates and connects the stream while holding the loop lock, and the
 * destructor destroys the stream before stopping the loop.
 */
#include "ToviCameraHelper/PipeWireSourceReader.hpp"

#include <deque>
#include <mutex>
#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/video/format-utils.h>
#include <spa/param/video/type-info.h>
#include <stdexcept>
#include <string>

namespace tovi::cameraclient {

struct PipeWireSourceReader::Engine {
    pw_thread_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    // Guards only `waiting`; the size and format fields are touched on the loop's thread alone.
    std::mutex lock;
    // Oldest picture at the front; process keeps it at no more than maxWaiting entries.
    std::deque<SeenPicture> waiting;
    // Written on the loop's thread only.
    int width = 0;
    int height = 0;
    bool bgra = false;

    static void paramChanged(void* data, uint32_t id, const spa_pod* param) {
        auto* engine = static_cast<Engine*>(data);
        // Other params and a null param leave the last stored size and format in place, as does a
        // format that fails to parse.
        if (param == nullptr || id != SPA_PARAM_Format) {
            return;
        }
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) {
            return;
        }
        engine->width = static_cast<int>(info.size.width);
        engine->height = static_cast<int>(info.size.height);
        // Any other format leaves `bgra` false, so later pictures carry a size but no centre.
        engine->bgra = info.format == SPA_VIDEO_FORMAT_BGRx || info.format == SPA_VIDEO_FORMAT_BGRA;
    }

    static void process(void* data) {
        auto* engine = static_cast<Engine*>(data);
        pw_buffer* buffer = pw_stream_dequeue_buffer(engine->stream);
        if (buffer == nullptr) {
            return;
        }
        // Uses the size of the last negotiated format; `centre` stays empty unless the plane below
        // can be sampled.
        SeenPicture seen{engine->bgra, engine->width, engine->height, std::nullopt};
        const spa_buffer* spa = buffer->buffer;
        // The data pointer is set because the stream was connected with
        // PW_STREAM_FLAG_MAP_BUFFERS.
        if (seen.bgra && spa->n_datas > 0 && spa->datas[0].data != nullptr &&
            spa->datas[0].chunk != nullptr) {
            const spa_data& plane = spa->datas[0];
            // Taking the offset modulo maxsize keeps it inside the plane, and max(…, 1) avoids
            // division by zero on an empty plane. For example, maxsize 100 with offset 130 gives
            // 30.
            const std::uint64_t offset = plane.chunk->offset % std::max<std::uint32_t>(plane.maxsize, 1);
            // Clips the size so that offset plus size stays within maxsize: maxsize 100, offset 30
            // and chunk size 90 give 70.
            const std::uint64_t size = std::min<std::uint64_t>(plane.chunk->size, plane.maxsize - offset);
            const auto* bytes = static_cast<const std::uint8_t*>(plane.data) + offset;
            // A chunk stride of zero or less falls back to tightly packed rows of width × 4 bytes.
            const std::int64_t stride =
                plane.chunk->stride > 0 ? plane.chunk->stride : std::int64_t{seen.width} * 4;
            seen.centre = centre({bytes, static_cast<std::size_t>(size)}, seen.width, seen.height, stride);
        }
        // The pixel has already been copied into `seen`, so the buffer goes back before the lock
        // is taken.
        pw_stream_queue_buffer(engine->stream, buffer);
        const std::lock_guard guard(engine->lock);
        if (engine->waiting.size() >= maxWaiting) {
            engine->waiting.pop_front();
        }
        engine->waiting.push_back(seen);
    }

    // Built once and kept static, because the stream keeps this table for as long as it exists.
    static const pw_stream_events& events() {
        static const pw_stream_events events = [] {
            pw_stream_events made{};
            made.version = PW_VERSION_STREAM_EVENTS;
            made.param_changed = paramChanged;
            made.process = process;
            return made;
        }();
        return events;
    }
};

std::optional<std::uint32_t> PipeWireSourceReader::centre(std::span<const std::uint8_t> bytes, int width,
                                                          int height, std::int64_t stride) {
    // A stride shorter than one row of 4-byte pixels cannot hold the picture.
    if (width < 1 || height < 1 || stride < std::int64_t{width} * 4) {
        return std::nullopt;
    }
    // Example: width 4, height 3 and stride 16 give 1·16 + 2·4 = 24, so 28 bytes are needed. Bytes
    // B, G, R at 24–26 yield R<<16 | G<<8 | B, and the fourth byte is ignored.
    const std::uint64_t at = static_cast<std::uint64_t>(height / 2) * static_cast<std::uint64_t>(stride) +
                             static_cast<std::uint64_t>(width / 2) * 4;
    if (at + 4 > bytes.size()) {
        return std::nullopt;
    }
    return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16;
}

PipeWireSourceReader::PipeWireSourceReader(std::uint64_t serial) : engine_(std::make_unique<Engine>()) {
    pw_init(nullptr, nullptr);
    pw_log_set_level(SPA_LOG_LEVEL_NONE);
    engine_->loop = pw_thread_loop_new("tovi-probe", nullptr);
    if (engine_->loop == nullptr) {
        throw std::runtime_error("no PipeWire loop");
    }
    pw_properties* properties =
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
                          "Camera", PW_KEY_TARGET_OBJECT, std::to_string(serial).c_str(), nullptr);
    // The lock is held until the end of the constructor, so callbacks cannot run on a half-made
    // stream once the loop starts.
    pw_thread_loop_lock(engine_->loop);
    engine_->stream = pw_stream_new_simple(pw_thread_loop_get_loop(engine_->loop), "Tovi Camera probe",
                                           properties, &Engine::events(), engine_.get());
    if (engine_->stream == nullptr) {
        pw_thread_loop_unlock(engine_->loop);
        pw_thread_loop_destroy(engine_->loop);
        throw std::runtime_error("no PipeWire stream");
    }
    std::uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_rectangle smallest = SPA_RECTANGLE(1, 1);
    const spa_rectangle largest = SPA_RECTANGLE(16384, 16384);
    // Prefers 1280×720 at 30/1 within 1×1 to 16384×16384 and 0 to 1000 frames per second.
    const spa_rectangle usual = SPA_RECTANGLE(1280, 720);
    const spa_fraction rate = SPA_FRACTION(30, 1);
    const spa_fraction slowest = SPA_FRACTION(0, 1);
    const spa_fraction fastest = SPA_FRACTION(1000, 1);
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
        SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&usual, &smallest, &largest),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &slowest, &fastest)));
    const int connected = pw_stream_connect(
        engine_->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    // The loop starts only after a successful connect; either failure undoes everything made so
    // far.
    if (connected < 0 || pw_thread_loop_start(engine_->loop) < 0) {
        pw_stream_destroy(engine_->stream);
        pw_thread_loop_unlock(engine_->loop);
        pw_thread_loop_destroy(engine_->loop);
        throw std::runtime_error("the PipeWire stream did not connect");
    }
    pw_thread_loop_unlock(engine_->loop);
}

PipeWireSourceReader::~PipeWireSourceReader() {
    // Destroying the stream under the lock keeps process from running at the same time; the thread
    // is stopped before the loop is destroyed.
    pw_thread_loop_lock(engine_->loop);
    pw_stream_destroy(engine_->stream);
    pw_thread_loop_unlock(engine_->loop);
    pw_thread_loop_stop(engine_->loop);
    pw_thread_loop_destroy(engine_->loop);
}

std::vector<SeenPicture> PipeWireSourceReader::takeWaiting() {
    // Returns the pictures oldest first and empties the queue; the result is empty when nothing
    // arrived since the last call.
    const std::lock_guard guard(engine_->lock);
    std::vector<SeenPicture> taken(engine_->waiting.begin(), engine_->waiting.end());
    engine_->waiting.clear();
    return taken;
}

} // namespace tovi::cameraclient
