// An app that falls behind the camera for a moment, as a busy or descheduled app does: it takes the
// camera's pictures in its stream's real-time callback and, at one of them, stalls there before it takes the
// rest.
//
//     tovi-slow-camera-app NODE WIDTH HEIGHT PICTURES STALL-AT STALL-MILLISECONDS
//
// Opens the node named NODE in BGRx at WIDTH × HEIGHT and ends with status 0 once it has taken PICTURES
// pictures of that size; prints how many it took, with status 1, when the stream fails.

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

struct App {
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    spa_hook listener{};
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    int wanted = 0;
    int stallAt = 0;
    std::chrono::milliseconds stall{0};
    std::atomic<int> taken{0};
    int status = 0;
    bool finished = false; // the stream's end that destroying it causes is no failure
};

// On the stream's data thread.
void process(void* data) {
    auto& app = *static_cast<App*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(app.stream);
    if (!buffer) {
        return;
    }
    const spa_data& picture = buffer->buffer->datas[0];
    if (picture.chunk->size == app.width * app.height * 4) {
        const int taken = ++app.taken;
        if (taken == app.stallAt) {
            std::this_thread::sleep_for(app.stall);
        }
        if (taken == app.wanted) {
            pw_main_loop_quit(app.loop);
        }
    }
    pw_stream_queue_buffer(app.stream, buffer);
}

void stateChanged(void* data, pw_stream_state, pw_stream_state state, const char* error) {
    auto& app = *static_cast<App*>(data);
    if (!app.finished && (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED)) {
        std::fprintf(stderr, "the stream ended: %s\n", error ? error : pw_stream_state_as_string(state));
        app.status = 1;
        pw_main_loop_quit(app.loop);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 7) {
        std::fprintf(stderr, "usage: %s NODE WIDTH HEIGHT PICTURES STALL-AT STALL-MILLISECONDS\n", argv[0]);
        return 2;
    }
    pw_init(&argc, &argv);
    App app;
    app.width = std::uint32_t(std::strtoul(argv[2], nullptr, 10));
    app.height = std::uint32_t(std::strtoul(argv[3], nullptr, 10));
    app.wanted = std::atoi(argv[4]);
    app.stallAt = std::atoi(argv[5]);
    app.stall = std::chrono::milliseconds(std::atoi(argv[6]));
    app.loop = pw_main_loop_new(nullptr);

    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                             PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_TARGET_OBJECT, argv[1],
                                             nullptr);
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = stateChanged;
        e.process = process;
        return e;
    }();
    app.stream = pw_stream_new_simple(pw_main_loop_get_loop(app.loop), "slow camera app", props, &events, &app);

    std::uint8_t bytes[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, bytes, sizeof bytes);
    spa_video_info_raw format{};
    format.format = SPA_VIDEO_FORMAT_BGRx;
    format.size = spa_rectangle{app.width, app.height};
    format.framerate = spa_fraction{30, 1};
    const spa_pod* params[] = {spa_format_video_raw_build(&builder, SPA_PARAM_EnumFormat, &format)};
    pw_stream_connect(app.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
                                                   PW_STREAM_FLAG_RT_PROCESS),
                      params, 1);
    pw_main_loop_run(app.loop);
    app.finished = true;
    std::printf("%d\n", app.taken.load());
    pw_stream_destroy(app.stream);
    pw_main_loop_destroy(app.loop);
    pw_deinit();
    return app.status;
}
