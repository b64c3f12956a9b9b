#include "Platform/Camera/PipeWireCameraOutput.hpp"

#include "Platform/Dispatch/ThreadName.hpp"

#include <atomic>
#include <cstring>
#include <map>
#include <pipewire/pipewire.h>
#include <pthread.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <stdexcept>

namespace tovi::camera {

namespace {

constexpr std::uint32_t bufferCount = 4;

} // namespace

struct PipeWireCameraOutput::Engine {
    PipeWireLoop& loop;
    Settings settings;
    std::function<void(const std::string&)> failed;
    Events events;
    std::function<void()> published;

    pw_context* context = nullptr;
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    pw_stream* stream = nullptr;
    spa_hook coreListener{};
    spa_hook registryListener{};
    spa_hook streamListener{};

    std::uint32_t nodeId = SPA_ID_INVALID;
    std::uint64_t serial = 0;
    std::map<std::uint32_t, std::uint32_t> linkOutputs; // link id → its output node
    std::int64_t apps = 0;
    std::optional<Size> negotiated;
    bool streaming = false;
    bool saidPublished = false;
    std::atomic<bool> dataThreadNamed{false};

    Engine(PipeWireLoop& l, Settings s, std::function<void(const std::string&)> f)
        : loop(l), settings(std::move(s)), failed(std::move(f)) {}

    ~Engine() {
        if (stream) {
            spa_hook_remove(&streamListener);
            pw_stream_destroy(stream);
        }
        if (registry) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
        }
        if (core) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
        }
        if (context) {
            pw_context_destroy(context);
        }
    }

    void connect() {
        context = pw_context_new(loop.loop(), nullptr, 0);
        if (!context) {
            throw std::runtime_error("can't make a PipeWire context");
        }
        core = pw_context_connect(context, nullptr, 0);
        if (!core) {
            throw std::runtime_error(std::string("can't connect to PipeWire: ") + std::strerror(errno));
        }
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.error = [](void* data, std::uint32_t id, int, int res, const char* message) {
                if (id == PW_ID_CORE) {
                    auto* engine = static_cast<Engine*>(data);
                    engine->failed(std::string("PipeWire: ") + (message ? message : "") + " (" +
                                   std::strerror(-res) + ")");
                }
            };
            return e;
        }();
        pw_core_add_listener(core, &coreListener, &coreEvents, this);

        registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events registryEvents = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = [](void* data, std::uint32_t id, std::uint32_t, const char* type, std::uint32_t,
                          const spa_dict* props) { static_cast<Engine*>(data)->global(id, type, props); };
            e.global_remove = [](void* data, std::uint32_t id) { static_cast<Engine*>(data)->removed(id); };
            return e;
        }();
        pw_registry_add_listener(registry, &registryListener, &registryEvents, this);
    }

    void makeStream() {
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_MEDIA_TYPE, "Video",
            PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME, settings.nodeName.c_str(),
            PW_KEY_NODE_DESCRIPTION, settings.description.c_str(), PW_KEY_DEVICE_VENDOR_NAME,
            settings.manufacturer.c_str(), PW_KEY_DEVICE_PRODUCT_NAME, settings.model.c_str(),
            PW_KEY_NODE_VIRTUAL, "true", settings.useProperty.c_str(), settings.initialUse.c_str(), nullptr);
        stream = pw_stream_new(core, settings.description.c_str(), props);
        if (!stream) {
            throw std::runtime_error("can't make the PipeWire stream");
        }
        static const pw_stream_events streamEvents = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
                static_cast<Engine*>(data)->stateChanged(state, error);
            };
            e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
                static_cast<Engine*>(data)->paramChanged(id, param);
            };
            return e;
        }();
        pw_stream_add_listener(stream, &streamListener, &streamEvents, this);

        std::vector<std::uint8_t> buffer(4096);
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer.data(), std::uint32_t(buffer.size()));
        std::vector<const spa_pod*> params;
        for (const Size& size : settings.sizes) {
            const spa_rectangle rectangle{std::uint32_t(size.width), std::uint32_t(size.height)};
            const spa_fraction rate{std::uint32_t(settings.framesPerSecond), 1};
            params.push_back(static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
                SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                SPA_FORMAT_VIDEO_format,
                SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                                       SPA_VIDEO_FORMAT_BGRA),
                SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&rectangle), SPA_FORMAT_VIDEO_framerate,
                SPA_POD_Fraction(&rate))));
        }
        const int result = pw_stream_connect(
            stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params.data(),
            std::uint32_t(params.size()));
        if (result < 0) {
            throw std::runtime_error(std::string("can't connect the PipeWire stream: ") +
                                     std::strerror(-result));
        }
    }

    // PipeWire runs the context's data loop on a thread of its own and leaves it unnamed: work handed to that
    // loop names it. Until the thread has entered its loop, invoked work runs at once on the caller's thread
    // instead, which keeps its name, and the next state change tries again.
    void nameDataThread() {
        if (dataThreadNamed.load(std::memory_order_acquire)) {
            return;
        }
        const pthread_t caller = pthread_self();
        pw_loop_invoke(
            pw_data_loop_get_loop(pw_context_get_data_loop(context)),
            [](spa_loop*, bool, std::uint32_t, const void* data, std::size_t, void* engine) {
                if (!pthread_equal(*static_cast<const pthread_t*>(data), pthread_self())) {
                    dispatch::nameThisThread("camera data");
                    static_cast<Engine*>(engine)->dataThreadNamed.store(true, std::memory_order_release);
                }
                return 0;
            },
            SPA_ID_INVALID, &caller, sizeof caller, false, this);
    }

    void stateChanged(pw_stream_state state, const char* error) {
        nameDataThread();
        streaming = state == PW_STREAM_STATE_STREAMING;
        if (state == PW_STREAM_STATE_ERROR) {
            failed(std::string("the PipeWire stream failed: ") + (error ? error : "unknown error"));
            return;
        }
        if (nodeId == SPA_ID_INVALID && state >= PW_STREAM_STATE_PAUSED) {
            nodeId = pw_stream_get_node_id(stream);
            reconcile();
        }
    }

    void paramChanged(std::uint32_t id, const spa_pod* param) {
        if (id != SPA_PARAM_Format || !param) {
            return;
        }
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) {
            return;
        }
        negotiated = Size{std::int32_t(info.size.width), std::int32_t(info.size.height)};
        const std::uint32_t stride = info.size.width * 4;
        std::uint8_t buffer[1024];
        spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        const spa_pod* params[1];
        params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(bufferCount, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1),
            SPA_PARAM_BUFFERS_size, SPA_POD_Int(stride * info.size.height), SPA_PARAM_BUFFERS_stride,
            SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
        pw_stream_update_params(stream, params, 1);
        for (std::size_t index = 0; index < settings.sizes.size(); ++index) {
            if (settings.sizes[index].width == negotiated->width &&
                settings.sizes[index].height == negotiated->height && events.format) {
                events.format(std::int64_t(index));
            }
        }
    }

    void global(std::uint32_t id, const char* type, const spa_dict* props) {
        if (!props) {
            return;
        }
        if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
            if (const char* output = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE)) {
                linkOutputs[id] = std::uint32_t(std::strtoul(output, nullptr, 10));
                reconcile();
            }
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0 && nodeId != SPA_ID_INVALID &&
                   id == nodeId) {
            if (const char* value = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL)) {
                serial = std::strtoull(value, nullptr, 10);
            }
            announce();
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0 && nodeId == SPA_ID_INVALID) {
            // The node may be announced before the stream knows its id: match it by name.
            const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME);
            const char* serialText = spa_dict_lookup(props, PW_KEY_OBJECT_SERIAL);
            if (name && serialText && settings.nodeName == name && stream &&
                pw_stream_get_node_id(stream) == id) {
                nodeId = id;
                serial = std::strtoull(serialText, nullptr, 10);
                announce();
                reconcile();
            }
        }
    }

    void removed(std::uint32_t id) {
        if (linkOutputs.erase(id) > 0) {
            reconcile();
        }
    }

    void announce() {
        if (!saidPublished && published) {
            saidPublished = true;
            published();
        }
    }

    // Brings the count of apps to the number of links out of this node, one event per app.
    void reconcile() {
        if (nodeId == SPA_ID_INVALID) {
            return;
        }
        std::int64_t links = 0;
        for (const auto& [link, output] : linkOutputs) {
            links += output == nodeId ? 1 : 0;
        }
        while (apps < links) {
            ++apps;
            if (events.started) {
                events.started();
            }
        }
        while (apps > links) {
            --apps;
            if (events.stopped) {
                events.stopped();
            }
        }
    }

    bool send(std::int32_t width, std::int32_t height,
              const std::function<bool(const media::PixelTarget&)>& draw) {
        if (!streaming || !negotiated || negotiated->width != width || negotiated->height != height) {
            return false;
        }
        pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
        if (!buffer) {
            return false;
        }
        spa_data& data = buffer->buffer->datas[0];
        const std::uint64_t stride = std::uint64_t(width) * 4;
        if (!data.data || data.maxsize < stride * std::uint64_t(height)) {
            // A buffer we can't fill goes back empty.
            data.chunk->size = 0;
            pw_stream_queue_buffer(stream, buffer);
            return false;
        }
        const media::PixelTarget target{static_cast<std::uint8_t*>(data.data), width, height,
                                        std::ptrdiff_t(stride)};
        const bool drawn = draw(target);
        data.chunk->offset = 0;
        data.chunk->stride = std::int32_t(stride);
        data.chunk->size = drawn ? std::uint32_t(stride * std::uint64_t(height)) : 0;
        pw_stream_queue_buffer(stream, buffer);
        if (drawn) {
            pw_stream_trigger_process(stream);
        }
        return drawn;
    }
};

PipeWireCameraOutput::PipeWireCameraOutput(PipeWireLoop& loop, Settings settings,
                                           std::function<void(const std::string&)> failed)
    : engine_(std::make_unique<Engine>(loop, std::move(settings), std::move(failed))) {
    engine_->connect();
}

PipeWireCameraOutput::~PipeWireCameraOutput() = default;

void PipeWireCameraOutput::open(Events events) {
    engine_->events = std::move(events);
    engine_->makeStream();
}

bool PipeWireCameraOutput::send(std::int32_t width, std::int32_t height,
                                const std::function<bool(const media::PixelTarget&)>& draw) {
    return engine_->send(width, height, draw);
}

void PipeWireCameraOutput::publishUse(const std::string& text) {
    const spa_dict_item item{engine_->settings.useProperty.c_str(), text.c_str()};
    const spa_dict dict{0, 1, &item};
    pw_stream_update_properties(engine_->stream, &dict);
}

std::uint64_t PipeWireCameraOutput::serial() const {
    return engine_->serial;
}

void PipeWireCameraOutput::onPublished(std::function<void()> published) {
    engine_->published = std::move(published);
}

} // namespace tovi::camera
