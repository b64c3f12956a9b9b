#pragma once

#include "Platform/Dispatch/Queue.hpp"
#include "Platform/Media/PixelBuffer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovi::cameraclient {

// An object of the camera system: a device or a stream. Ids are the system's; 0 is never one.
using ObjectId = std::uint32_t;

// Statuses of the camera system's calls: 0 for success, else a negative errno of the failed step.
using Status = std::int32_t;

// One 32BGRA picture buffer of a FramePool, writable while its holder has it. The pool lends it out again
// once every holder (the feeder, a queue that carries it) has let go of it.
struct Frame {
    int index = 0;
    media::PixelTarget pixels;
};

// Picture buffers of one size, shared with the camera's extension. Used by one thread (the feeder's). A
// backend owns the buffers' memory and adds a frame over each buffer.
class FramePool {
public:
    virtual ~FramePool() = default;
    // A buffer nobody holds, or null when all are held.
    std::shared_ptr<Frame> take() {
        for (const auto& frame : frames_) {
            // Held by nobody else: neither the feeder nor a queue that carries it to the extension.
            if (frame.use_count() == 1) {
                return frame;
            }
        }
        return nullptr;
    }
    int width() const { return width_; }
    int height() const { return height_; }

protected:
    FramePool(int width, int height) : width_(width), height_(height) {}
    // The next frame, over a packed 32BGRA buffer of the pool's size that the backend keeps for the pool's
    // life.
    void addFrame(std::uint8_t* pixels) {
        frames_.push_back(std::make_shared<Frame>(
            Frame{static_cast<int>(frames_.size()), {pixels, width_, height_, std::ptrdiff_t{width_} * 4}}));
    }

private:
    int width_;
    int height_;
    std::vector<std::shared_ptr<Frame>> frames_;
};

// The sink stream's buffer queue. Its consumer is the extension; every picture taken out of it is reported
// to the `taken` callback given when the queue was handed out, on a thread of the backend's.
class SinkQueue {
public:
    virtual ~SinkQueue() = default;
    virtual int count() const = 0;
    virtual int capacity() const = 0;
    // True once the extension behind the queue has gone (restarted or replaced); nothing goes in any more.
    virtual bool isClosed() const = 0;
    // Puts a picture of `pool` into the queue, stamped with a monotonic time in nanoseconds; the queue holds
    // the frame until the extension has let go of it. False when it did not go in (full, or the pool or the
    // connection refused).
    virtual bool enqueue(FramePool& pool, std::shared_ptr<Frame> frame, std::int64_t presentationNanos) = 0;
};

// What a reader of a source stream saw in one picture: its size and whether it is 32BGRA, and for such a
// picture the centre pixel (row height / 2, column width / 2) when its bytes could be read.
struct SeenPicture {
    bool bgra = false;
    int width = 0;
    int height = 0;
    std::optional<std::uint32_t> centre; // 0xRRGGBB

    bool operator==(const SeenPicture&) const = default;
};

// A source stream read as an app reads it. Pictures wait until taken; the reader keeps only a few.
class SourceReader {
public:
    virtual ~SourceReader() = default;
    virtual std::vector<SeenPicture> takeWaiting() = 0;
};

// A listener of a device property; it stops listening when it goes.
class Listening {
public:
    virtual ~Listening() = default;
};

// The camera system as an app sees it: devices, their streams, the sink stream's buffer queue, starting and
// stopping streams, the use property and reading a source stream. Calls are synchronous, from one thread.
class CameraSystem {
public:
    virtual ~CameraSystem() = default;

    virtual std::vector<ObjectId> devices() = 0;
    virtual std::vector<ObjectId> streams(ObjectId device) = 0;
    virtual std::optional<std::string> name(ObjectId object) = 0;
    // 0 for a stream a client writes into, 1 for one a client reads from.
    virtual std::optional<std::uint32_t> direction(ObjectId stream) = 0;

    // The sink stream's queue, or a status other than 0.
    virtual Status copyBufferQueue(ObjectId stream, std::function<void()> taken,
                                   std::shared_ptr<SinkQueue>& queue) = 0;
    virtual Status startStream(ObjectId device, ObjectId stream) = 0;
    virtual Status stopStream(ObjectId device, ObjectId stream) = 0;

    // A pool of picture buffers of width × height, or null when none can be made.
    virtual std::unique_ptr<FramePool> makeFramePool(int width, int height) = 0;

    // The device's use text ("idle", or "in-use" and the size apps read), absent when it cannot be read.
    virtual std::optional<std::string> use(ObjectId device) = 0;
    // Calls `changed` on `queue` whenever the device's use text changes, while the answer lives.
    virtual std::unique_ptr<Listening> listenToUse(ObjectId device, dispatch::Queue& queue,
                                                   std::function<void()> changed) = 0;

    // A reader of the source stream, or a status other than 0.
    virtual Status readSource(ObjectId device, ObjectId stream, std::unique_ptr<SourceReader>& reader) = 0;
};

} // namespace tovi::cameraclient
