#pragma once

#include "Platform/Camera/CameraOutput.hpp"
#include "Platform/Dispatch/LifetimeGuard.hpp"
#include "Platform/Dispatch/Queue.hpp"
#include "Platform/Dispatch/Timer.hpp"
#include "ToviCamera/CameraSink.hpp"
#include "ToviCamera/FramePace.hpp"
#include "ToviCameraCore/CameraFormat.hpp"
#include "ToviCameraCore/LogThrottle.hpp"
#include "ToviCameraCore/SinkPump.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tovi::camera {

// The one camera device "Tovi Camera": counts the apps that stream from its source, sends them the idle
// picture while the feed is quiet, pulls pictures from the sink one request at a time with a SinkPump and
// forwards them at the size the apps chose, and publishes the camera's use.
//
// The apps get at most one fed picture per frame interval (1/30 s), whatever the feeder's pace: a picture
// that comes before its frame waits, without a copy, until the frame is due, and a newer one takes its place
// meanwhile (the older goes back to its feeder at once). The idle picture keeps its own timer, and comes only
// when no fed picture has come for half a second. A picture is copied only into a buffer the apps are given.
//
// Threads: every public operation may be called from any thread; it hands its work to `queue` and returns at
// once. Everything else, timers included, runs on `queue`; only the use text is read from other threads
// (under a lock). The output and the sink are used on `queue` only and must outlive the device; work still
// queued after the device is gone does nothing.
class CameraDevice final {
public:
    struct Hooks {
        std::function<void(const std::string&)> log;        // one line, without its end of line
        std::function<void(const std::string&)> useChanged; // the use text, on every change and repeat
    };

    static constexpr std::uint64_t idleAfterNanos = 500'000'000;
    static constexpr std::uint64_t statsEveryNanos = 5'000'000'000;
    static constexpr std::uint64_t frameNanos = 1'000'000'000 / cameraFormat::framesPerSecond;
    // How early a fed picture may go before its frame: the unevenness of a feed at the frame rate.
    static constexpr std::uint64_t paceToleranceNanos = 8'000'000;

    CameraDevice(dispatch::Queue& queue, CameraOutput& output, CameraSink& sink, Hooks hooks);
    ~CameraDevice();
    CameraDevice(const CameraDevice&) = delete;
    CameraDevice& operator=(const CameraDevice&) = delete;

    // The apps' side.
    void startStreaming();
    void stopStreaming();
    void activeFormatChanged(std::int64_t index);

    // The sink's side: a client confirmed to feed, one start of the sink by a client, and its stop (also
    // when the client goes away). Starts are kept per client: when the fed client stops while others still
    // have the sink started, the most recent of them is admitted again.
    void authorizedSink(SinkClient client);
    void startSink(SinkClient client);
    void stopSink(ClientId client);

    std::string currentUse() const;

private:
    void run(std::function<void()> work);
    void runAt(std::uint64_t deadline, std::function<void()> work);
    std::uint64_t now() const;
    void useChanged();
    void sendIdleFrameIfQuiet();
    CameraOutput::Delivery send(const std::function<bool(const media::PixelTarget&)>& draw);
    void offer(SinkFrame frame);
    void sendWaitingWhenDue();
    void authorize(SinkClient client);
    void pumpIfRunning();
    void pumpTick();
    void logStatsIfDue(std::uint64_t now);
    void request(SinkPump::Token token);
    void received(SinkAnswer answer, SinkPump::Token token);
    void log(const std::string& line) const;

    dispatch::Queue& queue_;
    CameraOutput& output_;
    CameraSink& sink_;
    Hooks hooks_;

    std::unique_ptr<dispatch::Timer> idleTimer_;
    std::int64_t streamingCount_ = 0;
    std::optional<std::uint64_t> lastSinkFrame_;
    FramePace pace_{frameNanos, paceToleranceNanos};
    std::optional<SinkFrame> waiting_; // the newest fed picture, until its frame is due
    bool waitingScheduled_ = false;
    SinkPump pump_;
    std::optional<SinkClient> sinkClient_;
    std::vector<SinkClient> feeders_; // clients with a start in force, the most recent last
    std::unique_ptr<dispatch::Timer> pumpTimer_;
    bool sawFirstFrame_ = false;
    std::int64_t framesConsumed_ = 0;
    std::int64_t framesSent_ = 0;
    std::uint64_t lastStats_ = 0;
    LogThrottle consumeErrors_{5'000'000'000};
    LogThrottle lostRequests_{5'000'000'000};
    std::int64_t activeIndex_ = 0;

    mutable std::mutex useLock_;
    std::string currentUse_ = "idle";
    dispatch::LifetimeGuard guard_; // last: callbacks see the device gone before any member goes
};

} // namespace tovi::camera
