#pragma once

#include "Platform/Dispatch/Queue.hpp"
#include "Platform/Dispatch/Timer.hpp"
#include "Platform/Screen/Screen.hpp"
#include "ToviCapture/Arguments.hpp"
#include "ToviCapture/CaptureEnd.hpp"
#include "ToviCapture/Command.hpp"
#include "ToviCapture/FrameEncoder.hpp"
#include "ToviCapture/FrameSink.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace tovi::capture {

// The picture size for a display scaled into a box: never enlarged, the limiting side exactly the box's, both
// sides even and at least 2; (0, 0) for a display without size.
std::pair<int, int> fit(int displayWidth, int displayHeight, int boxWidth, int boxHeight);

// The capture engine: finds the display, captures it at the stream's size, keeps the last complete picture,
// paces the encoding (a still screen gives no pictures, yet the stream must stay alive and answer key-frame
// requests), skips pictures while the reader lags, rebases the times, replaces a failing encoder and
// announces readiness. All its state lives on one serial queue, which also runs the commands, in their order.
class ScreenCapture final : public std::enable_shared_from_this<ScreenCapture> {
public:
    struct Callbacks {
        std::function<void(int width, int height, bool lowLatency)> ready; // once, on the queue
        std::function<void(const CaptureEnd& end)> ended;                  // any thread, maybe more than once
        std::function<void(const std::string& line)> said;                 // clock answers, on the queue
    };

    static std::shared_ptr<ScreenCapture> make(Arguments arguments, std::shared_ptr<FrameSink> sink,
                                               screen::Screen& screen, MakeEncoder makeEncoder,
                                               dispatch::Queue& queue, Callbacks callbacks);
    ~ScreenCapture();
    ScreenCapture(const ScreenCapture&) = delete;
    ScreenCapture& operator=(const ScreenCapture&) = delete;

    // Finds the display and starts capturing it and pacing, all on the queue; `done` runs there with nothing,
    // or with how the start failed.
    void start(std::function<void(std::optional<CaptureEnd>)> done);

    // Stops the capture and the pacing and lets the encoder hand out what it holds; then `done`, on the
    // queue.
    void stop(std::function<void()> done);

    // Runs the command on the queue, after everything queued before it.
    void command(const Command& command);

    dispatch::Queue& queue() { return queue_; }

    // The pacing timer's period, its first delay and its leeway.
    static constexpr dispatch::Nanoseconds tick = std::chrono::milliseconds(50);

private:
    struct Token {};

public:
    ScreenCapture(Token, Arguments arguments, std::shared_ptr<FrameSink> sink, screen::Screen& screen,
                  MakeEncoder makeEncoder, dispatch::Queue& queue, Callbacks callbacks);

private:
    std::optional<CaptureEnd> begin();
    void take(std::shared_ptr<const media::I420Picture> picture, std::int64_t time);
    void pace();
    void encode(const std::shared_ptr<const media::I420Picture>& picture, std::int64_t time);
    std::unique_ptr<FrameEncoder> makeEncoder(int width, int height);
    void run(const Command& command);

    const Arguments arguments_;
    const std::shared_ptr<FrameSink> sink_;
    screen::Screen& screen_;
    const MakeEncoder makeEncoder_;
    dispatch::Queue& queue_;
    const Callbacks callbacks_;

    // On the queue only.
    screen::CaptureSettings settings_;
    std::unique_ptr<screen::DisplayCapture> capture_;
    std::unique_ptr<dispatch::Timer> timer_;
    std::unique_ptr<FrameEncoder> encoder_;
    int fps_;
    std::int64_t bitrate_;
    std::shared_ptr<const media::I420Picture> last_;
    bool unsent_ = false;
    bool wantsKey_ = false;
    std::optional<std::int64_t> origin_;   // host time of the first picture encoded, nanoseconds
    std::optional<std::int64_t> lastTime_; // the rebased time given to the encoder last, milliseconds
    std::int64_t lastEncoded_ = 0;         // host time of the last encode, nanoseconds
    bool headerWritten_ = false;
    int refusals_ = 0;
    bool announced_ = false;
    bool stopped_ = false;
};

} // namespace tovi::capture
