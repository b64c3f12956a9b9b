#pragma once

#include "ToviCameraCore/CameraStreamRole.hpp"
#include "ToviCameraCore/FeedReport.hpp"
#include "ToviCameraHelper/CameraSystem.hpp"
#include "ToviCameraHelper/FeedInput.hpp"
#include "ToviVideo/Pace.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovi::camera {

// The client of the virtual camera: finds the device "Tovi Camera" and its sink stream "Tovi Camera Input",
// takes the sink's buffer queue, starts the sink, puts pictures of the command-line size into the queue from
// a pool of that size, keeps the feed counters and stops the sink at the end. When the extension behind the
// sink goes away (restarted, replaced), the connection is let go and the sink looked for again every 2 s;
// pictures meanwhile count as dropped.
//
// Everything runs on the feeding thread except the count of taken pictures, which the camera system reports
// on a thread of its own; the counters sit behind a lock, and report lines are written after it is let go.
class CameraFeed final {
public:
    using Say = std::function<void(const std::string& line)>; // one line to standard error
    using Now = std::function<std::uint64_t()>;               // monotonic nanoseconds

    struct Connection {
        cameraclient::ObjectId device = 0;
        cameraclient::ObjectId sink = 0;
        bool operator==(const Connection&) const = default;
    };

    static constexpr std::string_view deviceName = "Tovi Camera";
    // How often a sink that is not there is looked for.
    static constexpr std::uint64_t sinkLookNanos = 2'000'000'000;
    // The pipe buffer asked for the raw pictures on standard input: a few large reads per picture.
    static constexpr std::size_t inputPipeBytes = 1 << 20;

    CameraFeed(int width, int height, cameraclient::CameraSystem& system, Say say, Now now);
    CameraFeed(const CameraFeed&) = delete;
    CameraFeed& operator=(const CameraFeed&) = delete;

    // The feed command: raw 32BGRA pictures of width × height back to back on the input until its end or
    // its stop. Answers the exit status: 1 when the camera cannot be fed (nothing is read), else 0, after
    // stopping the sink and saying the last summary.
    int run(FeedInput& input);

    // The steps of run(), for tests that hand pictures in one at a time. begin() connects (false: the camera
    // cannot be fed, and it has said why); next() reads one picture straight into a free frame of the pool
    // and feeds it (false once the input has ended, failed or stopped; a picture read in part is left out);
    // end() stops the sink and says the summary of what no summary holds yet.
    bool begin();
    bool next(FeedInput& input);
    void end();

    // Lets go of a connection whose extension has gone, and looks for the sink when it is not connected and
    // the last look is 2 s ago (a look at `now` counts, successful or not).
    void stayConnected(std::uint64_t now);

    // Finds the device and its sink and starts it; true when connected.
    bool connect(bool quiet);
    // Takes the sink's queue, prepares the pool and starts the sink. Does not set `connected`.
    bool start(cameraclient::ObjectId device, cameraclient::ObjectId sink, bool quiet);
    // Stops the sink stream if this object started it, and forgets the connection.
    void stop();
    // True once a sink has been started: from then on every picture is counted, sent or dropped.
    bool hasStarted() const { return started_; }
    // Makes the pool once (retried on the next call after a failure).
    void prepare();

    // One raw picture of width × height × 4 bytes, rows packed; true when it went into the queue.
    bool enqueue(std::span<const std::uint8_t> picture);
    // One picture of the pool; true when it went into the queue.
    bool enqueue(std::shared_ptr<cameraclient::Frame> frame);
    // Counts a picture as sent or dropped and says the report lines that fall due.
    void count(bool went);

    // True when the queue has room for a picture.
    bool hasRoom() const;
    // True when the extension behind a connected sink has gone (restarted, replaced): pictures can no longer
    // reach it through this connection.
    bool lostConnection() const;

    int width() const { return width_; }
    int height() const { return height_; }
    const std::optional<Connection>& connected() const { return connected_; }
    void setConnected(std::optional<Connection> connection) { connected_ = connection; }
    cameraclient::FramePool* pool() const { return pool_.get(); }
    cameraclient::CameraSystem& system() const { return system_; }
    FeedReport report() const;

    // Lookups over the camera system's objects.
    static std::optional<cameraclient::ObjectId> device(cameraclient::CameraSystem& system,
                                                        std::string_view name);
    // The first stream of the device with the role; says a line for every stream whose name and direction
    // disagree.
    static std::optional<cameraclient::ObjectId> stream(cameraclient::CameraSystem& system,
                                                        CameraStreamRole role, cameraclient::ObjectId device,
                                                        const Say& say);
    static std::string describeStreams(cameraclient::CameraSystem& system, cameraclient::ObjectId device);

private:
    // Shared with the taken callback, which may outlive this object inside the camera system.
    struct Counters {
        std::mutex lock;
        FeedReport report;
    };

    int width_;
    int height_;
    cameraclient::CameraSystem& system_;
    Say say_;
    Now now_;
    std::shared_ptr<cameraclient::SinkQueue> queue_;
    std::unique_ptr<cameraclient::FramePool> pool_;
    std::shared_ptr<Counters> counters_;
    std::optional<Connection> connected_;
    bool started_ = false;
    video::Pace sinkLooks_{sinkLookNanos};
    // Takes the bytes of a picture that no frame is free for, a piece at a time; made at the first need.
    std::vector<std::byte> skipped_;
};

} // namespace tovi::camera
