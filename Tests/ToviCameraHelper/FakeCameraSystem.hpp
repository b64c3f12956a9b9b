/*
 * Implements the camera system in memory for tests: the test fills the public maps and status
 * fields and each override reads them back, so a failure path is chosen by setting one field.
 * copyBufferQueue makes a one-slot sink Queue that records each accepted picture's first pixel in
 * fed and, with echo on, its centre in seen, which a Reader drains; take empties the slot and runs
 * the taken callback. setUse changes the camera's use text and posts each registered Listener's
 * callback on its queue. Listeners register and unregister themselves, so listeners holds exactly
 * the live ones.
 */
#pragma once

#include "ToviCameraHelper/CameraSystem.hpp"

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovi::testing {

// A camera system in memory: devices and streams as a test lays them out, a sink queue of capacity 1 whose
// pictures the test takes out as the extension would, pools of plain memory, a use text with listeners, and a
// source reader that sees what the test shows it (or, with `echo`, the centre of every picture fed).
class FakeCameraSystem final : public cameraclient::CameraSystem {
public:
    // Name and direction are optional so a test can make either unreadable; addCamera gives the
    // source direction 1 and the sink 0.
    struct Stream {
        cameraclient::ObjectId id = 0;
        std::optional<std::string> name;
        std::optional<std::uint32_t> direction;
    };

    class Pool final : public cameraclient::FramePool {
    public:
        // Allocates count buffers of width * height * 4 bytes, so 640 x 480 gives 1 228 800 bytes
        // each; casting width to size_t keeps the product out of int arithmetic.
        Pool(int width, int height, int count) : FramePool(width, height) {
            for (int index = 0; index < count; ++index) {
                memory_.emplace_back(static_cast<std::size_t>(width) * height * 4);
                addFrame(memory_.back().data());
            }
        }

    private:
        // Owns the memory whose addresses were passed to addFrame, so it must live as long as the
        // pool does.
        std::deque<std::vector<std::uint8_t>> memory_;
    };

    class Queue final : public cameraclient::SinkQueue {
    public:
        explicit Queue(FakeCameraSystem& system, std::function<void()> taken)
            : system_(system), taken_(std::move(taken)) {}
        int count() const override { return static_cast<int>(waiting.size()); }
        int capacity() const override { return 1; }
        bool isClosed() const override { return closed; }
        bool enqueue(cameraclient::FramePool&, std::shared_ptr<cameraclient::Frame> frame,
                     std::int64_t) override {
            // Refuses when closed, when a picture already waits (capacity 1), or when the test
            // sets refuseEnqueue; a refused picture is recorded in neither fed nor seen.
            if (closed || count() >= capacity() || system_.refuseEnqueue) {
                return false;
            }
            // Byte 0 goes to the low 8 bits, so first bytes 0x11, 0x22, 0x33 are recorded as
            // 0x332211.
            system_.fed.push_back(frame->pixels.pixels[0] | frame->pixels.pixels[1] << 8 |
                                  frame->pixels.pixels[2] << 16);
            if (system_.echo) {
                const auto& pixels = frame->pixels;
                // Centre pixel at row height / 2 and column width / 2 with a stride of rowBytes
                // and 4 bytes per pixel: a 4 x 4 picture with rowBytes 16 gives offset 2 * 16 + 2
                // * 4 = 40.
                const std::uint8_t* centre =
                    pixels.pixels + (pixels.height / 2) * pixels.rowBytes + (pixels.width / 2) * 4;
                system_.seen.push_back({true, pixels.width, pixels.height,
                                        std::uint32_t(centre[0] | centre[1] << 8 | centre[2] << 16)});
            }
            waiting.push_back(std::move(frame));
            return true;
        }
        // The extension takes the waiting picture.
        void take() {
            // Taking from an empty slot does nothing and skips taken_, so the callback runs once
            // per picture removed.
            if (!waiting.empty()) {
                waiting.pop_front();
                taken_();
            }
        }

        std::deque<std::shared_ptr<cameraclient::Frame>> waiting;
        bool closed = false;

    private:
        FakeCameraSystem& system_;
        std::function<void()> taken_;
    };

    class Reader final : public cameraclient::SourceReader {
    public:
        explicit Reader(FakeCameraSystem& system) : system_(system) {}
        std::vector<cameraclient::SeenPicture> takeWaiting() override {
            // Copies then clears, so each echoed picture is handed out by exactly one takeWaiting
            // call.
            std::vector<cameraclient::SeenPicture> pictures(system_.seen.begin(), system_.seen.end());
            system_.seen.clear();
            return pictures;
        }

    private:
        FakeCameraSystem& system_;
    };

    class Listener final : public cameraclient::Listening {
    public:
        Listener(FakeCameraSystem& system, dispatch::Queue& queue, std::function<void()> changed)
            : system_(system), queue_(queue), changed_(std::move(changed)) {
            // Registration and the destructor's erase keep listeners equal to the Listener objects
            // alive, which the watch test counts.
            system_.listeners.push_back(this);
        }
        ~Listener() override { std::erase(system_.listeners, this); }
        // Posts the callback rather than calling it, so the change is handled when the test runs
        // the executor.
        void notify() { queue_.async(changed_); }

    private:
        FakeCameraSystem& system_;
        dispatch::Queue& queue_;
        std::function<void()> changed_;
    };

    // The camera as the extension lays it out: device 1 "Tovi Camera" with its source 2 and sink 3.
    static constexpr cameraclient::ObjectId cameraDevice = 1;
    static constexpr cameraclient::ObjectId sourceStream = 2;
    static constexpr cameraclient::ObjectId sinkStream = 3;
    // Also sets the use to "idle", so a watch that finds the camera sees no new use.
    void addCamera() {
        deviceNames[cameraDevice] = "Tovi Camera";
        deviceStreams[cameraDevice] = {{sourceStream, "Tovi Camera", 1},
                                       {sinkStream, "Tovi Camera Input", 0}};
        uses[cameraDevice] = "idle";
    }

    // Ids come from deviceNames in ascending order; deviceLooks counts every call so a test can
    // check how often devices were polled.
    std::vector<cameraclient::ObjectId> devices() override {
        std::vector<cameraclient::ObjectId> ids;
        for (const auto& [id, name] : deviceNames) {
            ids.push_back(id);
        }
        ++deviceLooks;
        return ids;
    }
    // operator[] inserts an empty list for an unknown device, which then has no streams.
    std::vector<cameraclient::ObjectId> streams(cameraclient::ObjectId device) override {
        std::vector<cameraclient::ObjectId> ids;
        for (const Stream& stream : deviceStreams[device]) {
            ids.push_back(stream.id);
        }
        return ids;
    }
    // Device names are checked before stream names; an unknown id or a stream without a name gives
    // nullopt.
    std::optional<std::string> name(cameraclient::ObjectId object) override {
        if (const auto found = deviceNames.find(object); found != deviceNames.end()) {
            return found->second;
        }
        const Stream* stream = find(object);
        return stream ? stream->name : std::nullopt;
    }
    std::optional<std::uint32_t> direction(cameraclient::ObjectId object) override {
        const Stream* stream = find(object);
        return stream ? stream->direction : std::nullopt;
    }
    // A nonzero queueStatus is returned without making a queue and leaves the out parameter
    // untouched; on success the new queue replaces any earlier one in sink.
    cameraclient::Status copyBufferQueue(cameraclient::ObjectId, std::function<void()> taken,
                                         std::shared_ptr<cameraclient::SinkQueue>& queue) override {
        if (queueStatus != 0) {
            return queueStatus;
        }
        sink = std::make_shared<Queue>(*this, std::move(taken));
        queue = sink;
        return 0;
    }
    // Logs "start <id>" and answers startStatus for the sink stream and sourceStartStatus for any
    // other, so source and sink failures are set apart.
    cameraclient::Status startStream(cameraclient::ObjectId, cameraclient::ObjectId stream) override {
        calls.push_back("start " + std::to_string(stream));
        return stream == sinkStream ? startStatus : sourceStartStatus;
    }
    cameraclient::Status stopStream(cameraclient::ObjectId, cameraclient::ObjectId stream) override {
        calls.push_back("stop " + std::to_string(stream));
        return 0;
    }
    // Counted even when it fails; each pool made holds three pictures.
    std::unique_ptr<cameraclient::FramePool> makeFramePool(int width, int height) override {
        ++poolsMade;
        return poolFails ? nullptr : std::make_unique<Pool>(width, height, 3);
    }
    // An absent device and an entry holding nullopt both give nullopt, the unreadable use the
    // watch test sets.
    std::optional<std::string> use(cameraclient::ObjectId device) override {
        const auto found = uses.find(device);
        return found == uses.end() ? std::nullopt : found->second;
    }
    std::unique_ptr<cameraclient::Listening> listenToUse(cameraclient::ObjectId, dispatch::Queue& queue,
                                                         std::function<void()> changed) override {
        return std::make_unique<Listener>(*this, queue, std::move(changed));
    }
    cameraclient::Status readSource(cameraclient::ObjectId, cameraclient::ObjectId,
                                    std::unique_ptr<cameraclient::SourceReader>& reader) override {
        if (readStatus != 0) {
            return readStatus;
        }
        // A reader is made only when readStatus is 0; otherwise the status is returned and reader
        // is left as it was.
        reader = std::make_unique<Reader>(*this);
        return 0;
    }

    // The use text changes, and the listeners hear of it.
    void setUse(std::optional<std::string> text) {
        // notify only posts, so no Listener is destroyed while this loop runs, which would
        // otherwise invalidate the iteration through the destructor's erase.
        uses[cameraDevice] = std::move(text);
        for (Listener* listener : listeners) {
            listener->notify();
        }
    }

    std::map<cameraclient::ObjectId, std::string> deviceNames;
    std::map<cameraclient::ObjectId, std::vector<Stream>> deviceStreams;
    std::map<cameraclient::ObjectId, std::optional<std::string>> uses;
    cameraclient::Status queueStatus = 0;
    cameraclient::Status startStatus = 0;
    cameraclient::Status sourceStartStatus = 0;
    cameraclient::Status readStatus = 0;
    bool poolFails = false;
    bool refuseEnqueue = false;
    bool echo = false;
    int poolsMade = 0;
    int deviceLooks = 0;
    std::shared_ptr<Queue> sink;
    std::vector<std::string> calls;
    std::vector<std::uint32_t> fed; // the first pixel of every picture that went in, 0xRRGGBB
    std::deque<cameraclient::SeenPicture> seen;
    std::vector<Listener*> listeners;

private:
    // Searches every device's streams and returns the first with the id; the pointer points into
    // deviceStreams and stays valid only while those vectors are unchanged.
    const Stream* find(cameraclient::ObjectId id) const {
        for (const auto& [device, streams] : deviceStreams) {
            for (const Stream& stream : streams) {
                if (stream.id == id) {
                    return &stream;
                }
            }
        }
        return nullptr;
    }
};

} // namespace tovi::testing
