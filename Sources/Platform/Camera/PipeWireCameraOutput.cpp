#include "Platform/Camera/PipeWireCameraOutput.hpp"

#include "Platform/Camera/ReconnectDelay.hpp"
#include "Platform/Camera/VideoFormatParams.hpp"
#include "Platform/Dispatch/LifetimeGuard.hpp"
#include "Platform/Dispatch/ThreadName.hpp"
#include "Platform/Process/Utf8Text.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <pipewire/pipewire.h>
#include <pthread.h>
#include <stdexcept>

namespace tovi::camera {

namespace {

std::string sizeText(PipeWireCameraOutput::Size size) {
    return process::sizeText(size.width, size.height);
}

} // namespace

struct PipeWireCameraOutput::Engine {
    // A link out of the node, watched for the format it negotiated.
    struct LinkWatch {
        Engine* engine = nullptr;
        std::uint32_t id = 0;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        std::optional<Size> size; // while it has a format
        bool failed = false;      // in error, or unlinked: no app reads through it

        ~LinkWatch() {
            spa_hook_remove(&listener);
            pw_proxy_destroy(proxy);
        }
    };

    PipeWireLoop& loop;
    Settings settings;
    std::function<void(const std::string&)> log;
    Events events;
    std::function<void()> published;
    ReconnectDelay delay;

    pw_context* context = nullptr;
    // One connection's objects, all absent while PipeWire is away.
    pw_core* core = nullptr;
    pw_registry* registry = nullptr;
    pw_stream* stream = nullptr;
    spa_hook coreListener{};
    spa_hook registryListener{};
    spa_hook streamListener{};
    bool losing = false; // the connection is being given up

    // Buffers taken from the stream for a picture that was not drawn into them: the apps never get an empty
    // one, and the next picture that fits uses them. They stay ours until PipeWire takes its buffers back.
    std::vector<pw_buffer*> kept;

    std::uint32_t nodeId = SPA_ID_INVALID;
    std::uint64_t serial = 0;
    std::map<std::uint32_t, std::uint32_t> linkOutputs;        // link id → its output node
    std::map<std::uint32_t, std::unique_ptr<LinkWatch>> links; // the links out of this node
    std::int64_t apps = 0;
    std::optional<Size> negotiated;
    bool streaming = false;
    bool saidPublished = false;
    bool wentAway = false;
    std::atomic<bool> dataThreadNamed{false};
    dispatch::LifetimeGuard guard; // last: what later() queued sees the engine gone before any member goes

    Engine(PipeWireLoop& l, Settings s, std::function<void(const std::string&)> g)
        : loop(l), settings(std::move(s)), log(std::move(g)),
          delay(settings.reconnectFirst, settings.reconnectMost) {
        context = pw_context_new(loop.pipeWireLoop(), nullptr, 0);
        if (!context) {
            throw std::runtime_error("can't make a PipeWire context");
        }
    }

    ~Engine() {
        disconnect();
        pw_context_destroy(context);
    }

    void say(const std::string& line) {
        if (log) {
            log(line);
        }
    }

    // Runs `work` on the loop later, unless the engine is gone by then.
    void later(std::chrono::nanoseconds wait, std::function<void(Engine&)> work) {
        loop.asyncAfter(wait, [alive = guard.token(), this, work = std::move(work)] {
            if (alive) {
                work(*this);
            }
        });
    }

    void connect() {
        if (core) {
            return;
        }
        core = pw_context_connect(context, nullptr, 0);
        if (!core) {
            retryAfterLoss(std::string("can't connect to PipeWire: ") + std::strerror(errno));
            return;
        }
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.error = [](void* data, std::uint32_t id, int, int res, const char* message) {
                // An error of the core itself is the connection's end; others belong to one request.
                if (id == PW_ID_CORE) {
                    static_cast<Engine*>(data)->lose(std::string("PipeWire: ") + (message ? message : "") +
                                                     " (" + std::strerror(-res) + ")");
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
        try {
            makeStream();
        } catch (const std::runtime_error& error) {
            lose(error.what());
        }
    }

    // Gives the connection up, out of PipeWire's callback, and tries again later.
    void lose(const std::string& why) {
        if (losing) {
            return;
        }
        losing = true;
        later(std::chrono::nanoseconds::zero(), [why](Engine& engine) {
            engine.disconnect();
            engine.retryAfterLoss(why);
        });
    }

    void retryAfterLoss(const std::string& why) {
        const auto wait = delay.next();
        if (!wentAway) {
            wentAway = true;
            say("Tovi Camera: " + why + "; the camera waits for PipeWire");
        }
        later(wait, [](Engine& engine) { engine.connect(); });
    }

    void disconnect() {
        links.clear();
        kept.clear();
        if (stream) {
            spa_hook_remove(&streamListener);
            pw_stream_destroy(stream);
            stream = nullptr;
        }
        if (registry) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
            registry = nullptr;
        }
        if (core) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
            core = nullptr;
        }
        losing = false;
        nodeId = SPA_ID_INVALID;
        serial = 0;
        linkOutputs.clear();
        negotiated.reset();
        streaming = false;
        reconcile();
    }

    VideoFormatParams params; // the stream's

    void makeStream() {
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_MEDIA_TYPE, "Video",
            PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_NODE_NAME, settings.nodeName.c_str(),
            PW_KEY_NODE_DESCRIPTION, settings.description.c_str(), PW_KEY_DEVICE_VENDOR_NAME,
            settings.manufacturer.c_str(), PW_KEY_DEVICE_PRODUCT_NAME, settings.model.c_str(),
            PW_KEY_NODE_VIRTUAL, "true", settings.useProperty.c_str(), settings.initialUse.c_str(), nullptr);
        stream = pw_stream_new(core, settings.description.c_str(), props);
        if (!stream) {
            throw std::runtime_error(std::string("can't make the PipeWire stream: ") + std::strerror(errno));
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
            e.remove_buffer = [](void* data, pw_buffer* buffer) {
                std::erase(static_cast<Engine*>(data)->kept, buffer);
            };
            return e;
        }();
        pw_stream_add_listener(stream, &streamListener, &streamEvents, this);

        params.build(settings.sizes, settings.framesPerSecond, negotiated);
        const int result = pw_stream_connect(
            stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params.data(),
            params.count());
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
            lose(std::string("the PipeWire stream failed: ") + (error ? error : "unknown error"));
            return;
        }
        if (nodeId == SPA_ID_INVALID && state >= PW_STREAM_STATE_PAUSED) {
            nodeKnown(pw_stream_get_node_id(stream));
        }
    }

    void paramChanged(std::uint32_t id, const spa_pod* param) {
        if (id != SPA_PARAM_Format) {
            return;
        }
        negotiated = VideoFormatParams::rawVideoSize(param);
        if (negotiated) {
            // The Buffers param alone: changing the offered formats while a link negotiates stalls it.
            params.build(settings.sizes, settings.framesPerSecond, negotiated);
            pw_stream_update_params(stream, params.last(), 1);
        }
        undoLinksOfAnotherSize();
        for (std::size_t index = 0; negotiated && index < settings.sizes.size(); ++index) {
            if (settings.sizes[index] == *negotiated && events.format) {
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
                watchLinks();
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
                serial = std::strtoull(serialText, nullptr, 10);
                nodeKnown(id);
                announce();
            }
        }
    }

    void nodeKnown(std::uint32_t id) {
        nodeId = id;
        watchLinks();
        reconcile();
    }

    void removed(std::uint32_t id) {
        links.erase(id);
        if (linkOutputs.erase(id) > 0) {
            reconcile();
        }
    }

    // Binds every link out of this node not yet watched, to learn the size it negotiated.
    void watchLinks() {
        if (nodeId == SPA_ID_INVALID || !registry) {
            return;
        }
        for (const auto& [id, output] : linkOutputs) {
            if (output != nodeId || links.contains(id)) {
                continue;
            }
            auto watch = std::make_unique<LinkWatch>();
            watch->engine = this;
            watch->id = id;
            watch->proxy = static_cast<pw_proxy*>(
                pw_registry_bind(registry, id, PW_TYPE_INTERFACE_Link, PW_VERSION_LINK, 0));
            if (!watch->proxy) {
                continue;
            }
            static const pw_link_events linkEvents = [] {
                pw_link_events e{};
                e.version = PW_VERSION_LINK_EVENTS;
                e.info = [](void* data, const pw_link_info* info) {
                    auto* link = static_cast<LinkWatch*>(data);
                    // Every info carries the link's whole state, whatever changed.
                    link->size = VideoFormatParams::rawVideoSize(info->format);
                    link->failed = info->state < PW_LINK_STATE_INIT;
                    link->engine->undoLinksOfAnotherSize();
                };
                return e;
            }();
            pw_link_add_listener(reinterpret_cast<pw_link*>(watch->proxy), &watch->listener, &linkEvents,
                                 watch.get());
            links.emplace(id, std::move(watch));
        }
    }

    // Two apps that negotiated at the same moment may each have set the node's size: the one whose link
    // does not carry the node's size would get pictures it can't read, so its link goes.
    void undoLinksOfAnotherSize() {
        if (!negotiated || !registry) {
            return;
        }
        for (const auto& [id, link] : links) {
            if (link->size && *link->size != *negotiated) {
                say("Tovi Camera: an app negotiated " + sizeText(*link->size) + " while the camera sends " +
                    sizeText(*negotiated) + "; its link is undone");
                pw_registry_destroy(registry, id);
                link->size.reset(); // said once; the link's removal follows
            }
        }
    }

    // Pictures go out only while every app's link carries the node's size; a link still negotiating holds
    // them back until it has its size, one that failed does not.
    bool linksAgree() const {
        for (const auto& [id, output] : linkOutputs) {
            if (output != nodeId) {
                continue;
            }
            const auto found = links.find(id);
            if (found == links.end()) {
                return false;
            }
            const LinkWatch& link = *found->second;
            if (!link.failed && link.size != negotiated) {
                return false;
            }
        }
        return true;
    }

    void announce() {
        delay.reset();
        if (wentAway) {
            wentAway = false;
            say("Tovi Camera: PipeWire answers again; the camera is published");
        }
        if (!saidPublished && published) {
            saidPublished = true;
            published();
        }
    }

    // Brings the count of apps to the number of links out of this node, one event per app.
    void reconcile() {
        std::int64_t count = 0;
        for (const auto& [link, output] : linkOutputs) {
            count += nodeId != SPA_ID_INVALID && output == nodeId ? 1 : 0;
        }
        while (apps < count) {
            ++apps;
            if (events.started) {
                events.started();
            }
        }
        while (apps > count) {
            --apps;
            if (events.stopped) {
                events.stopped();
            }
        }
    }

    Delivery send(std::int32_t width, std::int32_t height,
                  const std::function<bool(const media::PixelTarget&)>& draw) {
        if (!stream || !streaming || !negotiated || negotiated->width != width ||
            negotiated->height != height || !linksAgree()) {
            return Delivery::dropped;
        }
        // The graph has not taken the picture before this one: an app has not finished its last cycle. That
        // picture goes at the next cycle, and queueing this one behind it would leave the apps a picture
        // behind for good. (Flushing the older one is no way out: to the stream a flush is a pause, and the
        // graph, which never paused it, never starts it again.)
        pw_time time{};
        if (pw_stream_get_time_n(stream, &time, sizeof time) == 0 && time.queued_buffers > 0) {
            pw_stream_trigger_process(stream);
            return Delivery::busy;
        }
        const std::uint64_t stride = std::uint64_t(width) * 4;
        pw_buffer* buffer = freeBuffer(stride * std::uint64_t(height));
        if (!buffer) {
            return Delivery::dropped;
        }
        spa_data& data = buffer->buffer->datas[0];
        const media::PixelTarget target{static_cast<std::uint8_t*>(data.data), width, height,
                                        std::ptrdiff_t(stride)};
        if (!draw(target)) {
            kept.push_back(buffer);
            return Delivery::dropped;
        }
        data.chunk->offset = 0;
        data.chunk->stride = std::int32_t(stride);
        data.chunk->size = std::uint32_t(stride * std::uint64_t(height));
        pw_stream_queue_buffer(stream, buffer);
        pw_stream_trigger_process(stream);
        return Delivery::sent;
    }

    // A buffer of at least `bytes` that is ours to fill: a kept one, else one taken from the stream. One that
    // is too small is kept as well, never queued empty.
    pw_buffer* freeBuffer(std::uint64_t bytes) {
        const auto fits = [bytes](const pw_buffer* buffer) {
            const spa_data& data = buffer->buffer->datas[0];
            return data.data && data.maxsize >= bytes;
        };
        if (const auto found = std::find_if(kept.begin(), kept.end(), fits); found != kept.end()) {
            pw_buffer* buffer = *found;
            kept.erase(found);
            return buffer;
        }
        while (pw_buffer* buffer = pw_stream_dequeue_buffer(stream)) {
            if (fits(buffer)) {
                return buffer;
            }
            kept.push_back(buffer);
        }
        return nullptr;
    }
};

PipeWireCameraOutput::PipeWireCameraOutput(PipeWireLoop& loop, Settings settings,
                                           std::function<void(const std::string&)> log)
    : engine_(std::make_unique<Engine>(loop, std::move(settings), std::move(log))) {}

PipeWireCameraOutput::~PipeWireCameraOutput() = default;

void PipeWireCameraOutput::open(Events events) {
    engine_->events = std::move(events);
    engine_->connect();
}

CameraOutput::Delivery
PipeWireCameraOutput::send(std::int32_t width, std::int32_t height,
                           const std::function<bool(const media::PixelTarget&)>& draw) {
    return engine_->send(width, height, draw);
}

void PipeWireCameraOutput::publishUse(const std::string& text) {
    // Kept for the node made after PipeWire comes back.
    engine_->settings.initialUse = text;
    if (!engine_->stream) {
        return;
    }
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
